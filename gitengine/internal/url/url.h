// Telling remote URL forms apart: URLs with a scheme, the SCP-like form
// [user@]host:[port/]path, and local paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gitengine::internal::url {

// The parts of an SCP-like address; empty for parts that are absent.
struct ScpLikeComponents {
  std::string User;
  std::string Host;
  std::string Port;
  std::string Path;
};

// Whether the text begins with one or more characters other than ":", then "://".
bool MatchesScheme(std::string_view text);
// Whether the text is an SCP-like address: an optional user (no "@") and "@";
// a host (no ":", no blank); ":"; an optional port of one to five digits and
// "/" or ":"; a path that does not begin with a backslash and holds a "/"
// followed by a character other than a backslash.
bool MatchesScpLike(std::string_view text);
// The parts of an SCP-like address, the optional ones taken whenever the
// whole still matches; empty parts when the text is not one.
ScpLikeComponents FindScpLikeComponents(std::string_view text);
// Whether the text is neither a URL with a scheme nor an SCP-like address.
bool IsLocalEndpoint(std::string_view text);

}  // namespace gitengine::internal::url

// Remote addresses: telling the URL, SCP-like and local-path forms apart, and
// parsing URLs (RFC 3986) with percent-decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gitengine::internal::url {

// Whether the text starts with a scheme: one or more characters other than
// ":" and then "://".
bool MatchesScheme(std::string_view text);

// The parts of an SCP-like address ("user@host:path", "host:port/path");
// empty for parts that were not given.
struct ScpLikeComponents {
  std::string_view user, host, port, path;
};

// Whether the text is an SCP-like address: an optional user and "@", a host
// (no ":" and no white space), ":", an optional port of one to five digits
// and a "/" or ":", then a path that does not begin with a backslash and
// holds a "/" followed by something other than a backslash. Optional parts
// are taken whenever they can be.
bool MatchesScpLike(std::string_view text);
// The parts of an SCP-like address (all empty when it is not one). The views
// point into `text`.
ScpLikeComponents FindScpLikeComponents(std::string_view text);

// True when the text is neither a URL with a scheme nor SCP-like.
bool IsLocalEndpoint(std::string_view text);

// A parsed URL. Texts are percent-decoded except the query.
struct URL {
  std::string scheme;  // lower case; empty when the text had none
  std::string user;
  std::string password;
  bool has_password = false;
  std::string host;  // without port and without IPv6 brackets
  std::string port;  // digits as given, may be empty
  std::string path;
  std::string raw_query;
  std::string fragment;
};

// Parses an absolute or relative URL. Failures name the text with any
// password in it masked, so that they are safe to log.
base::Result<URL> Parse(std::string_view text);

// The text with the password of its user information (between "://" and the
// last "@" before the path) replaced by "xxxxx"; unchanged when it has none.
std::string Redact(std::string_view text);

}  // namespace gitengine::internal::url

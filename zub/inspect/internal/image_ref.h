// The image id inside a document's image reference.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zub::inspect::internal {

// The second "/"-separated piece of the reference ("images/1a2b.png" gives
// "1a2b.png", "a/b/c" gives "b"); nothing when it holds no "/".
inline std::optional<std::string> ImageIDOf(std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view rest = ref.substr(slash + 1);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace zub::inspect::internal

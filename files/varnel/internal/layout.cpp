#include "files/varnel/internal/layout.h"

namespace files::varnel::internal {

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string path;
  for (std::string_view p : parts) {
    // Separators inside a part count too: "a//b" and "a/" lose their empty parts.
    size_t start = 0;
    while (start <= p.size()) {
      size_t end = p.find('/', start);
      if (end == std::string_view::npos) end = p.size();
      if (end > start) {
        if (!path.empty()) path += '/';
        path.append(p.substr(start, end - start));
      }
      start = end + 1;
    }
  }
  return path;
}

}  // namespace files::varnel::internal

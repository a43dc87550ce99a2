#include "foundation/zip/entry_path.h"

#include <cctype>

#include <fmt/format.h>

#include "base/text.h"

namespace foundation::zip {

base::Result<std::filesystem::path> PathUnder(const std::filesystem::path& folder, std::string_view name) {
  auto refuse = [&] {
    return std::unexpected(base::Error::WithCause(fmt::format("zip: insecure file path {}", base::Quote(name)), ErrInsecurePath));
  };
  if (name.find('\0') != std::string_view::npos) return refuse();
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return refuse();
  // "C:" and "C:\x" name a drive on the system that made the archive.
  if (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':') return refuse();

  std::filesystem::path rel;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") return refuse();
    rel /= std::filesystem::path(element);
  }
  if (rel.empty()) return refuse();
  return folder / rel;
}

}  // namespace foundation::zip

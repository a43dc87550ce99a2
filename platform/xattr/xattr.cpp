/*
 * Reads and writes a file's extended attributes through the Linux calls, with "user." put before
 * each name on the way in and cut off on the way out. The reading calls first ask for the size,
 * then fetch into a buffer of that size, and start over when the data outgrew it. Failed system
 * calls come back as errors built from errno.
 */
#include "platform/xattr/xattr.h"

#include <sys/xattr.h>

#include <cerrno>

#include "base/file.h"

namespace platform::xattr {
namespace {

constexpr std::string_view kNamespace = "user.";

std::string FullName(std::string_view name) { return std::string(kNamespace) + std::string(name); }

}  // namespace

base::Result<std::vector<std::string>> List(const std::filesystem::path& path) {
  std::string buf;
  while (true) {
    ssize_t n = ::listxattr(path.c_str(), nullptr, 0);
    if (n < 0) return std::unexpected(base::ErrnoError("listxattr " + path.string(), errno));
    buf.resize(static_cast<size_t>(n));
    n = ::listxattr(path.c_str(), buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew in between
    if (n < 0) return std::unexpected(base::ErrnoError("listxattr " + path.string(), errno));
    buf.resize(static_cast<size_t>(n));
    break;
  }
  // The kernel gives the names back to back, each ended by a NUL: "user.a\0security.b\0" yields
  // just "a".
  std::vector<std::string> names;
  for (size_t start = 0; start < buf.size();) {
    size_t end = buf.find('\0', start);
    if (end == std::string::npos) end = buf.size();
    std::string_view name(buf.data() + start, end - start);
    if (name.starts_with(kNamespace)) names.emplace_back(name.substr(kNamespace.size()));
    start = end + 1;
  }
  return names;
}

base::Result<std::string> Get(const std::filesystem::path& path, std::string_view name) {
  const std::string full = FullName(name);
  std::string value;
  while (true) {
    ssize_t n = ::getxattr(path.c_str(), full.c_str(), nullptr, 0);
    if (n < 0) return std::unexpected(base::ErrnoError("getxattr " + full, errno));
    value.resize(static_cast<size_t>(n));
    n = ::getxattr(path.c_str(), full.c_str(), value.data(), value.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0) return std::unexpected(base::ErrnoError("getxattr " + full, errno));
    value.resize(static_cast<size_t>(n));
    return value;
  }
}

base::Error Set(const std::filesystem::path& path, std::string_view name, std::string_view value) {
  const std::string full = FullName(name);
  // The value goes with its length, so it may hold NUL bytes; the name goes as a C string.
  if (::setxattr(path.c_str(), full.c_str(), value.data(), value.size(), 0) != 0) {
    return base::ErrnoError("setxattr " + full, errno);
  }
  return {};
}

bool IsNotSupported(const base::Error& err) {
  const int e = base::ErrnoOf(err);
  // Linux gives both names the same number; POSIX lets them differ.
  return e == ENOTSUP || e == EOPNOTSUPP;
}

}  // namespace platform::xattr

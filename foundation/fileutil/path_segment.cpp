/*
 * Refuses names that cannot stand as plain parts of a path, with one rule used for a single
 * segment and, part by part, for a relative folder.
 */
#include "foundation/fileutil/path_segment.h"

#include "base/text.h"

namespace foundation::fileutil {
namespace {

bool IsSafeSegment(std::string_view value) {
  return !value.empty() && value != "." && value != ".." && value.find('/') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

}  // namespace

base::Error CheckPathSegment(std::string_view what, std::string_view value) {
  if (IsSafeSegment(value)) return {};
  return base::Wrapf(ErrUnsafePathSegment, "{} {}", what, base::Quote(value));
}

base::Error CheckRelativePath(std::string_view what, std::string_view value) {
  std::string_view rest = value;
  while (true) {
    size_t slash = rest.find('/');
    // "a/" gives the parts "a" and "", so a trailing slash is refused too. The message quotes the
    // whole value, not the failing part.
    if (!IsSafeSegment(rest.substr(0, slash))) return base::Wrapf(ErrUnsafePathSegment, "{} {}", what, base::Quote(value));
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace foundation::fileutil

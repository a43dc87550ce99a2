/*
 * Decides by text alone, without touching the disk, whether a reference name may be stored: a
 * one-level name passes at once, and any other must start with "refs/" and pass a check of its
 * characters and then of each element between slashes.
 */
#include "gitengine/storage/filesystem/dotgit/refname.h"

#include <fmt/core.h>

#include "base/text.h"
#include "gitengine/storage/filesystem/dotgit/lock.h"

namespace gitengine::storage::filesystem::dotgit {

namespace {

bool ValidElement(std::string_view e) {
  if (e.empty() || e.front() == '.' || e.ends_with(kLockSuffix)) return false;
  return true;
}

bool ValidCharacters(std::string_view name) {
  if (name.find("..") != std::string_view::npos || name.find("@{") != std::string_view::npos) return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    switch (c) {
      case ' ': case '~': case '^': case ':': case '?': case '*': case '[': case '\\':
        return false;
      default:
        break;
    }
  }
  return true;
}

bool ValidOneLevel(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!(c >= 'A' && c <= 'Z') && c != '_') return false;
  }
  return true;
}

bool Valid(std::string_view name) {
  if (ValidOneLevel(name)) return true;
  if (!name.starts_with("refs/") || !ValidCharacters(name) || name.ends_with('.') || name == "@") return false;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    // For "refs/heads/a" the slashes at 4 and 10 give "refs", "heads" and, with none left, "a". A
    // doubled or final slash gives an empty element, which ValidElement refuses.
    if (!ValidElement(name.substr(start, slash == std::string_view::npos ? slash : slash - start))) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

base::Error CheckReferenceName(std::string_view name) {
  if (Valid(name)) return {};
  return base::Error::WithCause(fmt::format("{} {}", ErrInvalidReferenceName.Message(), base::Quote(name)),
                                ErrInvalidReferenceName);
}

}  // namespace gitengine::storage::filesystem::dotgit

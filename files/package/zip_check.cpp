#include "files/package/zip_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/iter.h"
#include "files/package/internal/zip_check.h"
#include "files/package/invalid.h"
#include "foundation/zip/entry_path.h"
#include "foundation/zip/reader.h"

namespace files::package {

namespace {

namespace zip = foundation::zip;

// Deflate gives at most 258 bytes for each pair of bits that it reads, about
// 1032 times its input, plus the few bytes of a last block.
constexpr uint64_t kMaxDeflateRatio = 1032;
constexpr uint64_t kDeflateSlack = 1024;

// The checks of an entry's declared sizes, the package's total so far in
// `declared`.
base::Error CheckSizes(const zip::File& entry, uint64_t& declared) {
  const uint64_t size = entry.UncompressedSize64(), packed = entry.CompressedSize64();
  if (entry.Method() == zip::kStore && size != packed) {
    return AtEntry(entry.Name(), fmt::format("a stored entry declares {} bytes but holds {} bytes", size, packed));
  }
  if (entry.Method() == zip::kDeflate && size > packed * kMaxDeflateRatio + kDeflateSlack) {
    return AtEntry(entry.Name(),
                   fmt::format("declares {} bytes, more than {} compressed bytes can hold", size, packed));
  }
  declared += std::min(size, kMaxDeclaredSize + 1);
  if (declared > kMaxDeclaredSize) {
    return AtEntry(entry.Name(), fmt::format("the package declares more than {} bytes", kMaxDeclaredSize));
  }
  return {};
}

uint64_t HashOfName(std::string_view name) { return std::hash<std::string_view>{}(name); }

}  // namespace

namespace internal {

base::Error CheckZipEntries(const EntryWalk& walk, NameFingerprint fingerprint) {
  // The names' fingerprints, of the entries up to the first that fails a
  // check other than the one of names standing twice (that one included
  // when its name is checked first).
  std::vector<uint64_t> prints;
  base::Error failed;
  uint64_t declared = 0;
  RETURN_IF_ERROR(walk([&](const zip::File& entry) -> base::Error {
    if (base::Result<std::filesystem::path> under = zip::PathUnder("/package", entry.Name()); !under) {
      failed = AtEntry(entry.Name(), base::Wrap(under.error(), "the name leaves the package's folder"));
      return base::ErrStopIter;
    }
    prints.push_back(fingerprint(entry.Name()));
    failed = CheckSizes(entry, declared);
    return failed ? base::ErrStopIter : base::Error();
  }));

  const size_t checked = prints.size();
  std::ranges::sort(prints);
  std::vector<uint64_t> repeated;
  for (size_t i = 1; i < prints.size(); ++i) {
    if (prints[i] == prints[i - 1] && (repeated.empty() || repeated.back() != prints[i])) repeated.push_back(prints[i]);
  }
  std::vector<uint64_t>().swap(prints);
  if (repeated.empty()) return failed;

  // Only the entries whose fingerprints repeat are compared, by name.
  std::set<std::string, std::less<>> names;
  size_t at = 0;
  base::Error twice;
  RETURN_IF_ERROR(walk([&](const zip::File& entry) -> base::Error {
    if (at++ == checked) return base::ErrStopIter;
    if (!std::ranges::binary_search(repeated, fingerprint(entry.Name()))) return {};
    if (names.emplace(entry.Name()).second) return {};
    twice = AtEntry(entry.Name(), "the name stands twice");
    return base::ErrStopIter;
  }));
  return twice ? twice : failed;
}

}  // namespace internal

base::Error CheckZipDirectory(const zip::Reader& archive) {
  return internal::CheckZipEntries(
      [&](const std::function<base::Error(const zip::File&)>& fn) -> base::Error {
        for (const zip::File& entry : archive.File()) {
          base::Error err = fn(entry);
          if (base::Is(err, base::ErrStopIter)) return {};
          RETURN_IF_ERROR(err);
        }
        return {};
      },
      HashOfName);
}

base::Error CheckZipDirectory(const zip::DirectoryWalk& archive) {
  return internal::CheckZipEntries([&](const auto& fn) { return archive.ForEach(fn); }, HashOfName);
}

}  // namespace files::package

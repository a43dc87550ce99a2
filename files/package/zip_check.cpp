#include "files/package/zip_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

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

}  // namespace

base::Error CheckZipDirectory(const zip::Reader& archive) {
  std::set<std::string_view> names;
  uint64_t declared = 0;
  for (const zip::File& entry : archive.File()) {
    if (base::Result<std::filesystem::path> under = zip::PathUnder("/package", entry.Name()); !under) {
      return AtEntry(entry.Name(), base::Wrap(under.error(), "the name leaves the package's folder"));
    }
    if (!names.insert(entry.Name()).second) return AtEntry(entry.Name(), "the name stands twice");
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
  }
  return {};
}

}  // namespace files::package

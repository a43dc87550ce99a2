#include "files/package/zip_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/text.h"
#include "files/package/internal/zip_check.h"
#include "foundation/zip/reader.h"
#include "foundation/zip/writer.h"

namespace files::package {
namespace {

namespace zip = foundation::zip;

// An entry as it is declared: data coded as `method` gives, and the size
// declared for it.
struct Declared {
  std::string name;
  uint16_t method = zip::kDeflate;
  uint64_t size = 1;
  size_t coded = 1;  // bytes of compressed data
};

std::string Archive(const std::vector<Declared>& entries) {
  base::StringWriter out;
  zip::Writer w(&out);
  for (const Declared& e : entries) {
    zip::FileHeader fh;
    fh.Name = e.name;
    fh.Method = e.method;
    const std::vector<std::byte> coded(e.coded);
    EXPECT_FALSE(w.WriteCoded(std::move(fh), 0, e.size, coded));
  }
  EXPECT_FALSE(w.Close());
  return out.Take();
}

std::string MessageOf(const base::Error& err) { return err ? err.Message() : "ok"; }

// The held directory, the walked one and the walk where every name's
// fingerprint meets every other's (or those of names of one length), each in
// archive order, refuse the same entry for the same reason: the duplicates
// found by fingerprint are settled by the names themselves.
TEST(CheckZipDirectory, RefusesTheFirstEntryAtFaultHeldOrWalked) {
  constexpr uint64_t kGiB = uint64_t{1} << 30;
  // A deflated entry that may declare `size` bytes.
  const auto deflated = [](std::string name, uint64_t size) {
    return Declared{std::move(name), zip::kDeflate, size, static_cast<size_t>(size / 1032 + 1)};
  };
  struct Case {
    std::string name;
    std::vector<Declared> entries;
    std::string want;  // the message, or "ok"
  };
  const Case kCases[] = {
      {"distinct names", {{"a"}, {"b"}, {"pages/a"}, {"ab"}}, "ok"},
      {"a name twice", {{"a"}, {"b"}, {"a"}}, "entry \"a\": the name stands twice"},
      {"the second repeat is the first refused", {{"a"}, {"b"}, {"b"}, {"a"}}, "entry \"b\": the name stands twice"},
      {"a folder's name twice",
       {{"d/", zip::kStore, 0, 0}, {"d/x"}, {"d/", zip::kStore, 0, 0}},
       "entry \"d/\": the name stands twice"},
      {"a name leaving the folder",
       {{"a"}, {"../x"}},
       "entry \"../x\": the name leaves the package's folder: zip: insecure file path \"../x\""},
      {"a name leaving the folder before a repeat",
       {{"a"}, {"/etc/passwd"}, {"a"}},
       "entry \"/etc/passwd\": the name leaves the package's folder: zip: insecure file path \"/etc/passwd\""},
      {"a repeat before a name leaving the folder", {{"a"}, {"a"}, {"../x"}}, "entry \"a\": the name stands twice"},
      {"a repeat before a size failure",
       {{"a"}, {"a"}, {"s", zip::kStore, 9, 4}},
       "entry \"a\": the name stands twice"},
      {"a size failure before a repeat",
       {{"a"}, {"s", zip::kStore, 9, 4}, {"a"}},
       "entry \"s\": a stored entry declares 9 bytes but holds 4 bytes"},
      {"a repeat that fails its sizes too", {{"s"}, {"s", zip::kStore, 9, 4}}, "entry \"s\": the name stands twice"},
      {"deflate past its ratio",
       {{"a"}, {"z", zip::kDeflate, 20000, 9}},
       "entry \"z\": declares 20000 bytes, more than 9 compressed bytes can hold"},
      {"zip64 sizes within the bound", {deflated("big", 4 * kGiB - 1), {"a"}}, "ok"},
      {"zip64 sizes past the bound",
       {deflated("big", 4 * kGiB + 1), {"a"}},
       "entry \"big\": the package declares more than 4294967296 bytes"},
      {"the total passes the bound",
       {deflated("x", 3 * kGiB), {"y"}, deflated("z", kGiB)},
       "entry \"z\": the package declares more than 4294967296 bytes"},
      {"a repeat after the total passed the bound",
       {deflated("x", 3 * kGiB), {"y"}, deflated("z", kGiB), {"x"}},
       "entry \"z\": the package declares more than 4294967296 bytes"},
  };
  const internal::NameFingerprint kFingerprints[] = {
      [](std::string_view) -> uint64_t { return 0; },
      [](std::string_view name) -> uint64_t { return name.size(); },
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string archive = Archive(c.entries);
    const zip::BytesReaderAt source(base::AsBytes(archive));
    auto held = zip::Reader::New(&source, static_cast<int64_t>(archive.size()));
    ASSERT_TRUE(held) << held.error().Message();
    auto walked = zip::DirectoryWalk::New(&source, static_cast<int64_t>(archive.size()));
    ASSERT_TRUE(walked) << walked.error().Message();
    EXPECT_EQ(MessageOf(CheckZipDirectory(**held)), c.want);
    EXPECT_EQ(MessageOf(CheckZipDirectory(**walked)), c.want);
    for (internal::NameFingerprint fingerprint : kFingerprints) {
      size_t walks = 0;
      const base::Error err = internal::CheckZipEntries(
          [&](const auto& fn) {
            ++walks;
            return (*walked)->ForEach(fn);
          },
          fingerprint);
      EXPECT_EQ(MessageOf(err), c.want);
      EXPECT_LE(walks, 2u);
    }
  }
}

// A walk that fails is the check's failure; the failure of the last entry
// the walk meets is not read past it.
TEST(CheckZipDirectory, PassesTheWalksFailureOn) {
  const std::string archive = Archive({{"a"}, {"b"}, {"a"}});
  const zip::BytesReaderAt source(base::AsBytes(archive));
  auto walked = zip::DirectoryWalk::New(&source, static_cast<int64_t>(archive.size()));
  ASSERT_TRUE(walked);
  size_t walks = 0;
  const base::Error err = internal::CheckZipEntries(
      [&](const auto& fn) -> base::Error {
        if (++walks == 2) return zip::ErrDirectoryChanged;
        return (*walked)->ForEach(fn);
      },
      [](std::string_view) -> uint64_t { return 0; });
  EXPECT_TRUE(base::Is(err, zip::ErrDirectoryChanged)) << MessageOf(err);
}

}  // namespace
}  // namespace files::package

// Helpers shared by the zip tests (declared in listing_test_util.h).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/io.h"
#include "foundation/zip/internal/listing_test_util.h"
#include "testutil/testutil.h"

namespace foundation::zip::testing {

// Data comes back only when CheckClose reports no error, so a failure at the close is not lost
// after a good read.
base::Result<std::string> ReadEntry(const File& f) {
  ASSIGN_OR_RETURN(auto rc, f.Open());
  auto data = base::ReadAll(*rc);
  base::Error err = base::CheckClose(*rc, data ? base::Error() : data.error());
  if (err) return std::unexpected(err);
  return data;
}

std::string Hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: with a signed char, 0xe9 would be negative and c >> 4 would index
  // before the table.
  for (unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::vector<std::string> PythonListings(const std::vector<std::filesystem::path>& archives,
                                               bool with_data) {
  testutil::TempDir dir;
  // Names are encoded back by flag 0x800, so that raw bytes are compared, not decoded text.
  // Without data the last column is empty but its leading space stays, as in OurListing.
  testutil::WriteFileOrDie(dir / "listing.py", R"(import sys, zipfile
for path in sys.argv[2:]:
    with zipfile.ZipFile(path) as z:
        print('comment', z.comment.hex())
        for i in z.infolist():
            raw = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
            data = z.read(i).hex() if sys.argv[1] == '1' else ''
            print(raw.hex(), i.comment.hex(), i.compress_type, i.flag_bits, '%08x' % i.CRC, i.file_size,
                  i.compress_size, '%d-%d-%d %d:%d:%d' % i.date_time, data)
    print('end of archive')
)");
  // The script takes the data switch as argv[1] and the archives from argv[2] on.
  std::string command = "/usr/bin/python3 " + (dir / "listing.py").string() + (with_data ? " 1" : " 0");
  for (const auto& a : archives) command += " '" + a.string() + "'";
  const std::string out = testutil::MustRun(command);
  std::vector<std::string> listings;
  size_t start = 0;
  // The marker is 15 characters with its newline, which is the step to the next listing. Output
  // after the last marker is dropped.
  for (size_t end; (end = out.find("end of archive\n", start)) != std::string::npos; start = end + 15) {
    listings.push_back(out.substr(start, end - start));
  }
  return listings;
}

std::string OurListing(const Reader& r, bool with_data) {
  std::string out = "comment " + Hex(r.Comment()) + "\n";
  for (const File& f : r.File()) {
    std::string data;
    if (with_data) {
      auto d = ReadEntry(f);
      // A failed read goes into the data column, so it shows up as a difference in the comparison.
      data = d ? Hex(*d) : "error: " + d.error().Message();
    }
    const uint16_t d = f.ModifiedDate(), t = f.ModifiedTime();
    // The date packs year since 1980, month and day as 7, 4 and 5 bits: 0x5921 gives 2024-9-1.
    // Seconds are stored halved. The format must match the script's print character for character.
    out += fmt::format("{} {} {} {} {:08x} {} {} {}-{}-{} {}:{}:{} {}\n", Hex(f.Name()), Hex(f.Comment()), f.Method(),
                       f.Flags(), f.CRC32(), f.UncompressedSize64(), f.CompressedSize64(), (d >> 9) + 1980, (d >> 5) & 15,
                       d & 31, t >> 11, (t >> 5) & 63, (t & 31) * 2, data);
  }
  return out;
}

std::string OurListing(const std::filesystem::path& archive, bool with_data) {
  auto r = OpenReader(archive);
  // An archive that does not open gives a text too, so callers can compare or print it.
  if (!r) return "error: " + r.error().Message();
  std::string out = OurListing(**r, with_data);
  EXPECT_FALSE((*r)->Close());
  return out;
}

}  // namespace foundation::zip::testing

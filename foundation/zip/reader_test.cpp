/*
 * Checks archive reading from three sides: archives made by Python and Info-ZIP must list as
 * Python lists them, archives built by this library's Writer are patched byte by byte into edge
 * cases and corrupt forms, and directory walks must agree with a Reader over the same bytes.
 * In-memory cases run through one chain: Archive builds the bytes, Put patches fields at fixed
 * offsets of the zip records, and Open parses them and compares a walk on the way. That chain
 * shares one per-thread byte source, so a reader from Open is usable only until the next Open on
 * the same thread. The last tests change a directory after its first walk, or stop a walk from
 * within its callback.
 */
#include "foundation/zip/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>

#include "base/iter.h"
#include "base/text.h"
#include "base/zlib.h"
#include "foundation/zip/internal/listing_test_util.h"
#include "foundation/zip/writer.h"
#include "testutil/testutil.h"

namespace foundation::zip {
namespace {

using testing::OurListing;
using testing::PythonListings;
using testing::ReadEntry;

// What a reader sees of an entry: its header, where its data stands and
// the data (or the failure) that reading it gives.
std::string Seen(const File& f) {
  // Everything goes into one string, so a single comparison covers header, offset and data. Names,
  // comments, extra fields and data are written as hex because they may hold arbitrary bytes, and
  // a failure contributes its message in place of the value, so two failures match only with the
  // same text.
  const FileHeader h = f.Header();
  const base::Result<int64_t> offset = f.DataOffset();
  const base::Result<std::string> data = ReadEntry(f);
  return fmt::format("{} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} {} | {} | {}", testing::Hex(h.Name),
                     testing::Hex(h.Comment), testing::Hex(h.Extra), h.NonUTF8, h.CreatorVersion, h.ReaderVersion,
                     h.Flags, h.Method, h.ModifiedTime, h.ModifiedDate, f.Modified().unix_seconds,
                     f.Modified().offset_seconds, h.CRC32, h.CompressedSize, h.UncompressedSize, h.CompressedSize64,
                     h.UncompressedSize64, offset ? std::to_string(*offset) : offset.error().Message(),
                     data ? testing::Hex(*data) : data.error().Message());
}

// A walk of the directory meets what the reader holds, twice over: the same
// entries in the same order, or the same failure.
void ExpectWalkSees(const base::Result<std::unique_ptr<DirectoryWalk>>& walk,
                    const base::Result<std::unique_ptr<Reader>>& held) {
  // An archive the reader refuses must be refused by the walk with the same message. There is
  // nothing to iterate then, hence the early return.
  if (!held) {
    ASSERT_FALSE(walk);
    EXPECT_EQ(walk.error().Message(), held.error().Message());
    return;
  }
  ASSERT_TRUE(walk) << walk.error().Message();
  const std::vector<File>& files = (*held)->File();
  EXPECT_EQ((*walk)->Size(), files.size());
  // The second pass shows that a walk leaves no state behind: ForEach reads the directory anew and
  // must meet the same entries from the first one on.
  for (int pass = 0; pass < 2; ++pass) {
    size_t at = 0;
    EXPECT_FALSE((*walk)->ForEach([&](const File& f) -> base::Error {
      // Has to come before files[at] is touched. Without it a walk with surplus entries would
      // index past the end; the returned error ends the walk and fails the surrounding
      // EXPECT_FALSE.
      if (at == files.size()) return base::Error::New("an entry more than the reader holds");
      EXPECT_EQ(Seen(f), Seen(files[at])) << at;
      ++at;
      return {};
    }));
    // Catches the opposite case, a walk that ends early with success.
    EXPECT_EQ(at, files.size());
  }
}

// The files that the fixtures pack: small and large text, a UTF-8 name, an
// empty file and a folder.
void MakeFiles(const std::filesystem::path& dir) {
  // The raw string leaves the backslashes to the shell's printf, which turns \303\251 into the two
  // UTF-8 bytes of é, for both the content and the name of the file in sub. The paths are
  // relative, so the command depends on being run in dir.
  testutil::MustRun(R"x(mkdir -p sub && printf 'hello\n' > h.txt && : > empty &&
    seq -f 'line %g of a long text' 4000 > big.txt &&
    printf 'caf\303\251' > "sub/$(printf 'caf\303\251').txt")x",
                    dir);
}

// Python's zipfile serves as the reference: the same archives are listed by both sides and the
// listings compared as text.
TEST(Reader, ReadsArchivesOfPythonAndInfoZip) {
  struct Case {
    std::string name;
    std::string command;  // makes a.zip in the folder of the files
    uint16_t flag;        // a flag bit that some entry must carry, to show the case is what it claims
  };
  // Opens a double-quoted shell string that each Python command closes itself after z.close(). The
  // scripts therefore use single quotes only; a double quote inside one would end it early.
  const std::string py = "/usr/bin/python3 -c \"import zipfile, io, sys\n";
  const Case kCases[] = {
      {"python stored, deflated, comments, extra field",
       py + R"x(z = zipfile.ZipFile('a.zip', 'w')
z.comment = b'archive comment'
z.writestr(zipfile.ZipInfo('mimetype'), b'application/vnd.adobe.sparkler.project+dcxucf')
i = zipfile.ZipInfo('with extra', (2021, 3, 4, 5, 6, 8)); i.extra = b'\xfe\xca\x02\x00ab'; i.comment = b'entry comment'
z.writestr(i, b'x' * 1000, zipfile.ZIP_DEFLATED)
z.write('big.txt', compress_type=zipfile.ZIP_DEFLATED)
z.write('h.txt')
z.write('sub/caf\u00e9.txt', compress_type=zipfile.ZIP_DEFLATED)
z.writestr('dir/', b'')
z.close()")x",
       kFlagUTF8},
      {"python to a pipe, with data descriptors",
       py + R"x(class W(io.RawIOBase):
    def writable(self): return True
    def write(self, b): return sys.stdout.buffer.write(b)
z = zipfile.ZipFile(W(), 'w', zipfile.ZIP_DEFLATED)
z.write('big.txt'); z.write('h.txt'); z.write('empty', compress_type=zipfile.ZIP_STORED)
z.close()" | cat > a.zip)x",
       kFlagDataDescriptor},
      {"python force_zip64",
       py + R"x(z = zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED)
w = z.open('forced', 'w', force_zip64=True); w.write(open('big.txt', 'rb').read()); w.close()
w = z.open('stored', 'w', force_zip64=True); w.write(b'plain'); w.close()
z.close()")x",
       0},
      {"Info-ZIP defaults", "zip -q -r a.zip h.txt big.txt empty sub", 0},
      {"Info-ZIP stored", "zip -q -0 -r a.zip h.txt big.txt sub", 0},
      {"Info-ZIP to a pipe", "zip -q - h.txt big.txt empty | cat > a.zip", kFlagDataDescriptor},
      {"Info-ZIP archive comment", "echo 'a comment' | zip -q -z a.zip h.txt big.txt", 0},
      {"Info-ZIP zip64", "zip -q -fz a.zip h.txt big.txt", 0},
  };
  testutil::TempDir dir;
  MakeFiles(dir.path());
  std::vector<std::filesystem::path> archives;
  // Archives are named by index, 0.zip, 1.zip and so on, in step with kCases. Moving a.zip away
  // matters: Info-ZIP adds to an archive that already exists, so a leftover a.zip would mix the
  // entries of two cases.
  for (const auto& c : kCases) {
    archives.push_back(dir / (std::to_string(archives.size()) + ".zip"));
    testutil::MustRun(c.command + " && mv a.zip " + archives.back().string(), dir.path());
  }
  const auto python = PythonListings(archives);
  // The loop below indexes python by archive, so a missing listing has to stop the test here.
  ASSERT_EQ(python.size(), archives.size());
  for (size_t i = 0; i < archives.size(); ++i) {
    ExpectWalkSees(OpenDirectoryWalk(archives[i]), OpenReader(archives[i]));
    SCOPED_TRACE(kCases[i].name);
    const std::string listing = OurListing(archives[i]);
    EXPECT_EQ(listing, python[i]);
    // Equality alone would accept two listings that report the same error.
    EXPECT_EQ(listing.find("error"), std::string::npos) << listing;
    // A flag of 0 means the case makes no claim about flags. Otherwise one entry with the bit is
    // enough, since an archive may mix entries with and without it.
    if (kCases[i].flag != 0) {
      auto r = OpenReader(archives[i]);
      ASSERT_TRUE(r);
      bool seen = false;
      for (const File& f : (*r)->File()) seen = seen || (f.Flags() & kCases[i].flag) != 0;
      EXPECT_TRUE(seen);
    }
  }
}

// Our own archives as fixtures for cases no tool writes.
std::string Archive(const std::function<void(Writer&)>& build) {
  // The Writer is closed before the bytes are taken, so that the central directory and end record
  // are among them. Close returns an error object, which is false on success.
  base::StringWriter out;
  Writer w(&out);
  build(w);
  EXPECT_FALSE(w.Close());
  return out.Take();
}

// A failed ASSERT returns from Add alone; the caller carries on building, with the failure
// recorded.
void Add(Writer& w, FileHeader fh, std::string_view data) {
  auto e = w.CreateEntry(std::move(fh));
  ASSERT_TRUE(e) << e.error().Message();
  ASSERT_TRUE((*e)->Write(base::AsBytes(data)));
}

FileHeader Header(std::string name, uint16_t method = kDeflate) {
  FileHeader fh;
  fh.Name = std::move(name);
  fh.Method = method;
  return fh;
}

// Writes the low n bytes of value in little-endian order over existing bytes: 4464 (0x1170) with n
// = 2 becomes 0x70, 0x11. The string does not grow, so offset + n must lie within it, and higher
// bytes of value are dropped.
void Put(std::string& s, size_t offset, uint64_t value, int n) {
  for (int i = 0; i < n; ++i) s[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}
// The counterpart of Put: it goes from the last byte down, shifting each earlier one in below. The
// cast to unsigned char keeps a byte such as 0xff from being sign-extended and setting all the
// higher bits.
uint64_t Get(const std::string& s, size_t offset, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[offset + i]);
  return v;
}
// The offset of the first central directory header of an archive without a comment.
size_t Central(const std::string& s) { return Get(s, s.size() - 22 + 16, 4); }

// The reader of an archive in memory; a walk of it is checked against it.
base::Result<std::unique_ptr<Reader>> Open(const std::string& archive) {
  // The Reader only points at its source, so the source must outlive this function; keeping it
  // static does that. The next call on the thread replaces it, after which an earlier reader must
  // not be used. The archive string is not copied either and has to outlive the reader.
  static thread_local std::unique_ptr<BytesReaderAt> source;
  source = std::make_unique<BytesReaderAt>(base::AsBytes(archive));
  auto held = Reader::New(source.get(), static_cast<int64_t>(archive.size()));
  ExpectWalkSees(DirectoryWalk::New(source.get(), static_cast<int64_t>(archive.size())), held);
  return held;
}

// An extended-timestamp extra field with the modification time.
std::string ExtTime(uint8_t flags, uint32_t unix_seconds) {
  // Layout: two bytes of ID, a two-byte length of 5, one flag byte, then the four-byte time at
  // offset 5, which makes 9 bytes. Bit 0 of the flags says that the modification time is present.
  std::string e = {'\x55', '\x54', '\x05', '\x00', static_cast<char>(flags)};
  e.resize(9);
  Put(e, 5, unix_seconds, 4);
  return e;
}

// Packs the year since 1980 from bit 9, the month from bit 5 and the day below: 2020-01-01 gives
// 40 << 9 | 1 << 5 | 1 = 20513. Years before 1980 do not fit.
constexpr uint16_t DosDate(int y, int m, int d) { return static_cast<uint16_t>((y - 1980) << 9 | m << 5 | d); }
constexpr int64_t k2020 = 1577836800;  // 2020-01-01 00:00:00 UTC

// Each check receives the result of opening, not a reader, so that a case can expect the opening
// itself to fail.
TEST(Reader, EdgeCases) {
  struct Case {
    std::string name;
    std::string archive;
    std::function<void(base::Result<std::unique_ptr<Reader>>&)> check;
  };
  auto one_entry = [](FileHeader fh, std::string data = "data") {
    return Archive([&](Writer& w) { Add(w, std::move(fh), data); });
  };
  // The date is fixed at 2020-01-01, so dos_time alone sets the time of day. Hours start at bit
  // 11: 10 << 11 is 10:00.
  auto timed = [&](uint16_t dos_time, std::string extra) {
    FileHeader fh = Header("t");
    fh.ModifiedDate = DosDate(2020, 1, 1);
    fh.ModifiedTime = dos_time;
    fh.Extra = std::move(extra);
    return one_entry(std::move(fh));
  };
  // An NTFS extra field with the modification time in 100-nanosecond ticks since 1601.
  auto ntfs = [](uint64_t ticks) {
    // The explicit length 12 is needed because the literal contains NUL bytes. The field declares
    // 32 bytes: 4 reserved, 4 for the tag and size of the attribute, and 24 for three times, of
    // which the first is the modification time and the other two stay zero.
    std::string field("\x0a\x00\x20\x00\0\0\0\0\x01\x00\x18\x00", 12);
    for (int i = 0; i < 8; ++i) field += static_cast<char>(ticks >> (8 * i));
    return field + std::string(16, '\0');
  };
  // The returned lambda keeps a reference to the sentinel, so pass only errors that outlive the
  // table, such as the namespace-level constants.
  auto fails_with = [](const base::Error& sentinel) {
    return [&sentinel](base::Result<std::unique_ptr<Reader>>& r) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(base::Is(r.error(), sentinel)) << r.error().Message();
    };
  };
  // Throws because gtest's ASSERT macros work only in functions returning void, and this one
  // returns a reference. The loop over the cases turns the exception into a test failure.
  auto first = [](base::Result<std::unique_ptr<Reader>>& r) -> const File& {
    if (!r || (*r)->File().empty()) throw std::runtime_error("no entry");
    return (*r)->File()[0];
  };

  // A complete 22-byte end record with zero entries and an empty comment. Placed at the end of an
  // archive comment it finishes exactly where the archive does, so it fits.
  std::string fake_end = "zip: the end record below is a decoy";
  fake_end += std::string("PK\x05\x06", 4) + std::string(18, '\0');
  // Also 22 bytes, but its last two (0xe8, 0x03) declare a comment of 1000 bytes where none
  // follow, so it cannot be the real end record.
  std::string long_decoy = std::string("PK\x05\x06", 4) + std::string(16, '\0') + "\xe8\x03";

  // The patches below hit fields of the central directory header: the CRC-32 stands at offset 16,
  // the compressed size at 20, the uncompressed size at 24. The data itself is left intact, so
  // what changes is only what the directory declares.
  std::string crc_zero = one_entry(Header("a"));
  Put(crc_zero, Central(crc_zero) + 16, 0, 4);
  std::string bad_crc = one_entry(Header("a"));
  Put(bad_crc, Central(bad_crc) + 16, 12345, 4);
  std::string csize_max = one_entry(Header("a"));
  Put(csize_max, Central(csize_max) + 20, 0xffffffff, 4);
  std::string usize_max = one_entry(Header("a", kStore));
  Put(usize_max, Central(usize_max) + 24, 0xffffffff, 4);
  FileHeader non_utf8 = Header("a~b");
  non_utf8.NonUTF8 = true;
  // Sizes that fit in 32 bits, given by the zip64 extra field all the same.
  FileHeader small_zip64 = Header("a", kStore);
  // ID 1, a length of 16, then the uncompressed and compressed size in eight bytes each. Both are
  // 4 because the entry stores "data" without compression.
  small_zip64.Extra = std::string("\x01\x00\x10\x00", 4) + std::string("\x04\0\0\0\0\0\0\0", 8) +
                      std::string("\x04\0\0\0\0\0\0\0", 8);
  std::string sizes_in_zip64 = one_entry(small_zip64);
  // 0xffffffff in a 32-bit size field is what refers a reader to the zip64 extra field; with the
  // true sizes left there the field would not be needed.
  Put(sizes_in_zip64, Central(sizes_in_zip64) + 20, 0xffffffff, 4);
  Put(sizes_in_zip64, Central(sizes_in_zip64) + 24, 0xffffffff, 4);
  FileHeader commented = Header("dir/t");
  commented.Comment = "a comment";
  commented.ModifiedDate = DosDate(2020, 1, 1);
  commented.ModifiedTime = 10 << 11;
  commented.Extra = ExtTime(1, k2020 + 8 * 3600);

  std::vector<Case> cases = {
      {"shorter than an end record", "PK\x05\x06", fails_with(ErrFormat)},
      {"no end record", std::string(5000, 'x'), fails_with(ErrFormat)},
      {"only an end record", Archive([](Writer&) {}),
       [](auto& r) {
         ASSERT_TRUE(r);
         EXPECT_TRUE((*r)->File().empty());
       }},
      {"comment of 65535 bytes", Archive([](Writer& w) {
         // 65535 is the most the 16-bit comment length can hold. It puts the end record 22 + 65535
         // = 65557 bytes before the end of the archive, the farthest back that the search has to
         // reach.
         Add(w, Header("a"), "data");
         ASSERT_FALSE(w.SetComment(std::string(65535, 'c')));
       }),
       [](auto& r) {
         ASSERT_TRUE(r) << r.error().Message();
         EXPECT_EQ((*r)->Comment(), std::string(65535, 'c'));
         EXPECT_EQ((*r)->File().size(), 1u);
       }},
      {"a decoy that does not fit is passed over", Archive([&](Writer& w) {
         // The comment ends with the decoy, so a search from the back meets it before the real end
         // record.
         Add(w, Header("a"), "data");
         ASSERT_FALSE(w.SetComment("x" + long_decoy));
       }),
       [](auto& r) {
         ASSERT_TRUE(r) << r.error().Message();
         EXPECT_EQ((*r)->File().size(), 1u);
       }},
      {"of two fitting end records the last wins", Archive([&](Writer& w) {
         Add(w, Header("a"), "data");
         ASSERT_FALSE(w.SetComment(fake_end));
       }),
       [](auto& r) {
         ASSERT_TRUE(r) << r.error().Message();
         // The decoy won: its zero count and empty comment are reported, although the archive does
         // hold an entry before it.
         EXPECT_TRUE((*r)->File().empty());
         EXPECT_EQ((*r)->Comment(), "");
       }},
      {"CRC-32 of 0 is not compared", crc_zero,
       [&](auto& r) { EXPECT_EQ(ReadEntry(first(r)).value_or("failed"), "data"); }},
      {"stopping early checks nothing", bad_crc,
       [&](auto& r) {
         auto rc = first(r).Open();
         ASSERT_TRUE(rc);
         // Two of the four bytes are read, so the stream does not reach its end, where the CRC-32
         // is compared, and closing reports nothing. The full read below meets the same wrong
         // value and fails.
         std::byte b[2];
         EXPECT_TRUE((*rc)->Read(b));
         EXPECT_FALSE((*rc)->Close());
         EXPECT_TRUE(base::Is(ReadEntry(first(r)).error(), ErrChecksum));
       }},
      {"MS-DOS time 0", one_entry(Header("a")),
       [&](auto& r) { EXPECT_EQ(first(r).Modified(), Time{.unix_seconds = 312768000}); }},  // 1979-11-30
      {"extended timestamp sets the zone", timed(10 << 11, ExtTime(1, k2020 + 8 * 3600)),
       [&](auto& r) {
         // The MS-DOS time says 10:00 and the timestamp 08:00 UTC, so the gap of two hours becomes
         // the zone: 7200 seconds. In the next case 23:00 against 08:00 would be +15 hours, which
         // is no zone, and the offset stays 0.
         EXPECT_EQ(first(r).Modified(), (Time{.unix_seconds = k2020 + 8 * 3600, .offset_seconds = 7200}));
       }},
      {"a zone beyond +14 hours is UTC", timed(23 << 11, ExtTime(1, k2020 + 8 * 3600)),
       [&](auto& r) { EXPECT_EQ(first(r).Modified(), (Time{.unix_seconds = k2020 + 8 * 3600})); }},
      {"extended timestamp without its flag", timed(10 << 11, ExtTime(0, k2020)),
       [&](auto& r) { EXPECT_EQ(first(r).Modified(), (Time{.unix_seconds = k2020 + 10 * 3600})); }},
      {"the last time field wins", timed(0, std::string("\x0d\x00\x08\x00\0\0\0\0", 8) + "\x01\x02\x03\x04" +
                                                ExtTime(1, 1000) + ntfs(10000000)),
       [&](auto& r) {  // NTFS: 10,000,000 ticks = 1601-01-01 00:00:01
         // The two fields before the NTFS one give 0x04030201 and 1000 and are both overridden.
         // 11644473600 is the number of seconds from 1601 to 1970, so the result is negative.
         EXPECT_EQ(first(r).Modified(), (Time{.unix_seconds = 1 - 11644473600, .offset_seconds = 0}));
       }},
      {"an NTFS time centuries from the MS-DOS time is UTC", timed(10 << 11, ntfs(~uint64_t{0})),
       [&](auto& r) {
         // The largest tick count, 18446744073709551615, is 1844674407370.9551615 seconds; less
         // 11644473600 that leaves the values below. An overflow or a lossy conversion on the way
         // would show here.
         EXPECT_EQ(first(r).Modified(), (Time{.unix_seconds = 1833029933770, .nanoseconds = 955161500}));
       }},
      {"unix extra field", timed(0, std::string("\x0d\x00\x08\x00\0\0\0\0", 8) + "\x01\x02\x03\x04"),
       [&](auto& r) { EXPECT_EQ(first(r).Modified(), (Time{.unix_seconds = 0x04030201, .offset_seconds = 0})); }},
      {"compressed size 0xFFFFFFFF without zip64", csize_max, fails_with(ErrFormat)},
      {"uncompressed size 0xFFFFFFFF without zip64", usize_max,
       [&](auto& r) {
         // Unlike the compressed size, this one does not stop the archive from opening: the value
         // is taken literally, and only reading finds that the four bytes present fall short of
         // it.
         ASSERT_TRUE(r);
         EXPECT_EQ(first(r).UncompressedSize64(), 0xffffffffu);
         EXPECT_TRUE(base::Is(ReadEntry(first(r)).error(), base::ErrUnexpectedEOF));
       }},
      {"small sizes from the zip64 extra field", sizes_in_zip64,
       [&](auto& r) {
         ASSERT_TRUE(r) << r.error().Message();
         // The 32-bit accessors keep reporting the marker, while the 64-bit ones give the real
         // size, which reading relies on.
         EXPECT_EQ(first(r).CompressedSize(), 0xffffffffu);
         EXPECT_EQ(first(r).UncompressedSize(), 0xffffffffu);
         EXPECT_EQ(first(r).CompressedSize64(), 4u);
         EXPECT_EQ(first(r).UncompressedSize64(), 4u);
         EXPECT_EQ(ReadEntry(first(r)).value_or("failed"), "data");
       }},
      {"the header as a record", one_entry(commented),
       [&](auto& r) {
         const File& f = first(r);
         const FileHeader h = f.Header();
         EXPECT_EQ(h.Name, "dir/t");
         EXPECT_EQ(h.Comment, "a comment");
         EXPECT_EQ(h.Extra, f.Extra());
         EXPECT_EQ(h.Modified, (Time{.unix_seconds = k2020 + 8 * 3600, .offset_seconds = 7200}));
         EXPECT_EQ(std::tie(h.CreatorVersion, h.ReaderVersion, h.Flags, h.Method, h.ModifiedTime, h.ModifiedDate,
                            h.CRC32, h.CompressedSize, h.UncompressedSize, h.CompressedSize64, h.UncompressedSize64,
                            h.ExternalAttrs, h.NonUTF8),
                   std::make_tuple(f.CreatorVersion(), f.ReaderVersion(), f.Flags(), f.Method(), f.ModifiedTime(),
                                   f.ModifiedDate(), f.CRC32(), f.CompressedSize(), f.UncompressedSize(),
                                   f.CompressedSize64(), f.UncompressedSize64(), f.ExternalAttrs(), f.NonUTF8()));
         // FileInfo names the last path element only: "t" for "dir/t". The size is the
         // uncompressed one, the four bytes of "data".
         EXPECT_EQ(h.FileInfo().Name, "t");
         EXPECT_EQ(h.FileInfo().Size, 4u);
       }},
      {"plain name", one_entry(Header("manifest")), [&](auto& r) { EXPECT_FALSE(first(r).NonUTF8()); }},
      {"tilde with the UTF-8 flag", one_entry(Header("a~b")), [&](auto& r) { EXPECT_FALSE(first(r).NonUTF8()); }},
      {"tilde without the UTF-8 flag", one_entry(non_utf8), [&](auto& r) { EXPECT_TRUE(first(r).NonUTF8()); }},
      {"byte 0xFF", one_entry(Header("\xff")), [&](auto& r) { EXPECT_TRUE(first(r).NonUTF8()); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(c.archive);
    // An ASSERT that fails inside a check leaves just that check, and an exception from first is
    // caught here, so the remaining cases run either way.
    try {
      c.check(r);
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << e.what() << (r ? "" : ": " + r.error().Message());
    }
  }
}

TEST(Reader, CorruptInputFailsClearly) {
  const std::string text(20000, 'a');
  std::string base_archive;
  {
    base::StringWriter out;
    Writer w(&out);
    std::string mixed;
    // Scattered digits compress poorly enough to leave a deflate stream longer than the 200 bytes
    // that the first case reaches into.
    for (int i = 0; i < 3000; ++i) mixed += std::to_string(i * 7919 % 1000);
    Add(w, Header("deflated"), mixed);
    Add(w, Header("stored", kStore), text);
    ASSERT_FALSE(w.Close());
    base_archive = out.Take();
  }
  const size_t central = Central(base_archive);
  // 46 is the length of the fixed part of a directory header and 8 that of the name. The sum is
  // right only while that header carries no extra field or comment.
  const size_t second_central = central + 46 + 8;  // after "deflated"
  // Offset 42 of a directory header holds the position of the entry's local header.
  const uint64_t stored_offset = Get(base_archive, second_central + 42, 4);
  struct Case {
    std::string name;
    std::function<void(std::string&)> mutate;
    bool fails_open;
    std::string entry;  // the entry that fails to read when the archive opens
    std::vector<const base::Error*> errors;  // any of these
  };
  // In the offsets below, 30 is the fixed part of a local header, so 30 + 8 + 200 is a data byte
  // of the first entry, and size - 6 is the directory offset in the end record. A flipped byte in
  // deflated data may break the stream, shorten the output or merely alter it, hence three
  // accepted errors.
  const Case kCases[] = {
      {"flipped byte in deflated data", [](std::string& s) { s[30 + 8 + 200] ^= 0x55; }, false, "deflated",
       {&ErrChecksum, &base::ErrZlibCorrupt, &base::ErrUnexpectedEOF}},
      {"flipped byte in stored data", [&](std::string& s) { s[stored_offset + 30 + 6 + 100] ^= 1; }, false, "stored",
       {&ErrChecksum}},
      {"truncated in the middle", [](std::string& s) { s.resize(s.size() / 2); }, true, "", {&ErrFormat}},
      {"truncated end record", [](std::string& s) { s.pop_back(); }, true, "", {&ErrFormat}},
      {"central directory past the end", [&](std::string& s) { Put(s, s.size() - 6, s.size() + 100, 4); }, true, "",
       {&ErrFormat}},
      {"central directory cut short", [&](std::string& s) { Put(s, s.size() - 6, central + 46, 4); }, true, "",
       {&ErrFormat}},
      {"local header past the end", [&](std::string& s) { Put(s, second_central + 42, s.size() + 1000, 4); }, false,
       "stored", {&base::ErrUnexpectedEOF}},
      {"local header without signature", [&](std::string& s) { s[stored_offset] = 'X'; }, false, "stored",
       {&ErrFormat}},
      {"deflated data cut short", [&](std::string& s) { Put(s, central + 20, Get(s, central + 20, 4) - 10, 4); },
       false, "deflated", {&base::ErrUnexpectedEOF}},
      {"declared size too large", [&](std::string& s) { Put(s, second_central + 24, text.size() + 1, 4); }, false,
       "stored", {&base::ErrUnexpectedEOF}},
      {"declared size too small", [&](std::string& s) { Put(s, central + 24, 100, 4); }, false, "deflated",
       {&base::ErrUnexpectedEOF}},
      {"unknown method", [&](std::string& s) { Put(s, central + 10, 99, 2); }, false, "deflated", {&ErrAlgorithm}},
      {"data descriptor flag without a descriptor", [&](std::string& s) { Put(s, central + 8, 8, 2); }, false,
       "deflated", {&ErrChecksum}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case damages its own copy, so the mutations do not add up.
    std::string archive = base_archive;
    c.mutate(archive);
    auto r = Open(archive);
    base::Error err;
    if (c.fails_open) {
      ASSERT_FALSE(r);
      err = r.error();
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      for (const File& f : (*r)->File()) {
        auto data = ReadEntry(f);
        if (f.Name() == c.entry) {
          ASSERT_FALSE(data) << "corrupt entry read as success";
          err = data.error();
        } else {
          // Damage to one entry must not spread: its neighbour has to read in full from the same
          // reader.
          EXPECT_TRUE(data) << f.Name() << ": the other entry stays readable";
        }
      }
    }
    bool known = false;
    for (const base::Error* e : c.errors) known = known || base::Is(err, *e);
    EXPECT_TRUE(known) << err.Message();
    EXPECT_TRUE(err.Message().starts_with("zip: ") || base::Is(err, base::ErrZlibCorrupt)) << err.Message();
  }

  // A count that the archive cannot hold is refused before anything is reserved.
  std::string archive = base_archive;
  // Sets both counts of the end record, the total at its offset 10 and that of this disk at 8.
  // 60000 headers of at least 46 bytes would take 2,760,000 bytes, far more than the archive has.
  Put(archive, archive.size() - 12, 60000, 2);
  Put(archive, archive.size() - 14, 60000, 2);
  auto r = Open(archive);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), fmt::format("zip: TOC declares impossible 60000 files in {} byte zip", archive.size()));
}

TEST(Reader, MoreThan65535Entries) {
  testutil::TempDir dir;
  testutil::MustRun(R"x(/usr/bin/python3 -c "
import zipfile
with zipfile.ZipFile('many.zip', 'w') as z:
    for i in range(70000): z.writestr('e%d' % i, str(i))
")x",
                    dir.path());
  auto many = OpenReader(dir / "many.zip");
  ASSERT_TRUE(many) << many.error().Message();
  ASSERT_EQ((*many)->File().size(), 70000u);
  // Name and content both carry the index, so a skipped, repeated or reordered entry shows at
  // once.
  for (size_t i = 0; i < 70000; ++i) {
    const File& f = (*many)->File()[i];
    ASSERT_EQ(f.Name(), "e" + std::to_string(i));
    ASSERT_EQ(ReadEntry(f).value_or("failed"), std::to_string(i));
  }

  // Without the zip64 records the end record keeps the count in 16 bits only.
  std::string archive = testutil::ReadFileOrDie(dir / "many.zip");
  // Counts back from the end: 22 bytes of end record, 20 of zip64 locator, 56 of zip64 end record.
  // This holds only without an archive comment, and the signature check below confirms it before
  // anything is cut.
  const size_t end = archive.size() - 22;
  const size_t end64 = end - 20 - 56;
  ASSERT_EQ(Get(archive, end64, 4), 0x06064b50u);
  // Cuts the 76 bytes of the two zip64 records. They stand after the directory, so the offsets of
  // entries and directory remain right.
  std::string plain = archive.substr(0, end64) + archive.substr(end);
  const size_t plain_end = plain.size() - 22;
  // 70000 & 0xffff is 4464, so the end record now declares 4464 entries. The directory's size and
  // offset are copied from the zip64 record, as they fit in 32 bits.
  Put(plain, plain_end + 8, 70000 & 0xffff, 2);
  Put(plain, plain_end + 10, 70000 & 0xffff, 2);
  Put(plain, plain_end + 12, Get(archive, end64 + 40, 8), 4);
  Put(plain, plain_end + 16, Get(archive, end64 + 48, 8), 4);
  auto r = Open(plain);
  ASSERT_TRUE(r) << r.error().Message();
  // The reader must go on past the declared 4464 to the first record that is not a header;
  // stopping at the count would lose 65536 entries.
  ASSERT_EQ((*r)->File().size(), 70000u);
  EXPECT_EQ(ReadEntry((*r)->File()[69999]).value_or("failed"), "69999");
}

}  // namespace
}  // namespace foundation::zip

namespace foundation::zip {
namespace {

// A directory that changes after the first walk fails the walks after it
// at the first entry that differs, the entries before it met as they were.
TEST(DirectoryWalk, FailsWhereTheDirectoryChanged) {
  const std::string archive = Archive([](Writer& w) {
    for (std::string name : {"a", "b", "c"}) Add(w, Header(name), "data " + name);
  });
  const size_t second = Central(archive) + 46 + 1;  // after "a"
  struct Case {
    std::string name;
    std::function<void(std::string&)> mutate;
    size_t met;  // entries met before the failure
  };
  // With one-byte names a header takes 47 bytes, so second + 47 is the header of "c". The first
  // three changes leave well-formed headers that only the digests can tell apart; the last two
  // break the parsing, the extra length of 2000 by running past the end of this small archive. All
  // must be reported as a changed directory.
  const Case kCases[] = {
      {"a name", [&](std::string& s) { s[second + 46] = 'x'; }, 1},
      {"a size", [&](std::string& s) { Put(s, second + 24, 7, 4); }, 1},
      {"the last entry's header offset", [&](std::string& s) { s[second + 47 + 42] ^= 1; }, 2},
      {"a header broken", [&](std::string& s) { s[second] = 'X'; }, 1},
      {"a header cut short", [&](std::string& s) { Put(s, second + 30, 2000, 2); }, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The source views this string in place, so a mutation after New is seen by the next walk.
    // Mutations must overwrite bytes without resizing the string, or the view could dangle.
    std::string bytes = archive;
    const BytesReaderAt source(base::AsBytes(bytes));
    auto walk = DirectoryWalk::New(&source, static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(walk) << walk.error().Message();
    c.mutate(bytes);
    std::vector<std::string> met;
    const base::Error err = (*walk)->ForEach([&](const File& f) -> base::Error {
      // Copies the name, since the entry and its text are valid during the call only.
      met.emplace_back(f.Name());
      return {};
    });
    EXPECT_TRUE(base::Is(err, ErrDirectoryChanged)) << (err ? err.Message() : "no failure");
    EXPECT_EQ(met.size(), c.met);
  }
}

// What fn returns ends the walk: ErrStopIter with success, a failure as it is.
TEST(DirectoryWalk, StopsWhereItsFunctionSays) {
  const std::string archive = Archive([](Writer& w) {
    for (std::string name : {"a", "b", "c"}) Add(w, Header(name), "data");
  });
  const BytesReaderAt source(base::AsBytes(archive));
  auto walk = DirectoryWalk::New(&source, static_cast<int64_t>(archive.size()));
  ASSERT_TRUE(walk) << walk.error().Message();
  const base::Error kFailed = base::Error::New("failed");
  // Runs the same walk with both kinds of stop. Comparing the pointer with &kFailed below tells
  // which outcome to expect.
  for (const base::Error* stop : {&base::ErrStopIter, &kFailed}) {
    std::string met;
    const base::Error err = (*walk)->ForEach([&](const File& f) -> base::Error {
      met += f.Name();
      // Stopping at the second of three entries shows both halves: "b" itself is visited, "c" no
      // longer is.
      return f.Name() == "b" ? *stop : base::Error();
    });
    EXPECT_EQ(met, "ab");
    EXPECT_EQ(base::Is(err, kFailed), stop == &kFailed);
    EXPECT_EQ(static_cast<bool>(err), stop == &kFailed);
  }
}

}  // namespace
}  // namespace foundation::zip

/*
 * Archives are built in memory or in temporary files and judged from several sides: by single
 * fields at known positions in the bytes, by python3, unzip and zipinfo as outside readers, and by
 * our own reader, whose listing has to equal python3's. Header and Add make one whole entry in a
 * call, while tests of streaming call CreateEntry and WriteFrom themselves. For the zip64 limits,
 * SetOffset makes the writer count from a late position and WriteAt puts the bytes there in a
 * sparse file, so huge offsets cost little space. The one test that really codes 4 GiB runs only
 * on request.
 */
#include "foundation/zip/writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/file.h"
#include "base/text.h"
#include "base/zlib.h"
#include "foundation/zip/internal/listing_test_util.h"
#include "foundation/zip/reader.h"
#include "testutil/testutil.h"

namespace foundation::zip {
namespace {

using testing::OurListing;
using testing::PythonListings;
using testing::ReadEntry;

// Reads n bytes as a little-endian number, from the highest byte down: 2d 00 gives (0 << 8) | 0x2d
// = 45. The cast to unsigned char keeps bytes above 0x7f from being sign-extended.
uint64_t Get(const std::string& s, size_t offset, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[offset + i]);
  return v;
}

// Modified is left unset, so these entries get no timestamp block and their local data starts
// right after the name.
FileHeader Header(std::string name, uint16_t method = kDeflate) {
  FileHeader fh;
  fh.Name = std::move(name);
  fh.Method = method;
  return fh;
}

// An Error that tests true is a failure, so callers wrap Add in ASSERT_FALSE for success. The
// entry writer is used up before the next entry makes it invalid.
base::Error Add(Writer& w, FileHeader fh, std::string_view data) {
  ASSIGN_OR_RETURN(EntryWriter * e, w.CreateEntry(std::move(fh)));
  auto n = e->Write(base::AsBytes(data));
  return n ? base::Error() : n.error();
}

constexpr int64_t k2020 = 1577836800;  // 2020-01-01 00:00:00 UTC

TEST(Writer, EdgeCases) {
  struct Case {
    std::string name;
    std::function<void(Writer&)> build;               // fails the test itself on a surprise
    std::function<void(const std::string&)> check;    // of the archive's bytes
    int many = 0;  // entries of an archive too large to list whole
  };
  const std::string mimetype = "application/vnd.adobe.sparkler.project+dcxucf";
  // Positions used by the checks: a local header has 30 fixed bytes, then name, extra field and
  // data. The end record has 22 bytes when there is no archive comment, so size() - 12 is its
  // total entry count and size() - 6 the offset of the central directory.
  const std::vector<Case> cases = {
      {"no entries", [](Writer&) {},
       [](const std::string& s) { EXPECT_EQ(s, std::string("PK\x05\x06", 4) + std::string(18, '\0')); }},
      {"mimetype stored first",
       [&](Writer& w) { ASSERT_FALSE(Add(w, Header("mimetype", kStore), mimetype)); },
       [&](const std::string& s) {
         EXPECT_EQ(s.substr(30, 8), "mimetype");
         // The data starts at 38, which is 30 plus the 8 bytes of the name, as there is no extra
         // field.
         EXPECT_EQ(s.substr(38, 45), mimetype);
         EXPECT_EQ(Get(s, 18, 4), 45u);  // compressed size
         EXPECT_EQ(Get(s, 22, 4), 45u);  // uncompressed size
         EXPECT_EQ(Get(s, 4, 2), 20u);   // version needed
         EXPECT_EQ(Get(s, 6, 2), 0u);    // flags: no data descriptor
         EXPECT_EQ(Get(s, 10, 4), 0u);   // MS-DOS time and date
       }},
      {"empty deflated entry",
       [](Writer& w) { ASSERT_FALSE(Add(w, Header("e"), "")); },
       [](const std::string& s) {
         EXPECT_EQ(Get(s, 14, 4), 0u);  // CRC-32
         EXPECT_EQ(Get(s, 22, 4), 0u);
         // The compressed bytes are one whole deflate stream of nothing.
         const size_t size = Get(s, 18, 4);
         // Even empty data has a deflate ending, so a compressed size of zero would not be a valid
         // stream.
         ASSERT_GT(size, 0u);
         // 31 is the 30 fixed bytes plus the one-byte name.
         const auto stream = base::AsBytes(std::string_view(s).substr(31, size));
         EXPECT_EQ(base::Inflate(stream, base::ZFormat::kRaw).value_or("?"), "");
       }},
      {"a second write adds nothing",
       [](Writer& w) {
         auto e = w.Create("once");
         ASSERT_TRUE(e);
         ASSERT_TRUE((*e)->Write(base::AsBytes(std::string_view("data"))));
         auto again = (*e)->Write(base::AsBytes(std::string_view("more")));
         ASSERT_FALSE(again);
         EXPECT_TRUE(base::Is(again.error(), ErrWriteToClosedFile));
         // A used-up entry refuses both ways of giving data, not only the one it was written with.
         base::BytesReader more("more");
         EXPECT_TRUE(base::Is((*e)->WriteFrom(more).error(), ErrWriteToClosedFile));
       },
       [](const std::string& s) { EXPECT_EQ(s.find("more"), std::string::npos); }},
      {"directory takes no data",
       [](Writer& w) {
         FileHeader dir = Header("dir/");
         // Set on purpose, to see that the writer clears it: no descriptor follows a directory.
         dir.Flags = kFlagDataDescriptor;
         auto e = w.CreateEntry(dir);
         ASSERT_TRUE(e);
         EXPECT_TRUE(base::Is((*e)->Write(base::AsBytes(std::string_view("x"))).error(), ErrWriteToDirectory));
         // The refused write above does not use up a directory entry; empty data still passes and
         // counts 0 bytes.
         EXPECT_EQ((*e)->Write({}).value_or(99), 0u);
       },
       [](const std::string& s) {
         const size_t central = Get(s, s.size() - 6, 4);
         // In a central header the flags are at 8 and the method at 10. Header asked for kDeflate,
         // and a directory is stored all the same.
         EXPECT_EQ(Get(s, central + 10, 2), kStore);
         EXPECT_EQ(Get(s, central + 8, 2), 0u);  // the descriptor flag is cleared
       }},
      {"modification time",
       [](Writer& w) {
         FileHeader fh = Header("t");
         // 08:00 UTC in a zone two hours ahead. The MS-DOS fields must show 10:00, the extended
         // timestamp 08:00 UTC.
         fh.Modified = Time{.unix_seconds = k2020 + 8 * 3600, .offset_seconds = 2 * 3600};  // 10:00 local
         ASSERT_FALSE(Add(w, fh, "x"));
       },
       [](const std::string& s) {
         // ID, length 5 and flags 1, then the seconds in little-endian order: 1577836800 + 28800 =
         // 1577865600 = 0x5e0c5180.
         const std::string extra = std::string("\x55\x54\x05\x00\x01", 5) + std::string("\x80\x51\x0c\x5e", 4);
         // The hour sits above 11 bits of minutes and half seconds, both zero here.
         EXPECT_EQ(Get(s, 10, 2), 10u << 11);                      // MS-DOS time in the header's own zone
         // Years count from 1980, so 2020 is 40; month and day are both 1.
         EXPECT_EQ(Get(s, 12, 2), (40u << 9) | (1 << 5) | 1);     // 2020-01-01
         EXPECT_EQ(Get(s, 28, 2), 9u);
         EXPECT_EQ(s.substr(31, 9), extra);
         const size_t central = Get(s, s.size() - 6, 4);
         EXPECT_EQ(Get(s, central + 30, 2), 9u);
         // A central header has 46 fixed bytes, and the one-byte name makes 47.
         EXPECT_EQ(s.substr(central + 47, 9), extra);
       }},
      {"65534 entries: no zip64 records",
       [](Writer& w) {
         // The most entries that the 16-bit count can hold, since 65535 is the zip64 marker.
         for (int i = 0; i < 65534; ++i) ASSERT_FALSE(Add(w, Header("e", kStore), ""));
       },
       [](const std::string& s) {
         EXPECT_EQ(Get(s, s.size() - 12, 2), 65534u);
         // A zip64 locator would be the 20 bytes just before the 22-byte end record; here its
         // signature must be absent.
         EXPECT_NE(Get(s, s.size() - 22 - 20, 4), 0x07064b50u);
       },
       65534},
      {"65535 entries: zip64 records",
       [](Writer& w) {
         for (int i = 0; i < 65535; ++i) ASSERT_FALSE(Add(w, Header("e", kStore), ""));
       },
       [](const std::string& s) {
         EXPECT_EQ(Get(s, s.size() - 12, 2), 0xffffu);
         EXPECT_EQ(Get(s, s.size() - 22 - 20, 4), 0x07064b50u);
         // The 56-byte zip64 end record comes before the locator, and its total entry count is at
         // 32. The real number is there, while the end record only has the marker.
         EXPECT_EQ(Get(s, s.size() - 22 - 20 - 56 + 32, 8), 65535u);
       },
       65535},
      {"name of 65535 bytes",
       [](Writer& w) { ASSERT_FALSE(Add(w, Header(std::string(65535, 'n')), "x")); },
       [](const std::string& s) { EXPECT_EQ(Get(s, 26, 2), 65535u); }},
      {"archive comments of 65535 and 65536 bytes",
       [](Writer& w) {
         // One byte too many is refused, then the longest comment is taken. With no entries the
         // archive begins with the end record, whose comment length is at 20.
         EXPECT_TRUE(base::Is(w.SetComment(std::string(65536, 'c')), ErrCommentTooLong));
         ASSERT_FALSE(w.SetComment(std::string(65535, 'c')));
       },
       [](const std::string& s) { EXPECT_EQ(Get(s, 20, 2), 65535u); }},
      {"the same header twice in a row",
       [](Writer& w) {
         // Close reads the header again after build has returned, so a plain local would be gone
         // by then. Static storage outlives the Writer.
         static FileHeader fh;
         fh = Header("twice");
         auto e = w.CreateHeader(&fh);
         ASSERT_TRUE(e);
         ASSERT_TRUE((*e)->Write(base::AsBytes(std::string_view("x"))));
         // Refused although the entry is already written, because the comparison is with the
         // latest header and not with its state.
         EXPECT_TRUE(base::Is(w.CreateHeader(&fh).error(), ErrDuplicateHeader));
         EXPECT_EQ(fh.CRC32, base::Crc32(0, base::AsBytes(std::string_view("x"))));  // the writer fills it in
       },
       [](const std::string& s) { EXPECT_EQ(Get(s, s.size() - 12, 2), 1u); }},
      {"an entry left unwritten is finished empty",
       [](Writer& w) {
         // Two unwritten entries, finished in different places: this one when the next entry is
         // created, the last one by Close.
         ASSERT_TRUE(w.Create("unwritten"));
         ASSERT_FALSE(Add(w, Header("next"), "data"));
         ASSERT_TRUE(w.Create("last unwritten"));
       },
       [](const std::string& s) {
         EXPECT_EQ(Get(s, s.size() - 12, 2), 3u);
         EXPECT_EQ(s.substr(30, 9), "unwritten");
       }},
      {"unknown method records nothing",
       [](Writer& w) { EXPECT_TRUE(base::Is(w.CreateEntry(Header("m", 99)).error(), ErrAlgorithm)); },
       [](const std::string& s) { EXPECT_EQ(s.size(), 22u); }},
  };

  // Names and extra blocks that do not fit their length fields fail the entry.
  {
    base::StringWriter out;
    Writer w(&out);
    // The error comes from the write and not from CreateEntry, because a file's local header is
    // only put together once its data is known. The same writer then still takes the next entry.
    EXPECT_TRUE(base::Is(Add(w, Header(std::string(65536, 'n')), "x"), ErrNameTooLong));
    FileHeader extra = Header("e");
    extra.Extra = std::string(65536, 'e');
    EXPECT_TRUE(base::Is(Add(w, extra, "x"), ErrExtraTooLong));
  }

  // Every archive reads back the same under python3 and under our reader;
  // the large ones are read whole by both and counted.
  testutil::TempDir dir;
  std::vector<std::filesystem::path> archives;
  // Grows in step with archives, so that an index into one names the case for the other.
  std::vector<const Case*> listed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::StringWriter out;
    Writer w(&out);
    c.build(w);
    ASSERT_FALSE(w.Close());
    // The second Close runs before check reads the bytes, so anything that it added would show
    // there.
    EXPECT_TRUE(base::Is(w.Close(), ErrClosedTwice));
    c.check(out.str());
    // Both lists grow together, so the names go 0, 2, 4. A large case adds to neither, and the
    // next case reuses its name: after six listed cases, both large ones and the one after them
    // write 12.zip. That works because a large archive is read at once, within its own round.
    const auto path = dir / (std::to_string(archives.size() + listed.size()) + ".zip");
    testutil::WriteFileOrDie(path, out.str());
    if (c.many == 0) {
      archives.push_back(path);
      listed.push_back(&c);
      continue;
    }
    // zipfile checks each CRC-32 as it reads an entry to the end, so this tests the data as well
    // as the count.
    const std::string count = testutil::MustRun(
        "/usr/bin/python3 -c \"import zipfile, sys; z = zipfile.ZipFile(sys.argv[1]); [z.read(i) for i in z.infolist()]; "
        "print(len(z.infolist()))\" " + path.string());
    EXPECT_EQ(count, std::to_string(c.many) + "\n");
    auto r = OpenReader(path);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)->File().size(), static_cast<size_t>(c.many));
    for (const File& f : (*r)->File()) ASSERT_TRUE(ReadEntry(f));
  }
  // The listed archives go to python3 together, and the results are matched by position. The size
  // is asserted first, as the loop indexes both lists.
  const auto python = PythonListings(archives);
  ASSERT_EQ(python.size(), archives.size());
  for (size_t i = 0; i < archives.size(); ++i) {
    SCOPED_TRACE(listed[i]->name);
    EXPECT_EQ(OurListing(archives[i]), python[i]);
  }
}

TEST(Writer, ArchivesPassUnzipAndZipinfo) {
  testutil::TempDir dir;
  base::File file = base::File::Create(dir / "a.zip").value();
  {
    // The inner scope ends the writer before the file is closed; the writer does not own the file.
    Writer w(&file);
    std::string big;
    // Long and repetitive text, used twice below: once given whole and once streamed.
    for (int i = 0; i < 5000; ++i) big += "row " + std::to_string(i) + "\n";
    ASSERT_FALSE(Add(w, Header("mimetype", kStore), "application/vnd.adobe.sparkler.project+dcxucf"));
    FileHeader timed = Header("resources/big.txt");
    timed.Modified = Time{.unix_seconds = k2020 + 8 * 3600, .offset_seconds = 0};
    ASSERT_FALSE(Add(w, timed, big));
    ASSERT_FALSE(Add(w, Header("dir/"), ""));
    // A name with bytes beyond ASCII, which needs the UTF-8 flag.
    ASSERT_FALSE(Add(w, Header("caf\xc3\xa9.json"), "{}"));
    base::BytesReader src(big);
    auto streamed = w.CreateEntry(Header("streamed.txt"));
    ASSERT_TRUE(streamed);
    ASSERT_TRUE((*streamed)->WriteFrom(src));
    ASSERT_FALSE(w.SetComment("the archive comment"));
    ASSERT_FALSE(w.Close());
  }
  ASSERT_FALSE(file.Close());

  const std::string test = testutil::MustRun("unzip -t " + (dir / "a.zip").string());
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;

  // zipinfo prints the extended timestamp in local time, so the zone is fixed to make the expected
  // 08:00:00 hold on any machine.
  const std::string info = testutil::MustRun("TZ=UTC zipinfo -v " + (dir / "a.zip").string());
  // zipinfo describes each entry in a block that starts with its name.
  auto block = [&](std::string_view name) {
    // Cuts the report at each entry heading and returns the first piece that has the name at the
    // end of a line. If none has it, the text returned says so, and the expectations on it fail
    // with that text in their message.
    const size_t start = info.find(std::string("Central directory entry #"));
    for (size_t at = start; at != std::string::npos; at = info.find("Central directory entry #", at + 1)) {
      const size_t next = info.find("Central directory entry #", at + 1);
      std::string b = info.substr(at, next == std::string::npos ? std::string::npos : next - at);
      if (b.find(std::string(name) + "\n") != std::string::npos) return b;
    }
    return std::string("no entry ") + std::string(name);
  };
  struct Expect {
    std::string entry;
    std::vector<std::string> lines;
  };
  // An extended local header is zipinfo's term for a data descriptor, so "no" shows that the sizes
  // are in the local header, for streamed data too. The mimetype entry must also be first, at
  // offset 0, and have no extra field, so that its text stands at a fixed position.
  const Expect kExpect[] = {
      {"mimetype",
       {"offset of local header from start of archive:   0", "compression method:                             none (stored)",
        "minimum software version required to extract:   2.0", "extended local header:                          no",
        "file last modified on (DOS date/time):          1980 000 0 00:00:00", "length of extra field:                          0 bytes"}},
      {"resources/big.txt",
       {"compression method:                             deflated",
        "file last modified on (DOS date/time):          2020 Jan 1 08:00:00",
        "file last modified on (UT extra field modtime): 2020 Jan 1 08:00:00 local",
        "length of extra field:                          9 bytes"}},
      {"dir/", {"compression method:                             none (stored)"}},
      {"streamed.txt", {"compression method:                             deflated", "extended local header:                          no"}},
  };
  for (const auto& e : kExpect) {
    SCOPED_TRACE(e.entry);
    const std::string b = block(e.entry);
    for (const auto& line : e.lines) EXPECT_NE(b.find(line), std::string::npos) << line << "\n" << b;
  }
  // "the archive comment" has 19 characters.
  EXPECT_NE(info.find("The zipfile comment is 19 bytes long"), std::string::npos) << info.substr(0, 2000);

  const auto python = PythonListings({dir / "a.zip"});
  ASSERT_EQ(python.size(), 1u);
  EXPECT_EQ(OurListing(dir / "a.zip"), python[0]);
}

// Offsets beyond 4 GiB without writing 4 GiB: the archive starts late in a
// sparse file.
// Writes `bytes` at `start` of a new file, the rest a hole, as an archive
// written after `start` bytes of other data.
void WriteAt(const std::filesystem::path& path, int64_t start, const std::string& bytes) {
  base::File file = base::File::Create(path).value();
  // Extending a new file this way leaves a hole that reads as zeros. The assertions need a
  // function that returns void, and a failed one ends only this helper, not the test that called
  // it.
  ASSERT_EQ(ftruncate(file.fd(), start), 0);
  ASSERT_EQ(pwrite(file.fd(), bytes.data(), bytes.size(), start), static_cast<ssize_t>(bytes.size()));
  ASSERT_FALSE(file.Close());
}

TEST(Writer, Zip64Offsets) {
  // 5 GiB is 5368709120, above the 4294967295 that a 32-bit offset can reach, so both entries and
  // the central directory need zip64 values.
  constexpr int64_t kStart = int64_t{5} << 30;
  testutil::TempDir dir;
  base::StringWriter out;
  {
    Writer w(&out);
    // Has to come before the first entry, whose offset is taken when it is created.
    w.SetOffset(kStart);
    ASSERT_FALSE(Add(w, Header("first"), "first entry data"));
    ASSERT_FALSE(Add(w, Header("second", kStore), "second"));
    ASSERT_FALSE(w.Close());
    // The count is no longer zero, and a new start would contradict offsets already written.
    EXPECT_THROW(w.SetOffset(0), base::Panic);
  }
  WriteAt(dir / "z64.zip", kStart, out.str());

  const std::string test = testutil::MustRun("unzip -t " + (dir / "z64.zip").string() + " 2>&1");
  EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
  const auto python = PythonListings({dir / "z64.zip"});
  ASSERT_EQ(python.size(), 1u);
  EXPECT_EQ(OurListing(dir / "z64.zip"), python[0]);
  auto r = OpenReader(dir / "z64.zip");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->File().size(), 2u);
  const File& first = (*r)->File()[0];
  // Two local headers of 30 bytes, the names "first" and "second" of 5 and 6 bytes, and the first
  // entry's data. The zip64 extra field is in the central directory only, so it adds nothing here.
  EXPECT_EQ((*r)->File()[1].DataOffset().value_or(0),
            kStart + 30 + 5 + static_cast<int64_t>(first.CompressedSize64()) + 30 + 6);
  EXPECT_EQ(ReadEntry(first).value_or("failed"), "first entry data");
}

// The switch to zip64 records at exactly 0xFFFFFFFF: a local header there
// needs the zip64 extra field, a central directory there the zip64 end
// records; one byte lower needs neither. Read back by us, python3 and unzip.
TEST(Writer, Zip64FromExactly0xFFFFFFFF) {
  constexpr int64_t kLimit = 0xFFFFFFFF;
  // Returns a value, so it has to use EXPECT, as ASSERT needs a function returning void. The bytes
  // start with the local header whatever `start` is; only the recorded offsets change.
  auto archive = [](int64_t start) {
    base::StringWriter out;
    Writer w(&out);
    w.SetOffset(start);
    EXPECT_FALSE(Add(w, Header("a", kStore), "data"));
    EXPECT_FALSE(w.Close());
    return out.Take();
  };
  // With a start of 0, the directory's offset is the size of all that precedes it: 30 + 1 for the
  // name + 4 for the data = 35.
  const int64_t local_size = static_cast<int64_t>(Get(archive(0), archive(0).size() - 6, 4));
  struct Case {
    const char* name;
    int64_t start;
    bool zip64_extra, zip64_end;
  };
  // With a local part of 35 bytes, the first start is 4294967259 and puts the directory at
  // 4294967294, the last offset that fits. The second start is one higher and hits the limit. In
  // the third the local header itself is at the limit, so its central header needs the extra field
  // too.
  const Case kCases[] = {
      {"central directory one byte below", kLimit - 1 - local_size, false, false},
      {"central directory at 0xFFFFFFFF", kLimit - local_size, false, true},
      {"local header at 0xFFFFFFFF", kLimit, true, true},
  };
  testutil::TempDir dir;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = archive(c.start);
    // The string holds no bytes for the start offset, so the directory is found at the local size
    // alone.
    const std::string central = bytes.substr(static_cast<size_t>(local_size));
    EXPECT_EQ(Get(central, 30, 2) != 0, c.zip64_extra);  // the extra field's length
    // This signature opens the zip64 end record.
    EXPECT_EQ(bytes.find("PK\x06\x06") != std::string::npos, c.zip64_end);
    const auto path = dir / "boundary.zip";
    WriteAt(path, c.start, bytes);
    const std::string test = testutil::MustRun("unzip -t " + path.string() + " 2>&1");
    EXPECT_NE(test.find("No errors detected"), std::string::npos) << test;
    const auto python = PythonListings({path});
    ASSERT_EQ(python.size(), 1u);
    EXPECT_EQ(OurListing(path), python[0]);
    auto r = OpenReader(path);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)->File().size(), 1u);
    // The reader must give the position in the whole file, after the 30 fixed bytes and the
    // one-byte name.
    EXPECT_EQ((*r)->File()[0].DataOffset().value_or(0), c.start + 30 + 1);
    EXPECT_EQ(ReadEntry((*r)->File()[0]).value_or("failed"), "data");
  }
}

// An entry of exactly 0xFFFFFFFF bytes takes zip64 sizes: 4 GiB of zeros,
// deflated to a few MiB, so about a minute (more under the sanitizers).
TEST(Writer, Zip64SizeFromExactly0xFFFFFFFF) {
  const char* large = std::getenv("VARNEL_LARGE_TESTS");
  // Skipped unless the variable is exactly "1", because of the time it takes.
  if (!large || std::string(large) != "1") GTEST_SKIP() << "set VARNEL_LARGE_TESTS=1";
  constexpr uint64_t kSize = 0xFFFFFFFF;
  // Makes the input as it is read, so 4 GiB are never in memory; only the small compressed form is
  // collected by the entry.
  class Zeros : public base::Reader {
   public:
    base::Result<size_t> Read(std::span<std::byte> dst) override {
      if (left_ == 0) return std::unexpected(base::ErrEOF);
      // The last read is cut to what is left, so the total is exactly kSize and not a multiple of
      // the chunk size.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(dst.size(), left_));
      std::fill_n(dst.begin(), n, std::byte{0});
      left_ -= n;
      return n;
    }

   private:
    uint64_t left_ = kSize;
  };
  testutil::TempDir dir;
  const auto path = dir / "large.zip";
  {
    base::File file = base::File::Create(path).value();
    Writer w(&file);
    auto e = w.CreateEntry(Header("zeros"));
    ASSERT_TRUE(e) << e.error().Message();
    Zeros zeros;
    ASSERT_TRUE((*e)->WriteFrom(zeros));
    ASSERT_FALSE(w.Close());
    ASSERT_FALSE(file.Close());
  }
  auto r = OpenReader(path);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ((*r)->File().size(), 1u);
  const File& f = (*r)->File()[0];
  EXPECT_EQ(f.UncompressedSize(), 0xFFFFFFFFu);  // the 32-bit field says: see the zip64 extra field
  EXPECT_EQ(f.UncompressedSize64(), kSize);
  // The zip64 block's ID is 1, stored low byte first. It opens the extra field because this entry
  // has no timestamp before it.
  EXPECT_EQ(f.Extra().substr(0, 2), std::string("\x01\x00", 2));
  auto rc = f.Open();
  ASSERT_TRUE(rc);
  std::vector<std::byte> buf(1 << 20);
  uint64_t total = 0;
  // Declared outside the loop so that the error that ended the reading can be looked at
  // afterwards.
  base::Result<size_t> n;
  while ((n = (*rc)->Read(buf))) total += *n;
  EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();  // the CRC-32 matched
  EXPECT_EQ(total, kSize);
  EXPECT_FALSE((*rc)->Close());
  // python3 reads it whole, checking the CRC-32 at the end.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c \"import sys, zipfile\n"
                              "z = zipfile.ZipFile(sys.argv[1]); i = z.getinfo('zeros'); f = z.open(i)\n"
                              "print(i.file_size, sum(len(b) for b in iter(lambda: f.read(1 << 20), b'')))\" '" +
                              path.string() + "'"),
            "4294967295 4294967295\n");
}

// Whole data is deflated in one call, streamed data through a zlib stream:
// python3's zipfile reads back exactly the bytes given either way, and
// unzip checks every CRC-32.
TEST(Writer, WholeAndStreamedEntriesReadBackAsGiven) {
  std::string json, noise;
  // Repeats after 97 objects, so it deflates well. The loop stops once 300,000 bytes are reached.
  for (int i = 0; json.size() < 300'000; ++i) json += "{\"do_objectID\":\"" + std::to_string(i % 97) + "\",\"x\":1.5},";
  uint32_t state = 1;
  // The top byte of a generator with a fixed start: it hardly compresses, yet is the same in each
  // run. The unsigned arithmetic wraps around by definition.
  for (int i = 0; i < 200'000; ++i) noise.push_back(static_cast<char>((state = state * 1103515245 + 12345) >> 24));
  struct Case {
    std::string name, data;
  };
  const Case kCases[] = {
      {"empty", ""},
      {"one byte", "x"},
      {"55 bytes", std::string(55, 'a')},
      {"56 bytes", std::string(56, 'a')},
      {"json", json},
      {"noise", noise},
  };
  testutil::TempDir dir;
  base::File file = base::File::Create(dir / "a.zip").value();
  {
    Writer w(&file);
    for (const Case& c : kCases) {
      // Each text goes in four times, whole and streamed, deflated and stored, which makes 24
      // entries for the six cases. The path inside the archive tells which is which.
      for (uint16_t method : {kDeflate, kStore}) {
        const std::string suffix = method == kDeflate ? ".deflated" : ".stored";
        ASSERT_FALSE(Add(w, Header("whole/" + c.name + suffix, method), c.data)) << c.name;
        base::BytesReader src(c.data);
        auto streamed = w.CreateEntry(Header("streamed/" + c.name + suffix, method));
        ASSERT_TRUE(streamed);
        ASSERT_TRUE((*streamed)->WriteFrom(src)) << c.name;
      }
    }
    ASSERT_FALSE(w.Close());
  }
  ASSERT_FALSE(file.Close());
  testutil::MustRun("unzip -tq a.zip", dir.path());
  // Extraction checks the CRC-32 and gives plain files, which are compared below with the input
  // itself and not with another reading by our code.
  testutil::MustRun("python3 -c 'import zipfile; zipfile.ZipFile(\"a.zip\").extractall(\"out\")'", dir.path());
  for (const Case& c : kCases) {
    for (const char* where : {"whole/", "streamed/"}) {
      for (const char* suffix : {".deflated", ".stored"}) {
        const std::string name = where + c.name + suffix;
        SCOPED_TRACE(name);
        // Compared with == inside EXPECT_TRUE, so a mismatch does not print hundreds of thousands
        // of bytes; the trace names the entry.
        EXPECT_TRUE(testutil::ReadFileOrDie(dir / "out" / name) == c.data);
      }
    }
  }
}

// Entries stream from a reader; a failing source fails the entry.
TEST(Writer, WriteFromReader) {
  // Gives one byte and then fails, so the error meets an entry that already has data in its
  // stream.
  class Failing : public base::Reader {
   public:
    base::Result<size_t> Read(std::span<std::byte> dst) override {
      if (sent_) return std::unexpected(base::Error::New("disk on fire"));
      sent_ = true;
      dst[0] = std::byte{'x'};
      return 1;
    }

   private:
    bool sent_ = false;
  };
  base::StringWriter out;
  auto zw = NewWriter(&out);
  Writer& w = *zw;
  auto e = w.CreateEntry(Header("f"));
  ASSERT_TRUE(e);
  Failing src;
  auto n = (*e)->WriteFrom(src);
  ASSERT_FALSE(n);
  // The source's own error has to come through unchanged.
  EXPECT_EQ(n.error().Message(), "disk on fire");
  // After the failure even an empty write is refused, so the entry cannot be completed as if its
  // data had ended there.
  EXPECT_TRUE(base::Is((*e)->Write({}).error(), ErrWriteToClosedFile));

  // A failed entry does not block the writer: it counts as written, so creating the next entry
  // does not try to finish it.
  auto dir = w.CreateEntry(Header("d/"));
  ASSERT_TRUE(dir);
  base::BytesReader some("x");
  // One byte from the reader is enough for a directory to refuse it.
  EXPECT_TRUE(base::Is((*dir)->WriteFrom(some).error(), ErrWriteToDirectory));
}

}  // namespace
}  // namespace foundation::zip

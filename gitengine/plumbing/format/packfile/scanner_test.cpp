/*
 * Runs the pack scanner over packs written by git and over small ones built byte by byte. The git
 * packs are read through a seekable file: pack header, then each object's header and data, then
 * the trailer, and last a jump back to one object. The built inputs go through a BytesReader,
 * which cannot seek, and bring in the encodings and faults to be met: bad pack headers, long sizes
 * and distances, wrong lengths, damaged data and trailers.
 */
#include "gitengine/plumbing/format/packfile/scanner.h"

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/text.h"
#include "base/zlib.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"

namespace gitengine::plumbing::format::packfile {
namespace {

using testing::PackBuilder;

// Every object of git's packs is where git says, with git's sizes, and its
// CRC-32 is that of its raw bytes.
TEST(ScannerTest, ReadsGitPacksAsVerifyPackDescribes) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  for (std::string flags : {"--delta-base-offset", "--no-delta-base-offset"}) {
    SCOPED_TRACE(flags);
    auto pack_path = testing::PackAll(repo, flags);
    auto verified = testing::VerifyPack(std::filesystem::path(pack_path).replace_extension(".idx"));
    // The scanner meets objects in pack order, so the expected list has to be in offset order
    // before the two are compared one by one.
    std::sort(verified.begin(), verified.end(), [](auto& a, auto& b) { return a.Offset < b.Offset; });
    const std::string pack = testutil::ReadFileOrDie(pack_path);

    auto file = base::File::Open(pack_path);
    ASSERT_TRUE(file.has_value());
    FileReadSeeker source(&*file);
    Scanner s(&source);
    EXPECT_TRUE(s.IsSeekable());
    auto header = s.Header();
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->Version, 2u);
    ASSERT_EQ(header->Objects, verified.size());
    int deltas = 0;
    for (const auto& v : verified) {
      auto h = s.NextObjectHeader();
      ASSERT_TRUE(h.has_value()) << h.error().Message();
      EXPECT_EQ(h->Offset, v.Offset);
      EXPECT_EQ(h->Length, v.Size);
      if (v.Depth > 0) {
        ++deltas;
        // The flag decides how git names a delta's base: by its distance back in the pack, or by
        // its id. Only the second form fills Reference, hence the check on the type below.
        EXPECT_EQ(h->Type, flags == "--delta-base-offset" ? ObjectType::OFSDelta : ObjectType::REFDelta);
        if (h->Type == ObjectType::REFDelta) {
          EXPECT_EQ(h->Reference, v.Base);
        }
      } else {
        EXPECT_EQ(String(h->Type), v.Type);
      }
      std::vector<std::byte> data;
      auto got = s.NextObjectInto(data);
      ASSERT_TRUE(got.has_value()) << got.error().Message();
      EXPECT_EQ(got->Written, v.Size);
      // The CRC-32 takes in the object's header bytes as well as its deflated data, so the raw
      // slice starts at the object's offset.
      EXPECT_EQ(got->CRC32, base::Crc32(0, base::AsBytes(std::string_view(pack).substr(v.Offset, v.PackedSize))));
    }
    EXPECT_GT(deltas, 0);
    // This has to come before the jump below: the trailer is compared with the SHA-1 only while
    // the pack has been read from its first byte without jumps.
    auto sum = s.Checksum();
    ASSERT_TRUE(sum.has_value()) << sum.error().Message();
    EXPECT_EQ(base::AsText(sum->Bytes()), pack.substr(pack.size() - 20));

    // Back to an object in the middle, by offset.
    const auto& mid = verified[verified.size() / 2];
    // The scanner is past the trailer here, so this also shows that a seekable source can be used
    // again after the end was reached.
    auto h = s.SeekObjectHeader(mid.Offset);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->Length, mid.Size);
    base::StringWriter sink;
    auto got = s.NextObject(sink);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(static_cast<int64_t>(sink.str().size()), mid.Size);
  }
}

TEST(ScannerTest, HeaderErrors) {
  struct Case {
    const char* name;
    std::string input;
    const base::Error* err;
    std::string message;
  };
  // The explicit lengths 12 and 9 keep the NUL bytes, at the first of which a plain literal would
  // end. Nine bytes leave one of the four count bytes. No byte at all has its own error, while a
  // header cut after its first byte is an unexpected end.
  const Case kCases[] = {
      {"empty", "", &ErrEmptyPackfile, "empty packfile"},
      {"two bytes", "PA", &base::ErrUnexpectedEOF, ""},
      {"signature", "KCAP\0\0\0\2\0\0\0\0", &ErrBadSignature, ""},
      {"version 3", std::string("PACK\0\0\0\3\0\0\0\0", 12), &ErrUnsupportedVersion, "unsupported packfile version: 3"},
      {"cut in the count", std::string("PACK\0\0\0\2\0", 9), &base::ErrUnexpectedEOF, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::BytesReader r(c.input);
    Scanner s(&r);
    auto h = s.Header();
    ASSERT_FALSE(h.has_value());
    EXPECT_TRUE(base::Is(h.error(), *c.err)) << h.error().Message();
    // An empty message means that only the identity of the error is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(h.error().Message(), c.message);
    }
  }
}

TEST(ScannerTest, EntryHeaders) {
  // 95 0A: a commit of 5 + (10 << 4) bytes; offset distance 80 00 is 128.
  std::string commit(165, 'c');
  std::string noise;
  // Pseudo-random bytes hardly deflate, so this object stays long enough to put the delta after it
  // at least 128 bytes into the pack. Otherwise the distance of 128 would point before the pack.
  for (uint32_t x = 1; noise.size() < 300; x = x * 1103515245 + 12345) noise.push_back(static_cast<char>(x >> 16));
  PackBuilder b(3);
  b.Raw("\x95\x0a").Deflated(commit);
  const int64_t second = b.Offset();
  b.Object(3, noise);
  const int64_t delta_at = b.Offset();
  ASSERT_GE(delta_at, 128);
  // Each continued distance byte adds one before the shift, so 80 00 gives (0 + 1) << 7 = 128. The
  // four bytes of data are no real delta, which does not matter as the scanner applies none.
  b.Header(6, 4).Raw(std::string("\x80\x00", 2)).Deflated("abcd");
  std::string pack = b.Finish();

  base::BytesReader r(pack);  // cannot seek
  Scanner s(&r);
  EXPECT_FALSE(s.IsSeekable());
  auto h = s.NextObjectHeader();  // reads the pack header first
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Type, ObjectType::Commit);
  EXPECT_EQ(h->Length, 165);
  // The pack header takes 12 bytes: signature, version and count, four each.
  EXPECT_EQ(h->Offset, 12);
  // The header is already consumed, so this must return the stored values; reading again would eat
  // into the first object's data.
  auto again = s.Header();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Objects, 3u);
  // Skipping the first object's data inflates and checks it.
  h = s.NextObjectHeader();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Offset, second);
  h = s.NextObjectHeader();
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Type, ObjectType::OFSDelta);
  EXPECT_EQ(h->OffsetReference, delta_at - 128);
  // Only the delta's header is consumed: one byte for type and size, as a size of 4 fits in its
  // low four bits, and two for the distance.
  EXPECT_EQ(s.Position(), delta_at + 3);
  EXPECT_TRUE(base::Is(s.SeekObjectHeader(12).error(), ErrSeekNotSupported));

  std::string two_byte_distance = PackBuilder(1).Header(6, 4).Raw(std::string("\x80\x00", 2)).Unfinished();
  base::BytesReader r2(two_byte_distance);
  Scanner s2(&r2);
  // 128 back from offset 12 is before the pack: refused rather than wrapped.
  EXPECT_TRUE(base::Is(s2.NextObjectHeader().error(), ErrImplausibleSize));
}

TEST(ScannerTest, DataAndTrailerFaults) {
  std::string good = PackBuilder(1).Object(3, "hello").Finish();
  std::string bad_trailer = good;
  // One flipped bit in the last byte leaves the object readable, so only the comparison of the
  // trailer can fail.
  bad_trailer.back() ^= 1;
  struct Case {
    const char* name;
    std::string pack;
    const base::Error* err;  // of the object's data, else of the trailer
    bool in_data;
  };
  // Cutting 5 bytes leaves 15 of the trailer and cutting 20 leaves none; both are an unexpected
  // end, not a plain one. The size of 1 << 60 must end as a mismatch, so it cannot be allocated up
  // front. The cut to 16 bytes keeps the pack header, the one-byte object header and 3 bytes of
  // the zlib stream.
  const Case kCases[] = {
      {"trailer mismatch", bad_trailer, &ErrChecksumMismatch, false},
      {"short trailer", good.substr(0, good.size() - 5), &base::ErrUnexpectedEOF, false},
      {"no trailer", good.substr(0, good.size() - 20), &base::ErrUnexpectedEOF, false},
      {"data shorter than declared", PackBuilder(1).Header(3, 6).Deflated("hello").Finish(), &ErrObjectSizeMismatch,
       true},
      {"data longer than declared", PackBuilder(1).Header(3, 4).Deflated("hello").Finish(), &ErrObjectSizeMismatch,
       true},
      {"huge declared size", PackBuilder(1).Header(3, uint64_t{1} << 60).Deflated("hello").Finish(),
       &ErrObjectSizeMismatch, true},
      {"truncated data", PackBuilder(1).Object(3, "hello").Unfinished().substr(0, 16), &base::ErrUnexpectedEOF, true},
      {"corrupt deflate", PackBuilder(1).Header(3, 5).Raw("\x78\x9c\xff\xff\xff\xff").Finish(), &base::ErrZlibCorrupt,
       true},
  };
  {
    // Skipping an object's data checks its size too.
    std::string pack = PackBuilder(2).Header(3, 6).Deflated("hello").Object(3, "x").Finish();
    base::BytesReader r(pack);
    Scanner s(&r);
    ASSERT_TRUE(s.NextObjectHeader().has_value());
    // The fault lies in the first object but comes out of this call, which must inflate the unread
    // data to find where the next header starts.
    auto next = s.NextObjectHeader();
    ASSERT_FALSE(next.has_value());
    EXPECT_TRUE(base::Is(next.error(), ErrObjectSizeMismatch));
    EXPECT_EQ(next.error().Message(), "error discarding object, discarded 5, expected 6");
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::BytesReader r(c.pack);
    Scanner s(&r);
    // In every case the object's header is sound, so the fault has to show up later, in the data
    // or in the trailer.
    ASSERT_TRUE(s.NextObjectHeader().has_value());
    std::vector<std::byte> data;
    auto got = s.NextObjectInto(data);
    if (c.in_data) {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(base::Is(got.error(), *c.err)) << got.error().Message();
      continue;
    }
    ASSERT_TRUE(got.has_value());
    auto sum = s.Checksum();
    ASSERT_FALSE(sum.has_value());
    EXPECT_TRUE(base::Is(sum.error(), *c.err)) << sum.error().Message();
  }
}

}  // namespace
}  // namespace gitengine::plumbing::format::packfile

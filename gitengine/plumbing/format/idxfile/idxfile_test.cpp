/*
 * Checks the index code against git itself and against hand-built cases. Packs made by real git
 * commands are parsed with a Writer observing, and the encoded result must equal the file from git
 * index-pack byte for byte. Other tests feed a Writer directly, to reach the 31-bit offset limit,
 * repeated ids and the empty index, or damage a good file to see which error decoding gives. The
 * helpers turn an index into bytes and back, so that whole files can be compared.
 */
#include "gitengine/plumbing/format/idxfile/idxfile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "base/io.h"
#include "base/text.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/idxfile/decoder.h"
#include "gitengine/plumbing/format/idxfile/encoder.h"
#include "gitengine/plumbing/format/idxfile/writer.h"
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"
#include "testutil/testutil.h"
#include "gitengine/plumbing/format/packfile/parser.h"

namespace gitengine::plumbing::format::idxfile {
namespace {

namespace testing = packfile::testing;

// Also checks that the byte count returned by the encoder equals what reached the writer, so each
// test that encodes covers it.
std::string Encode(MemoryIndex& idx) {
  base::StringWriter out;
  auto [n, err] = Encoder(&out).Encode(idx);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(n, static_cast<int64_t>(out.str().size()));
  return out.Take();
}

base::Result<std::unique_ptr<MemoryIndex>> Decode(std::string_view bytes) {
  base::BytesReader r(bytes);
  auto idx = NewMemoryIndex();
  RETURN_IF_ERROR(Decoder(&r).Decode(*idx));
  return idx;
}

// The index built while parsing a pack, as the file the parser's observer
// would write.
// With `threads` set, deltas are resolved on that many tasks holding at
// most `base_limit` bytes of bases.
std::string BuildIndex(const std::filesystem::path& pack_path, unsigned threads = 0,
                       size_t base_limit = packfile::kDeltaBaseCacheLimit) {
  auto file = base::File::Open(pack_path);
  EXPECT_TRUE(file.has_value());
  packfile::FileReadSeeker source(&*file);
  packfile::Scanner scanner(&source);
  Writer w;
  auto parser = packfile::Parser::New(&scanner, {&w});
  EXPECT_TRUE(parser.has_value());
  (*parser)->SetResolveLimits(threads, base_limit);
  auto sum = (*parser)->Parse();
  EXPECT_TRUE(sum.has_value()) << sum.error().Message();
  EXPECT_TRUE(w.Finished());
  auto idx = w.Index();
  EXPECT_TRUE(idx.has_value());
  return Encode(**idx);
}

// `git show-index`: git's own reading of an index file, "offset id (crc)".
std::string ShowIndex(const testutil::TempDir& dir, const std::string& idx) {
  testutil::WriteFileOrDie(dir / "x.idx", idx);
  return testutil::MustRun("git show-index < x.idx", dir.path());
}

TEST(IdxfileTest, BuildsGitsIndexByteForByte) {
  testutil::TempRepo repo;
  testing::MakeHistory(repo);
  // Deltas name their base by distance in the first pack and by object id in the second; the index
  // must come out right for both.
  for (std::string flags : {"--delta-base-offset", "--no-delta-base-offset"}) {
    SCOPED_TRACE(flags);
    auto pack = testing::PackAll(repo, flags);
    testutil::MustRun("git index-pack -o theirs.idx " + pack.string(), repo.path());
    const std::string theirs = testutil::ReadFileOrDie(repo.path() / "theirs.idx");
    EXPECT_EQ(BuildIndex(pack), theirs);

    // git's file decodes and re-encodes to the same bytes, and answers as
    // verify-pack does.
    auto idx = Decode(theirs);
    ASSERT_TRUE(idx.has_value()) << idx.error().Message();
    EXPECT_EQ((*idx)->Version, 2u);
    EXPECT_EQ(Encode(**idx), theirs);
    auto verified = testing::VerifyPack(std::filesystem::path(pack).replace_extension(".idx"));
    EXPECT_EQ(*(*idx)->Count(), static_cast<int64_t>(verified.size()));
    for (const auto& v : verified) {
      EXPECT_TRUE(*(*idx)->Contains(v.Id));
      EXPECT_EQ(*(*idx)->FindOffset(v.Id), v.Offset);
      EXPECT_EQ(*(*idx)->FindHash(v.Offset), v.Id);
    }
    // One byte past the start of an object lies inside it, so the lookup must fail rather than
    // return the nearest entry.
    EXPECT_TRUE(base::Is((*idx)->FindHash(verified[0].Offset + 1).error(), ErrObjectNotFound));
    EXPECT_TRUE(base::Is((*idx)->FindCRC32(Hash()).error(), ErrObjectNotFound));
    EXPECT_FALSE(*(*idx)->Contains(Hash()));

    for (bool by_offset : {false, true}) {
      auto it = by_offset ? (*idx)->EntriesByOffset() : (*idx)->Entries();
      ASSERT_TRUE(it.has_value());
      std::vector<Entry> entries;
      // The loop stops on any error, not only at the end, so the size check below catches an
      // iterator that fails early.
      for (auto e = (*it)->Next(); e; e = (*it)->Next()) entries.push_back(*e);
      ASSERT_EQ(entries.size(), verified.size());
      for (size_t i = 1; i < entries.size(); ++i) {
        if (by_offset) {
          // Strictly less, because two objects cannot start at one offset.
          EXPECT_LT(entries[i - 1].Offset, entries[i].Offset);
        } else {
          EXPECT_LT(entries[i - 1].Hash, entries[i].Hash);
        }
        EXPECT_EQ(*(*idx)->FindCRC32(entries[i].Hash), entries[i].CRC32);
      }
    }
  }
}

// Deep delta chains (two files in 120 versions, chains of 20 and more) give the
// same bytes on one task or several, and when bases must be rebuilt from
// the pack because the base limit holds none or few of them. One packing
// thread makes git choose the same deltas on every run.
TEST(IdxfileTest, SameBytesOnAnyTasksAndBaseLimit) {
  testutil::TempRepo repo;
  // Each version appends a line to f and changes one line of g, so successive blobs differ little
  // and git can store them as long delta chains.
  repo.Git(
      "sh -c 'for i in $(seq 1 200); do echo \"line $i of a file that changes a little each time\"; done > f && "
      "cp f g && for v in $(seq 1 120); do echo \"version $v\" >> f; sed -i \"${v}s/line/row/\" g; "
      "git add f g && git commit -qm v$v; done && git -c pack.threads=1 repack -adfq --depth=50 --window=10'");
  std::filesystem::path pack;
  for (const auto& e : std::filesystem::directory_iterator(repo.path() / ".git/objects/pack")) {
    if (e.path().extension() == ".pack") pack = e.path();
  }
  ASSERT_FALSE(pack.empty());
  const auto idx = std::filesystem::path(pack).replace_extension(".idx");
  const std::string chains = testutil::MustRun("git verify-pack -v " + idx.string(), repo.path());
  // Confirms that git really made deep chains; otherwise the cases below could pass without
  // testing them.
  EXPECT_NE(chains.find("chain length = 20:"), std::string::npos) << chains;
  testutil::MustRun("git index-pack -o theirs.idx " + pack.string(), repo.path());
  const std::string theirs = testutil::ReadFileOrDie(repo.path() / "theirs.idx");
  struct Case {
    const char* name;
    unsigned threads;
    size_t base_limit;
  };
  // A limit of 1 byte holds no base, so each must be rebuilt from the pack, while 64 KiB holds a
  // few. The expected bytes are the same for every row, since neither setting may affect the
  // result.
  const Case kCases[] = {
      {"one task", 1, packfile::kDeltaBaseCacheLimit},
      {"four tasks", 4, packfile::kDeltaBaseCacheLimit},
      {"no base kept", 4, 1},
      {"a few bases kept", 3, 64 << 10},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildIndex(pack, c.threads, c.base_limit), theirs);
  }
}

TEST(IdxfileTest, LargeOffsetsAndDuplicates) {
  Writer w;
  ASSERT_FALSE(w.OnHeader(4));
  const Hash a = NewHash("01"), b = NewHash("02"), c = NewHash("ff"), d = NewHash("80");
  // The ids are added out of order, c before d, so the sort is tested too. Offset 2147483647 is
  // 0x7fffffff, the largest that fits the 31-bit word; 2147483648 is the first that needs the
  // 64-bit table.
  ASSERT_FALSE(w.Add(a, 2147483647, 1));
  ASSERT_FALSE(w.Add(b, 2147483648ull, 2));
  ASSERT_FALSE(w.Add(c, 5000000000ull, 3));
  ASSERT_FALSE(w.Add(d, 12, 4));
  ASSERT_FALSE(w.Add(d, 99, 5));  // ignored: the first entry for an id wins
  // Before the footer the pack checksum is unknown, so no index may be handed out.
  EXPECT_TRUE(base::Is(w.Index().error(), ErrIndexNotFinished));
  ASSERT_FALSE(w.OnFooter(NewHash("aa")));
  auto built = w.Index();
  ASSERT_TRUE(built.has_value());
  const std::string file = Encode(**built);
  // Header and version take 8 bytes, the fanout 1024, then 28 (id 20, CRC-32 4, offset word 4) for
  // each of the 4 ids left, 8 for each of the 2 large offsets, and 40 for two checksums: 1200 in
  // all. Keeping the repeated d would add 28.
  ASSERT_EQ(file.size(), 8 + 1024 + 28 * 4 + 8 * 2 + 40u);

  testutil::TempDir dir;
  const std::string shown = ShowIndex(dir, file);
  const std::string id = std::string(38, '0');
  EXPECT_EQ(shown, "2147483647 01" + id + " (00000001)\n" + "2147483648 02" + id + " (00000002)\n" + "12 80" + id +
                       " (00000004)\n" + "5000000000 ff" + id + " (00000003)\n");

  auto idx = Decode(file);
  ASSERT_TRUE(idx.has_value()) << idx.error().Message();
  EXPECT_EQ(*(*idx)->FindOffset(c), 5000000000ll);
  EXPECT_EQ(*(*idx)->FindHash(2147483648ll), b);
  EXPECT_EQ(*(*idx)->FindCRC32(d), 4u);
  // Words of the 32-bit table: the large offsets point into the 64-bit one.
  EXPECT_EQ(base::FormatBytes((*idx)->Offset32), base::FormatBytes(base::AsBytes(std::string(
                                                      "\x7f\xff\xff\xff\x80\x00\x00\x00\x00\x00\x00\x0c\x80\x00\x00\x01",
                                                      16))));
}

TEST(IdxfileTest, EmptyIndex) {
  Writer w;
  ASSERT_FALSE(w.OnHeader(0));
  ASSERT_FALSE(w.OnFooter(Hash()));
  const std::string file = Encode(**w.Index());
  // Without objects only the fixed parts remain: 8 + 1024 + 40 bytes.
  EXPECT_EQ(file.size(), 1072u);
  auto idx = Decode(file);
  ASSERT_TRUE(idx.has_value());
  EXPECT_EQ(*(*idx)->Count(), 0);
}

TEST(IdxfileTest, DecodeErrors) {
  Writer w;
  ASSERT_FALSE(w.OnHeader(2));
  ASSERT_FALSE(w.Add(NewHash("10"), 12, 1));
  ASSERT_FALSE(w.Add(NewHash("20"), 40, 2));
  ASSERT_FALSE(w.OnFooter(Hash()));
  const std::string good = Encode(**w.Index());
  // Rewrites the word at `at` and fixes the file's checksum, so that only
  // that word is wrong.
  auto with_word = [&](size_t at, uint32_t value) {
    std::string f = good;
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<char>(value >> (24 - 8 * i));
    Hasher sha = format::internal::NewSha1();
    sha.Write(base::AsBytes(std::string_view(f).substr(0, f.size() - 20)));
    return f.substr(0, f.size() - 20) + std::string(base::AsText(sha.Sum().Bytes()));
  };
  // The fanout follows the 8 bytes of header and version, so slot 0x15 is at byte 8 + 4 * 21 = 92.
  auto with_fanout = [&](size_t k, uint32_t value) { return with_word(8 + 4 * k, value); };
  // Version 1 behind the magic is read with the same layout and kept.
  const std::string version1 = with_word(4, 1);
  auto v1 = Decode(version1);
  ASSERT_TRUE(v1.has_value()) << v1.error().Message();
  EXPECT_EQ((*v1)->Version, 1u);
  EXPECT_EQ(Encode(**v1), version1);

  std::string bad_sum = good;
  bad_sum.back() ^= 1;
  struct Case {
    const char* name;
    std::string file;
    const base::Error* err;
  };
  // The good file has 8 + 1024 + 2 * 28 + 40 = 1128 bytes, so a cut at 1100 falls inside the pack
  // checksum at 1088 to 1107. With ids 10.. and 20.., slots 0x10 to 0x1f hold 1, so a 0 at 0x15 is
  // a decrease. The huge count must end in an end-of-input error, as the tables it announces are
  // not there.
  const Case kCases[] = {
      {"magic", "\xff\x74\x4f\x64" + good.substr(4), &ErrMalformedIdxFile},
      {"version 3", with_word(4, 3), &ErrUnsupportedVersion},
      {"index checksum", bad_sum, &ErrIdxChecksumMismatch},
      {"truncated", good.substr(0, 1100), &base::ErrUnexpectedEOF},
      {"empty", "", &base::ErrEOF},
      {"fanout decreases", with_fanout(0x15, 0), &ErrMalformedIdxFile},
      {"fanout claims 4 billion objects", with_fanout(0xff, 0xffffffffu), &base::ErrUnexpectedEOF},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto idx = Decode(c.file);
    ASSERT_FALSE(idx.has_value());
    EXPECT_TRUE(base::Is(idx.error(), *c.err)) << idx.error().Message();
  }
}

// A pack above 2 GiB, indexed by us and by git: only with VARNEL_LARGE_TESTS=1.
TEST(IdxfileTest, LargePackMatchesGit) {
  const char* large = std::getenv("VARNEL_LARGE_TESTS");
  // Skipped unless set to exactly 1, as the test writes several GiB and runs git over them.
  if (!large || std::string(large) != "1") GTEST_SKIP() << "set VARNEL_LARGE_TESTS=1";
  testutil::TempRepo repo;
  // Three incompressible blobs of 1 GiB each, stored without compression.
  repo.Git(
      "sh -c 'for i in 1 2 3; do head -c 1073741824 /dev/urandom > big$i; done && "
      "git -c core.bigFileThreshold=1 add big1 big2 big3 && git commit -qm big && mkdir -p out && "
      "git rev-list --objects --all | git -c pack.compression=0 pack-objects -q out/p'");
  std::string pack;
  for (const auto& e : std::filesystem::directory_iterator(repo.path() / "out")) {
    if (e.path().extension() == ".pack") pack = e.path();
  }
  ASSERT_FALSE(pack.empty());
  testutil::MustRun("git index-pack -o theirs.idx " + pack, repo.path());
  // With more than 2 GiB of blob data ahead of it, the last blob starts beyond 0x7fffffff, so both
  // files need the 64-bit offset table.
  EXPECT_EQ(BuildIndex(pack), testutil::ReadFileOrDie(repo.path() / "theirs.idx"));
}

}  // namespace
}  // namespace gitengine::plumbing::format::idxfile

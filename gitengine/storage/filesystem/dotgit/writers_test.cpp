/*
 * Checks that packs and loose objects written through DotGit's writers end up as git itself would
 * store them, and that failed or dropped writes leave nothing behind. Most pack tests feed bytes
 * of a pack made by git through WritePack, then compare the folder, the notification and the index
 * with git's own. Two others use the handover of entries instead, one through the encoder and one
 * by hand. Each write goes into a fresh TempRepo, so PackFolder shows just what that write left.
 * The tests need a git program to run.
 */
#include "gitengine/storage/filesystem/dotgit/writers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/text.h"
#include "gitengine/plumbing/format/packfile/encoder.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/internal/object_fixture.h"
#include "gitengine/plumbing/format/packfile/internal/pack_fixture.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/filesystem/dotgit/dotgit.h"
#include "testutil/testutil.h"

namespace gitengine::storage::filesystem::dotgit {
namespace {

namespace packfile = plumbing::format::packfile;

// Lists temporary names as well as final ones, so an empty result also proves that no tmp_pack_*
// or tmp_obj_* file was left.
std::vector<std::string> PackFolder(const std::filesystem::path& repo) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(repo / "objects/pack")) return names;
  for (const auto& e : std::filesystem::directory_iterator(repo / "objects/pack")) {
    names.push_back(e.path().filename().string());
  }
  // directory_iterator gives names in no fixed order; sorted, they can be compared with a literal
  // list, where .idx comes before .pack.
  std::sort(names.begin(), names.end());
  return names;
}

// Writes `data` in pieces of `piece` bytes; returns Close's outcome.
base::Error WritePack(DotGit& dir, std::string_view data, size_t piece, std::vector<plumbing::Hash>* notified = nullptr,
                      int64_t* indexed = nullptr) {
  // The null collector means that nobody is told the parser's counts.
  auto w = dir.NewObjectPack(nullptr);
  if (!w) return w.error();
  (*w)->Notify = [&](const plumbing::Hash& sum, plumbing::format::idxfile::Writer& writer) {
    if (notified) notified->push_back(sum);
    // Counts through the index built in memory, not through the .idx file, so the caller can
    // compare the two.
    if (indexed) *indexed = *(*writer.Index())->Count();
  };
  // With 10 bytes and pieces of 4 the writes are 4, 4 and 2 bytes, as substr clips the last one.
  // Empty data skips the loop and goes straight to Close. A `piece` of 0 would never advance.
  for (size_t pos = 0; pos < data.size(); pos += piece) {
    // A failed write returns without Close, which leaves the cleaning up to the writer's
    // destructor.
    if (auto n = (*w)->Write(base::AsBytes(data.substr(pos, piece))); !n) return n.error();
  }
  // Notify runs inside this call, while the locals it captured by reference are still alive.
  return (*w)->Close();
}

// Gives each test a pack that git made of a small history, both as a path, whose neighbour .idx is
// git's index, and as bytes in memory.
class PackWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    packfile::testing::MakeHistory(source_);
    pack_path_ = packfile::testing::PackAll(source_, "");
    pack_ = testutil::ReadFileOrDie(pack_path_);
  }
  testutil::TempRepo source_;
  std::filesystem::path pack_path_;
  std::string pack_;
};

TEST_F(PackWriterTest, PiecesGiveThePackAndGitsIndex) {
  // The file is named p-<checksum>, so the stem "p-ab12" gives "ab12", the part that the final
  // pack-<checksum> names share.
  const std::string sum = pack_path_.stem().string().substr(2);
  const std::string git_idx = testutil::ReadFileOrDie(std::filesystem::path(pack_path_).replace_extension(".idx"));
  // Single bytes make the parser run out of input in the middle of headers and entries; 64 KiB
  // pieces give it long runs at once. The result may not depend on which.
  for (size_t piece : {size_t{1}, size_t{64 * 1024}}) {
    SCOPED_TRACE(piece);
    testutil::TempRepo target(true);
    DotGit dir(utils::fs::Filesystem(target.path()));
    std::vector<plumbing::Hash> notified;
    int64_t indexed = 0;
    ASSERT_FALSE(WritePack(dir, pack_, piece, &notified, &indexed));
    EXPECT_EQ(PackFolder(target.path()),
              (std::vector<std::string>{"pack-" + sum + ".idx", "pack-" + sum + ".pack"}));
    // The path has no extension yet; each use below appends .pack or .idx to it.
    const auto base = target.path() / "objects/pack" / ("pack-" + sum);
    EXPECT_EQ(testutil::ReadFileOrDie(base.string() + ".pack"), pack_);
    // The index is byte for byte the one git's own indexer made.
    EXPECT_EQ(testutil::ReadFileOrDie(base.string() + ".idx"), git_idx);
    testutil::MustRun("git verify-pack -v " + base.string() + ".idx > /dev/null");
    EXPECT_EQ(notified, std::vector<plumbing::Hash>{plumbing::NewHash(sum)});
    // Git's own listing of the pack says how many objects the finished builder must have counted.
    EXPECT_EQ(static_cast<size_t>(indexed), packfile::testing::VerifyPack(base.string() + ".idx").size());
    EXPECT_EQ(*dir.ObjectPacks(), std::vector<plumbing::Hash>{plumbing::NewHash(sum)});
  }
}

// Long delta chains, against offsets and against ids (whose base is then
// mostly a delta itself, known by id only once resolved), are indexed as
// git's own indexer does.
TEST(PackWriterChainsTest, LongChainsGiveGitsIndex) {
  testutil::TempRepo source;
  source.Git(
      "sh -c 'seq 1 3000 > a.txt && git add . && git commit -qm c0 && for i in $(seq 1 30); do "
      "sed -i \"$((i * 90))s/.*/changed $i/\" a.txt && git add . && git commit -qm c$i; done'");
  for (std::string flags : {"--delta-base-offset", "--no-delta-base-offset"}) {
    SCOPED_TRACE(flags);
    // The wide window and the high depth limit let git chain the versions one on another instead
    // of starting again from whole objects.
    const auto pack_path = packfile::testing::PackAll(source, flags + " --window=100 --depth=1000");
    int deepest = 0;
    for (const auto& o : packfile::testing::VerifyPack(std::filesystem::path(pack_path).replace_extension(".idx"))) {
      deepest = std::max(deepest, o.Depth);
    }
    // Guards the test itself: if git had made only shallow deltas, the comparison below would pass
    // without trying long chains.
    EXPECT_GE(deepest, 10);
    testutil::TempRepo target(true);
    DotGit dir(utils::fs::Filesystem(target.path()));
    ASSERT_FALSE(WritePack(dir, testutil::ReadFileOrDie(pack_path), 64 * 1024));
    // Turns git's stem "p-ab12" into "pack-ab12", the name the writer gives the same pack.
    const auto base = target.path() / "objects/pack" / pack_path.stem().string().replace(0, 1, "pack");
    // Git indexes the pack that the writer stored, and not the source pack, so both indexes
    // describe the same file.
    testutil::MustRun("git index-pack --strict -o theirs.idx " + base.string() + ".pack", target.path());
    EXPECT_EQ(testutil::ReadFileOrDie(base.string() + ".idx"), testutil::ReadFileOrDie(target.path() / "theirs.idx"));
    std::filesystem::remove(target.path() / "theirs.idx");
    // The pack brings commits but no refs that reach them, so without --no-dangling git would
    // report them.
    target.Git("git fsck --strict --no-dangling");
  }
}

TEST_F(PackWriterTest, BadBytesLeaveNoPack) {
  struct Case {
    std::string name;
    std::string data;
    // Compared through base::Is, and only for cases that are expected to fail.
    const base::Error* err;  // null: success
  };
  // In the last case `^ 1` flips the lowest bit of the last byte, 0x41 becoming 0x40, so the
  // trailer always differs while every entry before it stays whole.
  const Case kCases[] = {
      {"nothing", "", nullptr},
      {"not a pack", "this is no pack at all, only text", &packfile::ErrBadSignature},
      {"truncated", pack_.substr(0, pack_.size() / 2), nullptr},
      {"bad checksum", pack_.substr(0, pack_.size() - 1) + static_cast<char>(pack_.back() ^ 1),
       &packfile::ErrChecksumMismatch},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testutil::TempRepo target(true);
    DotGit dir(utils::fs::Filesystem(target.path()));
    std::vector<plumbing::Hash> notified;
    base::Error err = WritePack(dir, c.data, 4096, &notified);
    // Success is expected by name, for this case alone. Closing a writer that got no bytes is no
    // error, yet it must store nothing.
    if (c.name == "nothing") {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // "truncated" names no error, so it is only required to fail in some way.
      if (c.err) {
        EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
      }
    }
    // A caller told of a pack would add it to its index, so a refused pack must not be announced.
    EXPECT_TRUE(notified.empty());
    EXPECT_TRUE(PackFolder(target.path()).empty());
  }
}

// The encoder hands the writer each entry as it goes, so nothing is parsed
// back; the index must still be the one git's indexer makes of the pack.
TEST_F(PackWriterTest, EncoderEntriesGiveGitsIndex) {
  storage::memory::ObjectStorage objects;
  // Loads every object of the source repository into memory, so the encoder chooses its own deltas
  // and copies nothing from git's pack.
  const auto ids = packfile::testing::LoadObjects(source_.Git("git cat-file --batch-all-objects --batch"), objects);
  for (bool ref_deltas : {false, true}) {
    SCOPED_TRACE(ref_deltas ? "ref deltas" : "offset deltas");
    testutil::TempRepo target(true);
    DotGit dir(utils::fs::Filesystem(target.path()));
    auto w = dir.NewObjectPack(nullptr);
    ASSERT_TRUE(w.has_value());
    std::vector<plumbing::Hash> notified;
    (*w)->Notify = [&](const plumbing::Hash& sum, plumbing::format::idxfile::Writer&) { notified.push_back(sum); };
    // The encoder gets the writer before anything was written, the only time at which TakeEntries
    // still gives an observer.
    packfile::Encoder encoder(w->get(), &objects, ref_deltas);
    auto sum = encoder.Encode(ids, 10);
    ASSERT_TRUE(sum.has_value()) << sum.error().Message();
    // Encoding does not finish the writer; the pack gets its final name only here.
    ASSERT_FALSE((*w)->Close());
    // The checksum the encoder returned must be the one the pack is stored and announced under.
    EXPECT_EQ(notified, std::vector<plumbing::Hash>{*sum});
    const auto base = target.path() / "objects/pack" / ("pack-" + sum->String());
    EXPECT_EQ(PackFolder(target.path()),
              (std::vector<std::string>{"pack-" + sum->String() + ".idx", "pack-" + sum->String() + ".pack"}));
    testutil::MustRun("git index-pack --strict -o theirs.idx " + base.string() + ".pack", target.path());
    EXPECT_EQ(testutil::ReadFileOrDie(base.string() + ".idx"), testutil::ReadFileOrDie(target.path() / "theirs.idx"));
    std::filesystem::remove(target.path() / "theirs.idx");
    const auto listed = packfile::testing::VerifyPack(base.string() + ".idx");
    EXPECT_EQ(listed.size(), ids.size());
    int deltas = 0;
    for (const auto& o : listed) deltas += o.Depth > 0;
    // Without a single delta, the two rounds of ref_deltas would test the same thing.
    EXPECT_GT(deltas, 0);
    target.Git("git fsck --strict --no-dangling");
  }
}

// With the entries handed over, a pack cut short before its trailer is
// refused and leaves nothing, as a parsed one does.
TEST_F(PackWriterTest, HandedOverEntriesWithoutTrailerLeaveNoPack) {
  testutil::TempRepo target(true);
  DotGit dir(utils::fs::Filesystem(target.path()));
  auto w = dir.NewObjectPack(nullptr);
  ASSERT_TRUE(w.has_value());
  // Taking the entries before the first Write switches the parser off, so Close has only the
  // trailer to judge the pack by.
  packfile::Observer* entries = (*w)->TakeEntries();
  ASSERT_NE(entries, nullptr);
  // Announces three objects and then describes none of them, as a writer that broke off early
  // would.
  ASSERT_FALSE(entries->OnHeader(3));
  ASSERT_TRUE((*w)->Write(base::AsBytes(std::string_view(pack_).substr(0, pack_.size() / 2))).has_value());
  // Too late for another writer to take them.
  EXPECT_EQ((*w)->TakeEntries(), nullptr);
  // The last bytes of half a pack are not the checksum of those before them, hence this error
  // rather than one from the parser.
  base::Error err = (*w)->Close();
  EXPECT_TRUE(base::Is(err, packfile::ErrChecksumMismatch)) << err.Message();
  EXPECT_TRUE(PackFolder(target.path()).empty());
}

TEST_F(PackWriterTest, DroppedWithoutCloseLeavesNothing) {
  testutil::TempRepo target(true);
  DotGit dir(utils::fs::Filesystem(target.path()));
  {
    auto w = dir.NewObjectPack(nullptr);
    ASSERT_TRUE(w.has_value());
    // The index task has started and waits for more than these 100 bytes. Leaving the block must
    // end that wait as well as remove the temporary file, or the test would hang.
    ASSERT_TRUE((*w)->Write(base::AsBytes(std::string_view(pack_).substr(0, 100))).has_value());
  }
  EXPECT_TRUE(PackFolder(target.path()).empty());
}

TEST(ObjectWriterTest, WritesALooseObjectGitReads) {
  testutil::TempRepo repo(true);
  DotGit dir(utils::fs::Filesystem(repo.path()));
  auto w = dir.NewObject();
  ASSERT_TRUE(w.has_value());
  const std::string content = "hello loose object\n";
  // The size is announced before the content: 19 bytes here, the newline included.
  ASSERT_FALSE((*w)->WriteHeader(plumbing::ObjectType::Blob, static_cast<int64_t>(content.size())));
  ASSERT_TRUE((*w)->Write(base::AsBytes(content)).has_value());
  // Read once all the content is written, since the id covers the header and every byte.
  const plumbing::Hash id = (*w)->Hash();
  ASSERT_FALSE((*w)->Close());
  // Git prints 40 hex digits and a newline; substr drops the newline.
  EXPECT_EQ(id.String(), testutil::MustRun("printf 'hello loose object\\n' | git hash-object --stdin").substr(0, 40));
  EXPECT_EQ(repo.Git("git cat-file -p " + id.String()), content);
  EXPECT_EQ(*dir.Objects(), std::vector<plumbing::Hash>{id});
  // Loose objects start as tmp_obj_* in the pack folder, so that is where a leftover would show.
  EXPECT_TRUE(PackFolder(repo.path()).empty());

  // Short content: Close fails and no temporary file or object remains.
  auto short_writer = dir.NewObject();
  // Announces 10 bytes, of which only 3 follow.
  ASSERT_FALSE((*short_writer)->WriteHeader(plumbing::ObjectType::Blob, 10));
  ASSERT_TRUE((*short_writer)->Write(base::AsBytes(std::string_view("abc"))).has_value());
  EXPECT_TRUE((*short_writer)->Close());
  EXPECT_TRUE(PackFolder(repo.path()).empty());
  // The one object is the first writer's; the failed one added none.
  EXPECT_EQ(dir.Objects()->size(), 1u);
}

}  // namespace
}  // namespace gitengine::storage::filesystem::dotgit

/*
 * Holds patches and line counts to the output of the git program itself. One repository with two
 * tagged commits is built once for the whole suite, and its objects are copied into memory storage
 * that the tests share and only read. The tests compare the printed patch and the counts with git
 * diff, in both directions, change by change and as a whole. The last ones check that a cancelled
 * context or an absent blob gives an error in place of a patch.
 */
#include "gitengine/plumbing/object/patch.h"

#include <gtest/gtest.h>

#include <sstream>

#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/internal/batch_fixture.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/storage/memory/storage.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::object {
namespace {

// Two commits touching one file of each kind the patches tell apart. The
// texts leave the line difference no choice of alignment, so that git's
// output is the only right one.
constexpr const char* kFixture =
    "mkdir dir && printf 'one\\ntwo\\nthree\\nfour\\nfive\\nsix\\nseven\\neight\\nnine\\nten\\n' > modify.txt && "
    "printf 'gone\\n' > delete.txt && : > empty_deleted && printf 'same\\n' > mode.sh && "
    "printf 'body\\n' > mode_and_content.sh && printf 'a\\nb\\nc' > no_eol.txt && "
    "printf 'bin\\000ary' > image.bin && printf 'text\\n' > becomes_binary && printf 'x\\ny\\n' > dir/deep.txt && "
    "git add -A && git commit -qm one && git tag one && "
    "printf 'one\\ntwo\\nthree\\nfour\\nFIVE\\nsix\\nseven\\neight\\nnine\\nten\\n' > modify.txt && "
    "git rm -q delete.txt empty_deleted && chmod +x mode.sh mode_and_content.sh && "
    "printf 'body\\nmore\\n' > mode_and_content.sh && printf 'a\\nb\\nd' > no_eol.txt && "
    "printf 'bin\\000ary 2' > image.bin && printf 'te\\000xt\\n' > becomes_binary && printf 'x\\nY\\n' > dir/deep.txt && "
    "printf 'new\\nfile\\n' > added.txt && printf '\\000new' > new.bin && : > empty_new && ln -s modify.txt link && "
    "git add -A && git commit -qm two && git tag two";

// Files that git counts as "0 0" but that have no lines for the statistics.
bool IsEmptyFile(const std::string& name) { return name == "empty_new" || name == "empty_deleted"; }

// The members are static because the suite's set-up runs once, before any fixture object exists,
// and building the repository for each test would repeat the same work.
class PatchTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new testutil::TempRepo();
    repo_->Git(kFixture);
    storage_ = new storage::memory::Storage();
    // The returned error is true on failure, so ASSERT_FALSE demands that every object was stored.
    ASSERT_FALSE(internal::StoreCatFileBatch(repo_->Git("git cat-file --batch-all-objects --batch"), *storage_));
  }
  static void TearDownTestSuite() {
    delete storage_;
    delete repo_;
  }

  static std::shared_ptr<Commit> C(const std::string& rev) {
    // The output of rev-parse ends with a newline; taking 40 characters leaves just the hex digits
    // of the hash.
    auto c = GetCommit(storage_, NewHash(repo_->Git("git rev-parse " + rev).substr(0, 40)));
    EXPECT_TRUE(c) << rev;
    return *c;
  }
  // git's statistics of the text files with lines, as ours count them.
  static FileStats GitNumstat(const std::string& range) {
    FileStats stats;
    std::istringstream out(repo_->Git("git diff --numstat --no-renames " + range));
    // Each line holds added, deleted and name, split here at white space, which works because no
    // fixture name contains a space. The change of "five" to "FIVE" arrives as "1 1 modify.txt"
    // and becomes one addition and one deletion.
    for (std::string added, deleted, name; out >> added >> deleted >> name;) {
      // git prints "-" in place of the counts of a binary file. A change of mode alone, as for
      // mode.sh, is not skipped: git reports it as "0 0" and the statistics must list it with two
      // zeros.
      if (added == "-" || IsEmptyFile(name)) continue;
      stats.push_back({name, std::stoll(added), std::stoll(deleted)});
    }
    return stats;
  }

  static testutil::TempRepo* repo_;
  static storage::memory::Storage* storage_;
};

testutil::TempRepo* PatchTest::repo_ = nullptr;
storage::memory::Storage* PatchTest::storage_ = nullptr;

TEST_F(PatchTest, CommitPatchesAndStatsEqualGitDiff) {
  // The reversed pair turns each added file into a deleted one and each addition into a deletion,
  // so both sides of the patch code are exercised with one fixture.
  const std::pair<std::string, std::string> kPairs[] = {{"one", "two"}, {"two", "one"}};
  for (const auto& [from, to] : kPairs) {
    SCOPED_TRACE(from + ".." + to);
    auto patch = C(from)->Patch(*C(to));
    ASSERT_TRUE(patch) << patch.error().Message();
    // The options make git print what the encoder prints: full hashes, a rename as a deletion and
    // an addition, and three lines of context.
    EXPECT_EQ(patch->String(), repo_->Git("git diff --full-index --no-renames -U3 " + from + " " + to));
    EXPECT_EQ(patch->Message(), "");
    EXPECT_EQ(patch->Stats(), GitNumstat(from + " " + to));
  }
  // The binary note stays for binary content, and an empty file has none.
  const auto text = C("one")->Patch(*C("two"))->String();
  EXPECT_NE(text.find("Binary files a/becomes_binary and b/becomes_binary differ\n"), std::string::npos);
  EXPECT_EQ(text.find("empty_new differ"), std::string::npos);
}

TEST_F(PatchTest, EachChangeAloneEqualsGitDiffOfItsPath) {
  auto from = C("one")->Tree();
  auto to = C("two")->Tree();
  ASSERT_TRUE(from && to);
  auto changes = (*from)->Diff(*to);
  ASSERT_TRUE(changes) << changes.error().Message();
  ASSERT_FALSE(changes->empty());
  std::string all;
  for (const auto& change : *changes) {
    SCOPED_TRACE(change.String());
    auto patch = change.Patch();
    ASSERT_TRUE(patch) << patch.error().Message();
    ASSERT_EQ(patch->FilePatches().size(), 1u);
    // Limiting git to the path gives the diff of this file alone, which the patch of a single
    // change must equal byte for byte.
    EXPECT_EQ(patch->String(), repo_->Git("git diff --full-index --no-renames one two -- " + change.Path()));
    all += patch->String();
  }
  auto whole = changes->Patch();
  ASSERT_TRUE(whole);
  // The patch of all changes is the plain joining of the single ones in the same order, with
  // nothing before, between or after them.
  EXPECT_EQ(whole->String(), all);
}

TEST_F(PatchTest, StatsOfCommits) {
  // A root commit counts every line of every text file as added.
  auto root = C("one")->Stats();
  ASSERT_TRUE(root) << root.error().Message();
  // The range starts at git's empty tree, which takes the place of the parent that a root commit
  // does not have.
  EXPECT_EQ(*root, GitNumstat("4b825dc642cb6eb9a060e54bf8d69288fbee4904 one"));
  for (const auto& s : *root) EXPECT_EQ(s.Deletion, 0) << s.Name;

  auto second = C("two")->Stats();
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, GitNumstat("one two"));
  // Commit "two" has "one" as its only parent, so its own statistics and those of the patch
  // between the two must agree.
  EXPECT_EQ(String(*second), String(C("one")->Patch(*C("two"))->Stats()));
}

TEST_F(PatchTest, CancelledContextGivesNoPatch) {
  // The changes are found without the context, so the cancel below can only be noticed while the
  // patch is built.
  auto changes = DiffTree(*C("one")->Tree(), *C("two")->Tree());
  ASSERT_TRUE(changes);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  auto patch = changes->PatchContext(ctx);
  ASSERT_FALSE(patch);
  EXPECT_TRUE(base::Is(patch.error(), ErrCanceled));
  EXPECT_EQ(patch.error().Message(), "operation canceled");

  // Here the context also goes into the comparison of the trees, so the cancel may be noticed
  // earlier, but the error must be the same.
  auto stats = C("two")->StatsContext(ctx);
  ASSERT_FALSE(stats);
  EXPECT_TRUE(base::Is(stats.error(), ErrCanceled));
}

// A blob that cannot be read fails the patch; nothing is made up for it.
TEST_F(PatchTest, UnreadableBlobFailsThePatch) {
  storage::memory::Storage trees_only;
  // Lists every object with its type, drops the blobs and feeds the remaining names back to git,
  // so that the storage receives the commits and trees but no file contents.
  ASSERT_FALSE(internal::StoreCatFileBatch(
      repo_->Git("git cat-file --batch-all-objects --batch-check='%(objectname) %(objecttype)' | "
                 "grep -v ' blob$' | cut -d' ' -f1 | git cat-file --batch"),
      trees_only));
  auto one = GetCommit(&trees_only, C("one")->Hash);
  auto two = GetCommit(&trees_only, C("two")->Hash);
  ASSERT_TRUE(one && two);
  // The trees can still be compared, as that needs only their entries; the failure comes when the
  // content of a changed file is wanted.
  auto patch = (*one)->Patch(**two);
  ASSERT_FALSE(patch);
  EXPECT_TRUE(base::Is(patch.error(), ErrObjectNotFound)) << patch.error().Message();
}

}  // namespace
}  // namespace gitengine::plumbing::object

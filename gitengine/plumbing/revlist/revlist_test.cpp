#include "gitengine/plumbing/revlist/revlist.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <sstream>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/packfile/internal/object_fixture.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/storage/memory/object_storage.h"
#include "testutil/testutil.h"

namespace gitengine::plumbing::revlist {
namespace {

using format::packfile::testing::LoadObjects;

// A history with two merges, a subtree that no commit changes, one blob under
// two paths, a subtree copied inside one tree, a gitlink to a commit that is
// not in the repository, an annotated tag and a branch that brings back the
// content of an older commit.
constexpr const char* kHistory = R"(set -e
git checkout -q -b main
mkdir -p shared/deep && echo s > shared/deep/s && echo same > a && cp a b
git add . && git commit -qm one && git tag one
git checkout -q -b side && echo x > x && git add x && git commit -qm side1 && git tag side1
git checkout -q main && echo c > c && git add c && git commit -qm two && git tag two
git merge -q --no-ff -m merge side && git tag merge
git update-index --add --cacheinfo 160000,5e0a4a9d3a3c59c5a0f0c6b2a7d8f1e2c3b4a596,sub && git commit -qm sub
cp -r shared copy && echo y > a && git add . && git commit -qm three
git checkout -q side && echo z > x && git commit -qam side2 && git checkout -q main
git merge -q --no-ff -m again side && git tag -a v1 -m release
git checkout -q -b back && echo x > x && git commit -qam back && git checkout -q main
)";

// Counts the look-ups of each id; `odd` is handed out as an object of a
// type that no storage should hold whole.
class WatchedStorage : public storage::memory::ObjectStorage {
 public:
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(ObjectType t, const Hash& h) override {
    {
      std::lock_guard lock(mu);
      ++loads[h];
    }
    if (h == odd) {
      auto o = std::make_shared<MemoryObject>();
      o->SetType(ObjectType::OFSDelta);
      return o;
    }
    return ObjectStorage::EncodedObject(t, h);
  }
  std::mutex mu;  // guards loads
  std::map<Hash, int> loads;
  Hash odd;
};

// The ids that git lists for these arguments of rev-list --objects.
std::set<std::string> Listed(const testutil::TempRepo& repo, const std::string& args) {
  std::set<std::string> ids;
  std::istringstream listed(repo.Git("git rev-list --objects" + args));
  for (std::string line; std::getline(listed, line);) ids.insert(line.substr(0, 40));
  return ids;
}

std::set<std::string> Set(const std::vector<Hash>& ids) {
  std::set<std::string> out;
  for (const auto& h : ids) EXPECT_TRUE(out.insert(h.String()).second) << "listed twice: " << h.String();
  return out;
}

class RevListTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    repo_ = new testutil::TempRepo();
    repo_->Git(kHistory);
  }
  static void TearDownTestSuite() { delete repo_; }

  static std::vector<Hash> Resolve(const std::vector<std::string>& revs) {
    std::vector<Hash> ids;
    for (const auto& rev : revs) ids.push_back(NewHash(repo_->Git("git rev-parse '" + rev + "'")));
    return ids;
  }
  static std::string Quoted(const std::vector<std::string>& revs) {
    std::string out;
    for (const auto& rev : revs) out += " '" + rev + "'";
    return out;
  }
  static std::set<std::string> Git(const std::string& args) { return Listed(*repo_, args); }
  // Stores the objects that `batch_check` (a command printing ids) names.
  static void Load(const std::string& batch_check, storage::memory::ObjectStorage& s) {
    LoadObjects(repo_->Git(batch_check + " | git cat-file --batch"), s);
  }
  static testutil::TempRepo* repo_;
};

testutil::TempRepo* RevListTest::repo_ = nullptr;

const Hash kMissing = NewHash("0123456789abcdef0123456789abcdef01234567");

TEST_F(RevListTest, ListsWhatGitListsForWantsAndHaves) {
  WatchedStorage full;
  Load("git cat-file --batch-all-objects --batch-check='%(objectname)'", full);

  struct Case {
    std::string_view name;
    std::vector<std::string> wants, haves;
  };
  const Case kCases[] = {
      {"everything from an annotated tag", {"v1"}, {}},
      {"tip against its first commit", {"main"}, {"one"}},
      {"merge against the branch it merged", {"merge"}, {"side1"}},
      {"two wants against two haves", {"v1", "side"}, {"two", "side1"}},
      // What the haves reach is known from the trees of the boundary
      // commits: trees and blobs named outright are sent.
      {"a tree and a blob as wants", {"main^{tree}", "two:c", "side1:x"}, {"one", "side"}},
      {"a tag as a have", {"side"}, {"v1"}},
      {"wants inside the ignore closure", {"one", "side1"}, {"main"}},
      {"a blob inside the ignore closure", {"two:c"}, {"main"}},
      // The blob comes back from a commit that the boundary's tree no longer
      // holds: it is sent again.
      {"content the haves' older history holds", {"back"}, {"main"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto want = Git(Quoted(c.wants) + (c.haves.empty() ? "" : " --not" + Quoted(c.haves)));
    const auto wants = Resolve(c.wants);
    const auto haves = Resolve(c.haves);

    full.loads.clear();
    auto listed = Objects(&full, wants, haves);
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(Set(*listed), want);
    // The walks share what they have seen: only a commit may be read twice
    // (a parent in the ignore closure, or one reached again by a merge).
    for (const auto& [h, n] : full.loads) {
      if (n > 1) {
        EXPECT_TRUE(full.ObjectStorage::EncodedObject(ObjectType::Commit, h).has_value()) << h.String();
      }
    }

    // The closure computed in a storage that holds only what the haves reach,
    // passing over an ignore id that it lacks.
    storage::memory::ObjectStorage remote;
    if (!c.haves.empty()) Load("git rev-list --objects" + Quoted(c.haves) + " | cut -c1-40", remote);
    auto with_remote = haves;
    with_remote.insert(with_remote.begin(), kMissing);
    auto split = ObjectsWithStorageForIgnores(&full, &remote, wants, with_remote);
    ASSERT_TRUE(split) << split.error().Message();
    EXPECT_EQ(Set(*split), want);
  }

  // An ignore storage that holds nothing leaves everything to send.
  storage::memory::ObjectStorage empty;
  auto all = ObjectsWithStorageForIgnores(&full, &empty, Resolve({"main"}), Resolve({"two"}));
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_EQ(Set(*all), Git(" main"));
}

TEST_F(RevListTest, FailsOnWhatTheWantsReachAndStorageLacks) {
  WatchedStorage full;
  Load("git cat-file --batch-all-objects --batch-check='%(objectname)'", full);
  const Hash root = Resolve({"one^{tree}"})[0];
  const Hash blob = Resolve({"one:a"})[0];
  full.odd = blob;

  auto missing = Objects(&full, {kMissing}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), ErrObjectNotFound)) << missing.error().Message();
  EXPECT_EQ(missing.error().Message(), "object not found");

  auto odd = Objects(&full, {blob}, {});
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().Message(), "object type not valid: ofs-delta. Object reference: " + blob.String());

  // Without the first commit's tree: the wants fail on it; as an ignored
  // commit it still counts as held while its tree's content does not, so
  // everything else the tip reaches is sent.
  storage::memory::ObjectStorage broken;
  Load("git cat-file --batch-all-objects --batch-check='%(objectname)' | grep -v " + root.String(), broken);
  auto wanted = Objects(&broken, Resolve({"main"}), {});
  ASSERT_FALSE(wanted);
  EXPECT_TRUE(base::Is(wanted.error(), ErrObjectNotFound)) << wanted.error().Message();

  full.odd = Hash();
  auto partial = ObjectsWithStorageForIgnores(&full, &broken, Resolve({"main"}), Resolve({"one"}));
  ASSERT_TRUE(partial) << partial.error().Message();
  auto want = Git(" main");
  want.erase(root.String());
  want.erase(Resolve({"one"})[0].String());
  EXPECT_EQ(Set(*partial), want);
}

// What the ignored side's storage lacks is sent, though an ignored commit
// names it as a parent: from the side branch's first commit on.
TEST_F(RevListTest, SendsWhatTheIgnoredSideLacks) {
  storage::memory::ObjectStorage full, remote;
  const std::string all = "git cat-file --batch-all-objects --batch-check='%(objectname)'";
  Load(all, full);
  const Hash lacking = Resolve({"side1"})[0];
  Load(all + " | grep -v " + lacking.String(), remote);
  struct Case {
    std::string_view name;
    std::vector<std::string> wants;
  };
  // Met through a wanted commit before the ignored merge reaches it, and after.
  const Case kCases[] = {{"read as wanted first", {"side"}}, {"reached as ignored first", {"main"}}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto listed = ObjectsWithStorageForIgnores(&full, &remote, Resolve(c.wants), Resolve({"merge"}));
    ASSERT_TRUE(listed) << listed.error().Message();
    const auto got = Set(*listed);
    EXPECT_TRUE(got.contains(lacking.String()));
    const auto reached = Git(Quoted(c.wants));
    for (const auto& id : got) EXPECT_TRUE(reached.contains(id)) << id;
  }
}

// A long history with a new date for each commit: one changed file a
// commit, and at the tip a file given back the content it had near the root.
constexpr const char* kLongHistory = R"(set -e
for i in $(seq 1 1200); do
  printf 'commit refs/heads/main\ncommitter C <c@example.com> %d +0000\ndata 0\n' $((1000000 + i))
  printf 'M 100644 inline d%d/e%d/f%d\ndata <<EOF\nfile %d\nEOF\n\n' $((i % 10)) $((i % 7)) $((i % 50)) $i
done | git fast-import --quiet
git checkout -q main && echo 'file 3' > d3/e3/f3 && git commit -qam back
)";

// Counts the objects read.
class CountingStorage : public storage::memory::ObjectStorage {
 public:
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(ObjectType t, const Hash& h) override {
    ++reads;
    return ObjectStorage::EncodedObject(t, h);
  }
  size_t reads = 0;
};

// A short push on a long history reads the ignored side only near the
// boundary and lists what git lists.
TEST(RevListLongHistoryTest, ShortPushReadsTheIgnoredSideNearTheBoundary) {
  testutil::TempRepo repo;
  repo.Git(kLongHistory);
  auto rev = [&](const std::string& r) { return NewHash(repo.Git("git rev-parse '" + r + "'")); };
  const std::string all = "git cat-file --batch-all-objects --batch-check='%(objectname)'";
  storage::memory::ObjectStorage full;
  CountingStorage remote;
  LoadObjects(repo.Git(all + " | git cat-file --batch"), full);
  LoadObjects(repo.Git("git rev-list --objects main~30 | cut -c1-40 | git cat-file --batch"), remote);

  auto one = Objects(&full, {rev("main")}, {rev("main~30")});
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(Set(*one), Listed(repo, " main --not main~30"));
  auto split = ObjectsWithStorageForIgnores(&full, &remote, {rev("main")}, {rev("main~30")});
  ASSERT_TRUE(split) << split.error().Message();
  EXPECT_EQ(Set(*split), Set(*one));
  // Its commits and the boundary's trees, of the 1,170 commits and their
  // trees that it holds.
  EXPECT_LT(remote.reads, 150u);
}

}  // namespace
}  // namespace gitengine::plumbing::revlist

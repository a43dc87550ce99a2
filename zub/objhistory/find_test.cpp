// The Part's cases of the find on small histories written with git: layers,
// pages and files, dependencies, deleted entries, upgrades, restores and
// merges, the guesses, and what the cache and the context change.
#include "zub/objhistory/find.h"

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "zub/errors.h"
#include "zub/objhistory/build.h"
#include "zub/objhistory/internal/doc_repo_test.h"

namespace zub::objhistory {
namespace {

using internal::Doc;
using internal::DocRepo;

const std::string kF = "f:F";
const std::string kP = "f:F,ot:page,o:P";
const std::string kQ = "f:F,ot:page,o:Q";
const std::string kA = "f:F,ot:layer,o:A";
const std::string kB = "f:F,ot:layer,o:B";
const std::string kC = "f:F,ot:layer,o:C";
const std::string kS = "f:F,ot:shared-item,o:S";

CachePtr MemoryCache() { return *NewCache({[](CacheConfig& c) { c.MemoryCache = true; }}); }

VarnelObjects ObjectsAt(const store::storeapi::RepositoryPtr& repo, const std::string& sha) {
  auto commit = repo->GetCommit(sha);
  EXPECT_TRUE(commit.has_value());
  auto entries = (*commit)->Tree()->Entries(".");
  EXPECT_TRUE(entries.has_value());
  return ObjectSet(base::Context::Background(), **commit, *entries);
}

// F: page P with layers A and B (B uses style S), page Q with layer C.
class FindTest : public ::testing::Test {
 protected:
  void SetUp() override {
    doc_ = Doc{"F", {{"P", {"A", "B"}}, {"Q", {"C"}}}, {"S"}, {{"S", {"B"}}}};
    repo_.AddDoc(doc_);
    c_[0] = repo_.Commit(R"({"type":"PROJECT_CREATED"})");
    repo_.Touch("F", "data/A", true);
    c_[1] = repo_.Commit(R"({"type":"UPDATE"})");
    repo_.Touch("F", "shared/layer-styles/S", true);  // B depends on it
    c_[2] = repo_.Commit(R"({"type":"UPDATE"})");
    repo_.Put("F.varnel/data/Q/meta", R"({"id":"Q","name":"renamed"})");
    c_[3] = repo_.Commit(R"({"type":"UPDATE"})");
    doc_.pages[1].second.clear();  // C deleted
    repo_.WriteDoc(doc_);
    repo_.Remove("F.varnel/data/C");
    c_[4] = repo_.Commit(R"({"type":"UPDATE"})");
    for (const char* o : {"data/P", "data/Q", "data/A", "data/B", "shared/layer-styles/S"}) repo_.Touch("F", o, true);
    c_[5] = repo_.Commit(R"({"type":"FILE_UPGRADED"})");
    repo_.Remove("F.varnel/data/A/data");  // A's data entry alone goes
    c_[6] = repo_.Commit(R"({"type":"UPDATE"})");
    doc_.pages[1].second = {"C"};  // C comes back, restored from c3
    repo_.WriteDoc(doc_);
    repo_.Touch("F", "data/C");
    c_[7] = repo_.Commit(R"({"type":"RESTORE","sourceSha":")" + c_[3] + R"("})");
    git_ = repo_.Open();
  }

  struct Want {
    std::string key;
    int sha, guess;  // indexes into c_; -1: empty guess
  };
  void Expect(const History& h, const std::vector<Want>& wants, std::string_view where) {
    for (const Want& w : wants) {
      SCOPED_TRACE(std::string(where) + " " + w.key);
      auto it = h.Objects.find(w.key);
      ASSERT_NE(it, h.Objects.end());
      EXPECT_EQ(it->second->SHA, c_[w.sha]);
      EXPECT_EQ(it->second->NextSHAGuess, w.guess < 0 ? "" : c_[w.guess]);
      EXPECT_EQ(it->second->Ref(), w.key);
    }
  }

  DocRepo repo_;
  Doc doc_;
  std::string c_[12];
  store::storeapi::RepositoryPtr git_;
  const std::string project_ = base::NewUUID();
};

TEST_F(FindTest, BuiltChainCaseByCase) {
  CachePtr cache = MemoryCache();
  ASSERT_FALSE(BuildAllForSHA(base::Context::Background(), git_, cache, project_, c_[6], nullptr));
  auto at = [&](int i) {
    HistoryPtr h = *cache->Read(project_, c_[i]);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(h->Complete);
    return h;
  };
  // The root: every object of its set, with its SHA and no guess.
  Expect(*at(0), {{kF, 0, -1}, {kP, 0, -1}, {kQ, 0, -1}, {kA, 0, -1}, {kB, 0, -1}, {kC, 0, -1}, {kS, 0, -1}},
         "root");
  EXPECT_EQ(at(0)->Objects.size(), 7u);
  // A layer's data: the layer, its page and its file; the others keep their
  // change and guess the parent's record.
  Expect(*at(1), {{kA, 1, 0}, {kP, 1, 0}, {kF, 1, 0}, {kB, 0, 0}, {kC, 0, 0}, {kQ, 0, 0}, {kS, 0, 0}}, "layer");
  // A dependency's data: the style and the layer that uses it, and its page.
  Expect(*at(2), {{kS, 2, 0}, {kB, 2, 0}, {kP, 2, 1}, {kF, 2, 1}, {kA, 1, 0}, {kQ, 0, 0}}, "dependency");
  // A page's meta alone.
  Expect(*at(3), {{kQ, 3, 0}, {kF, 3, 2}, {kP, 2, 1}, {kC, 0, 0}}, "page meta");
  // A layer deleted: its page did not change, its file did.
  Expect(*at(4), {{kF, 4, 3}, {kQ, 3, 0}, {kP, 2, 1}}, "deleted layer");
  EXPECT_FALSE(at(4)->Objects.contains(kC));
  // An upgrade changes nothing.
  Expect(*at(5), {{kF, 4, 3}, {kQ, 3, 0}, {kP, 2, 1}, {kA, 1, 0}, {kB, 2, 0}, {kS, 2, 0}}, "upgrade");
  // A data entry deleted is no change of the object; its file changed.
  Expect(*at(6), {{kA, 1, 0}, {kP, 2, 1}, {kF, 6, 4}, {kB, 2, 0}}, "deleted entry");

  // An upgrade asked for: the cached records of its parent themselves.
  CachePtr only_c4 = MemoryCache();
  ASSERT_FALSE(only_c4->Write(at(4)));
  auto upgraded = FindWithLastSeen(base::Context::Background(), git_, only_c4, project_, ObjectsAt(git_, c_[5]),
                                   c_[5], nullptr);
  ASSERT_TRUE(upgraded.has_value()) << upgraded.error().Message();
  EXPECT_EQ((*upgraded)->Objects.size(), 6u);
  for (const auto& [key, record] : (*upgraded)->Objects) EXPECT_EQ(record, at(4)->Objects.at(key)) << key;

  // A restore: an object with no earlier record guesses the restore's source.
  auto restored = FindWithLastSeen(base::Context::Background(), git_, cache, project_, ObjectsAt(git_, c_[7]),
                                   c_[7], nullptr);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  Expect(**restored, {{kC, 7, 3}, {kQ, 7, 3}, {kF, 7, 6}, {kP, 2, 1}, {kA, 1, 0}}, "restore");
  EXPECT_FALSE((*restored)->Complete);
  // Built along the branch, the records of the cached histories feed the
  // last-seen map, which names C's change before it was deleted.
  ASSERT_FALSE(BuildAllForSHA(base::Context::Background(), git_, cache, project_, c_[7], nullptr));
  Expect(*at(7), {{kC, 7, 0}, {kQ, 7, 3}}, "restore in a build");

  // A merge of a branch whose parents are merged or archived, and loop: the
  // guess of an object met again is the start of the farthest such parent.
  doc_.pages[0].second = {"A"};
  doc_.instances.clear();
  repo_.WriteDoc(doc_);
  repo_.Remove("F.varnel/data/B");
  c_[8] = repo_.Commit(R"({"type":"UPDATE"})");
  repo_.Git("git checkout -q -b feature " + c_[7]);
  repo_.Touch("F", "data/B");
  c_[9] = repo_.Commit(R"({"type":"UPDATE"})");
  repo_.Git("git checkout -q main && git merge -q -s ours --no-commit feature");
  doc_.pages[0].second = {"A", "B"};
  doc_.instances = {{"S", {"B"}}};
  repo_.WriteDoc(doc_);
  repo_.Git("git checkout feature -- F.varnel/data/B");
  c_[10] = repo_.Commit(R"({"type":"MERGE","sourceBranchId":"feature"})");
  ASSERT_EQ(repo_.Git("git rev-list --parents -n1 HEAD"), c_[10] + " " + c_[8] + " " + c_[9]);
  repo_.MetaRef("feature", {{"status", "merged"}, {"parent", "arch"}, {"startedAtSha", c_[8]}});
  repo_.MetaRef("arch", {{"status", "archived"}, {"parent", "mrg"}, {"startedAtSha", c_[8]}});
  repo_.MetaRef("mrg", {{"status", "merged"}, {"parent", "feature"}, {"startedAtSha", c_[7]}});
  ASSERT_FALSE(BuildAllForSHA(base::Context::Background(), git_, cache, project_, c_[8], nullptr));
  auto merged = FindWithLastSeen(base::Context::Background(), git_, cache, project_, ObjectsAt(git_, c_[10]),
                                 c_[10], nullptr);
  ASSERT_TRUE(merged.has_value()) << merged.error().Message();
  Expect(**merged, {{kB, 10, 7}, {kP, 10, 2}, {kF, 10, 8}, {kA, 1, 0}, {kC, 7, 0}}, "merge");

  // Files alone are told apart by their tree entries.
  VarnelObjects files_only{{kF, ObjectsAt(git_, c_[10]).at(kF)}};
  auto files = FindWithLastSeen(base::Context::Background(), git_, cache, project_, files_only, c_[10], nullptr);
  ASSERT_TRUE(files.has_value()) << files.error().Message();
  Expect(**files, {{kF, 10, 8}}, "files only");
  EXPECT_EQ((*files)->Objects.size(), 1u);
}

TEST_F(FindTest, WithoutCacheAndAtTheEdges) {
  const base::Context bg = base::Context::Background();
  // Nothing sought: nothing is read, not even the repository.
  auto empty = FindWithLastSeen(bg, nullptr, nullptr, project_, {}, " abc ", nullptr);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->SHA, "abc");
  EXPECT_TRUE((*empty)->Objects.empty());

  // Everything in the cached history of the asked commit: no commit is
  // loaded (this one is not even in the repository).
  const std::string unknown(40, 'f');
  auto cached = std::make_shared<History>();
  cached->ProjectID = project_;
  cached->SHA = unknown;
  auto record = std::make_shared<const Object>(Object{"F", "A", "layer", unknown, {}, ""});
  cached->Objects.emplace(kA, record);
  CachePtr cache = NewMemoryCache();
  ASSERT_FALSE(cache->Write(cached));
  const VarnelObjects at1 = ObjectsAt(git_, c_[1]);
  auto hit = FindWithLastSeen(bg, git_, cache, project_, {{kA, at1.at(kA)}}, unknown, nullptr);
  ASSERT_TRUE(hit.has_value()) << hit.error().Message();
  EXPECT_EQ((*hit)->Objects.at(kA), record);

  // The root asked for: everything made there.
  auto root = FindWithLastSeen(bg, git_, nullptr, project_, ObjectsAt(git_, c_[0]), c_[0], nullptr);
  ASSERT_TRUE(root.has_value());
  Expect(**root, {{kF, 0, -1}, {kA, 0, -1}, {kS, 0, -1}}, "root");

  // Without the parent's history nothing unchanged is settled, not even from
  // the last-seen map, and what is settled has no guess; the walk ends at the
  // root with the rest missing.
  ObjectMap last_seen{{kB, std::make_shared<const Object>(Object{"F", "B", "layer", c_[0], {}, ""})}};
  auto alone = FindWithLastSeen(bg, git_, nullptr, project_, at1, c_[1], &last_seen);
  ASSERT_TRUE(alone.has_value()) << alone.error().Message();
  Expect(**alone, {{kA, 1, -1}, {kP, 1, -1}, {kF, 1, -1}}, "no cache");
  EXPECT_EQ((*alone)->Objects.size(), 3u);
  EXPECT_TRUE(last_seen.contains(kA) && last_seen.contains(kP) && last_seen.contains(kF));

  // A deadline fails the find; a cancel ends it with what it found.
  auto [late, stop_late] = base::WithTimeout(bg, std::chrono::nanoseconds(0));
  (void)late.Wait();  // the deadline's timer has ended it
  auto timed_out = FindWithLastSeen(late, git_, nullptr, project_, at1, c_[1], nullptr);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_TRUE(base::Is(timed_out.error(), ErrExecutionTimeout));
  auto [cancelled, cancel] = base::WithCancel(bg);
  cancel();
  auto partial = FindWithLastSeen(cancelled, git_, nullptr, project_, at1, c_[1], nullptr);
  ASSERT_TRUE(partial.has_value());
  EXPECT_TRUE((*partial)->Objects.empty());

  // ...and a build cut short that way is neither complete nor stored.
  testutil::TempDir dir;
  CachePtr local = *NewCache({Local(dir.path().string())});
  auto built = Build(cancelled, git_, local, project_, c_[1]);
  ASSERT_FALSE(built.has_value());
  EXPECT_TRUE(base::Is(built.error(), base::ErrCanceled));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / project_));
  stop_late();
}

}  // namespace
}  // namespace zub::objhistory

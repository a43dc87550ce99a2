// Commit lists against what git itself lists: a branch's own first-parent
// history between two points, and the history of one object of a stored
// document with its dependencies, upgrades and deletions, with and without
// the history cache.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/errors.h"
#include "zub/objhistory/build.h"
#include "zub/objhistory/cache.h"
#include "zub/objhistory/internal/doc_repo_test.h"
#include "zubapi/internal/fixture_test.h"
#include "zubapi/service.h"

namespace zubapi::internal {
namespace {

using zub::objhistory::internal::Doc;
using zub::objhistory::internal::DocRepo;

std::vector<std::string> SHAs(const std::vector<CommitPtr>& commits) {
  std::vector<std::string> shas;
  for (const auto& c : commits) shas.push_back(c->SHA());
  return shas;
}

class ListCommitsTest : public ServiceTest {
 protected:
  // Lists and checks the outcome: the SHAs, and the error expected (null
  // for none).
  void Expect(const BranchPtr& branch, const ListCommitsOpts* opts, const std::vector<std::string>& want,
              const base::Error* err) {
    auto listed = svc_->ListCommits(bg_, branch, opts);
    if (err != nullptr) {
      ASSERT_FALSE(listed.has_value()) << "listed " << SHAs(*listed).size();
      EXPECT_TRUE(base::Is(listed.error(), *err)) << listed.error().Message();
      return;
    }
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(SHAs(*listed), want);
  }

  // A commit of the current tree on `ref` with the given parents; its SHA.
  std::string CommitTree(const std::string& ref, const std::vector<std::string>& parents, const std::string& msg) {
    std::string ps;
    for (const auto& p : parents) ps += " -p " + p;
    const std::string sha =
        Trimmed("git commit-tree -m " + msg + ps + " $(git rev-parse " + parents.front() + "^{tree})");
    Git("git update-ref " + ref + " " + sha);
    return sha;
  }
};

// master: m1..m5. Branch F starts at m3 with f1, f2, an update merge of m5,
// f3. Branch G starts at m5 with g1 and a merge whose second parent is its
// start.
TEST_F(ListCommitsTest, ListCommitsOfABranchFollowGitsFirstParentLine) {
  std::map<std::string, std::string> c;
  auto write = [&](const std::string& ref, const std::string& name) {
    auto made = project_->WriteCommit(ref, {{name + ".txt", name}}, name);
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    c[name] = (*made)->SHA();
  };
  for (const char* m : {"m1", "m2", "m3"}) write("refs/heads/master", m);
  auto f = project_->CreateBranch(*GetBranch("master"), "F", "");
  ASSERT_TRUE(f.has_value()) << f.error().Message();
  const std::string fref = (*f)->LocalRefName();
  for (const char* m : {"m4", "m5"}) write("refs/heads/master", m);
  write(fref, "f1");
  write(fref, "f2");
  c["update"] = CommitTree(fref, {c["f2"], c["m5"]}, "UPDATE");
  write(fref, "f3");
  auto g = project_->CreateBranch(*GetBranch("master"), "G", "");
  ASSERT_TRUE(g.has_value());
  write((*g)->LocalRefName(), "g1");
  c["gmerge"] = CommitTree((*g)->LocalRefName(), {c["g1"], c["m5"]}, "merge");

  // git's first-parent line, cut at the branch's start.
  std::vector<std::string> line = testutil::Lines(Git("git rev-list --first-parent " + fref));
  ASSERT_EQ(line.size(), 8u);  // with the project's first commit
  ASSERT_EQ(line[4], c["m3"]);
  const std::vector<std::string> own(line.begin(), line.begin() + 5);
  auto names = [&](std::initializer_list<const char*> list) {
    std::vector<std::string> shas;
    for (const char* n : list) shas.push_back(c.at(n));
    return shas;
  };
  const std::string zeros(zub::kZeroSHA);

  struct Case {
    std::string name;
    std::string branch;
    ListCommitsOpts opts;
    std::vector<std::string> want;
    const base::Error* err;
  };
  const std::vector<Case> cases = {
      {"whole branch, start listed", "F", {}, own, nullptr},
      {"forty zeros are the head", "F", {.StartSHA = zeros, .EndSHA = zeros}, own, nullptr},
      {"limit 1", "F", {.Limit = 1}, names({"f3"}), nullptr},
      {"limit 3", "F", {.Limit = 3}, names({"f3", "update", "f2"}), nullptr},
      {"from a start", "F", {.StartSHA = c["f2"]}, names({"f2", "f1", "m3"}), nullptr},
      {"to an end", "F", {.EndSHA = c["f1"]}, names({"f3", "update", "f2", "f1"}), nullptr},
      // The merge's first parent is the end: the merge rule ends the list first.
      {"between two", "F", {.StartSHA = c["update"], .EndSHA = c["f2"]}, names({"update"}), nullptr},
      {"a merge of the end", "F", {.EndSHA = c["m5"]}, names({"f3", "update"}), nullptr},
      {"start off the line", "F", {.StartSHA = c["m4"]}, {}, &zub::ErrCommitNotFound},
      {"start off the line as end", "F", {.StartSHA = c["m4"], .TreatNotFoundAsEnd = true}, {}, nullptr},
      {"unknown start", "F", {.StartSHA = std::string(40, 'a'), .TreatNotFoundAsEnd = true}, {}, nullptr},
      {"end never met", "F", {.EndSHA = c["m4"]}, {}, &zub::ErrCommitNotFound},
      {"end never met as end", "F", {.EndSHA = c["m4"], .TreatNotFoundAsEnd = true}, own, nullptr},
      {"end never met within the limit", "F", {.EndSHA = c["m4"], .Limit = 2}, names({"f3", "update"}), nullptr},
      {"a file id alone is the branch", "F", {.FileID = "x"}, own, nullptr},
      {"master to its root", "master", {}, testutil::Lines(Git("git rev-list --first-parent master")), nullptr},
      {"merge of the start", (*g)->ID, {}, names({"gmerge"}), nullptr},
      {"merge of the start and end", (*g)->ID, {.EndSHA = c["g1"]}, names({"gmerge"}), nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Expect(GetBranch(k.branch == "F" ? (*f)->ID : k.branch), &k.opts, k.want, k.err);
  }
  Expect(GetBranch((*f)->ID), nullptr, own, nullptr);

  // The options are copied, never changed.
  ListCommitsOpts opts{.StartSHA = zeros};
  ASSERT_TRUE(svc_->ListCommits(bg_, GetBranch((*f)->ID), &opts).has_value());
  EXPECT_EQ(opts.StartSHA, zeros);

  auto [expired, cancel] = base::WithTimeout(bg_, std::chrono::nanoseconds(0));
  auto timed = svc_->ListCommits(expired, GetBranch((*f)->ID), nullptr);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(base::Is(timed.error(), zub::ErrExecutionTimeout)) << timed.error().Message();
}

// Document F in the project: page P with layers A and B (B uses style S),
// page Q with layer C.
class ListCommitsForObjectTest : public ListCommitsTest {
 protected:
  void SetUp() override {
    ListCommitsTest::SetUp();
    repo_.emplace(dir_, [this](const std::string& c) { return Git(c); });
    doc_ = Doc{"F", {{"P", {"A", "B"}}, {"Q", {"C"}}}, {"S"}, {{"S", {"B"}}}};
    repo_->AddDoc(doc_);
    c_["c0"] = repo_->Commit(R"({"type":"FILE_ADDED"})");
    repo_->Touch("F", "data/A", true);
    c_["c1"] = repo_->Commit("{}");
    repo_->Touch("F", "shared/layer-styles/S", true);
    c_["c2"] = repo_->Commit("{}");
    repo_->Put("F.varnel/data/Q/meta", R"({"id":"Q","name":"renamed"})");
    c_["c3"] = repo_->Commit("{}");
    doc_.pages[1].second.clear();  // C deleted
    repo_->WriteDoc(doc_);
    repo_->Remove("F.varnel/data/C");
    c_["c4"] = repo_->Commit("{}");
    for (const char* o : {"data/P", "data/Q", "data/A", "data/B", "shared/layer-styles/S"}) repo_->Touch("F", o, true);
    c_["up"] = repo_->Commit(R"({"type":"FILE_UPGRADED"})");
    repo_->Touch("F", "data/A", true);
    c_["c6"] = repo_->Commit("{}");
    auto branch = project_->CreateBranch(*GetBranch("master"), "feature", "");
    ASSERT_TRUE(branch.has_value()) << branch.error().Message();
    feature_ = (*branch)->ID;
    repo_->Remove("F.varnel/data/B/data");  // B's data entry alone goes
    c_["c7"] = repo_->Commit("{}");
    repo_->Touch("F", "data/A", true);
    c_["m1"] = repo_->Commit("{}");

    Git("git checkout -q " + feature_);
    repo_->Touch("F", "shared/layer-styles/S", true);
    c_["f1"] = repo_->Commit("{}");
    c_["update"] = Trimmed("git merge -q --no-ff -m UPDATE master && git rev-parse HEAD");
    repo_->Touch("F", "data/A", true);
    c_["f2"] = repo_->Commit("{}");
  }

  // git's first-parent changes of the object's data and of its dependencies'
  // from `tip`, newest first, less the commits named in `less`.
  std::vector<std::string> GitHistory(const std::string& tip, const std::vector<std::string>& paths,
                                      const std::vector<std::string>& less) {
    std::string spec;
    for (const auto& p : paths) spec += " F.varnel/" + p + "/data";
    std::vector<std::string> out;
    for (const std::string& sha : testutil::Lines(Git("git log --first-parent --format=%H " + tip + " --" + spec))) {
      if (std::find(less.begin(), less.end(), sha) == less.end()) out.push_back(sha);
    }
    return out;
  }
  std::vector<std::string> Named(std::initializer_list<const char*> list) {
    std::vector<std::string> shas;
    for (const char* n : list) shas.push_back(c_.at(n));
    return shas;
  }

  std::optional<DocRepo> repo_;
  Doc doc_;
  std::map<std::string, std::string> c_;
  std::string feature_;
};

TEST_F(ListCommitsForObjectTest, ListCommitsOfAnObjectMatchGitLog) {
  const std::string master_head = c_["m1"];
  const std::string feature_head = c_["f2"];
  // What git lists, with the upgrade and the deletion of B's data left out,
  // and a branch's list ending at its start.
  const auto a_master = GitHistory("master", {"data/A"}, {c_["up"]});
  ASSERT_EQ(a_master, Named({"m1", "c6", "c1", "c0"}));
  const auto b_master = GitHistory("master", {"data/B", "shared/layer-styles/S"}, {c_["up"], c_["c7"]});
  ASSERT_EQ(b_master, Named({"c2", "c0"}));
  auto a_feature = GitHistory(feature_head, {"data/A"}, {});
  a_feature.resize(3);
  ASSERT_EQ(a_feature, Named({"f2", "update", "c6"}));

  zub::objhistory::CachePtr cache = *zub::objhistory::NewCache({[](auto& c) { c.MemoryCache = true; }});
  // As the system's callers make it: the records are read from the files.
  testutil::TempDir cache_dir;
  zub::objhistory::CachePtr on_disk = *zub::objhistory::NewCache({zub::objhistory::Local(cache_dir.path().string())});
  for (const std::string& head : {master_head, feature_head}) {
    ASSERT_FALSE(zub::objhistory::BuildAllForSHA(bg_, project_->Repo(), cache, project_->ID(), head, nullptr));
    ASSERT_FALSE(zub::objhistory::BuildAllForSHA(bg_, project_->Repo(), on_disk, project_->ID(), head, nullptr));
  }
  struct Case {
    std::string name, branch, object;
    int64_t limit;
    std::string start;
    std::vector<std::string> want;
    std::vector<std::string> want_cached{};  // when it differs
  };
  const std::vector<Case> cases = {
      {"layer", "master", "A", 0, "", a_master},
      {"layer, limit 2", "master", "A", 2, "", Named({"m1", "c6"})},
      {"layer, limit 1", "master", "A", 1, "", Named({"m1"})},
      {"layer from a start", "master", "A", 0, c_["c4"], Named({"c1", "c0"})},
      {"dependency and deleted data", "master", "B", 0, "", b_master},
      {"deleted layer from before", "master", "C", 0, "", Named({"c0"})},
      // Only data counts when commits are compared; the cached history also
      // counts a change of the meta record.
      {"page meta only", "master", "Q", 0, "", Named({"c0"}), Named({"c3", "c0"})},
      {"on a branch", "feature", "A", 0, "", a_feature},
      {"on a branch, a dependency and a merged deletion", "feature", "B", 0, "", Named({"f1", "c6"})},
  };
  for (const Case& k : cases) {
    for (const zub::objhistory::CachePtr& used : {zub::objhistory::CachePtr(), cache, on_disk}) {
      const bool cached = used != nullptr;
      SCOPED_TRACE(k.name + (!cached ? "" : used == cache ? " (cached)" : " (cached on disk)"));
      ListCommitsOpts opts{.FileID = "F", .ObjectID = k.object, .StartSHA = k.start, .Limit = k.limit};
      opts.HistoryCache = used;
      Expect(GetBranch(k.branch == "feature" ? feature_ : k.branch), &opts,
             cached && !k.want_cached.empty() ? k.want_cached : k.want, nullptr);
    }
  }

  ListCommitsOpts missing{.FileID = "F", .ObjectID = "nope"};
  Expect(GetBranch("master"), &missing, {}, &zub::ErrCommitNotFound);
  missing.TreatNotFoundAsEnd = true;
  Expect(GetBranch("master"), &missing, {}, nullptr);

  auto [expired, cancel] = base::WithTimeout(bg_, std::chrono::nanoseconds(0));
  ListCommitsOpts a{.FileID = "F", .ObjectID = "A"};
  auto timed = svc_->ListCommits(expired, GetBranch("master"), &a);
  ASSERT_FALSE(timed.has_value());
  EXPECT_TRUE(base::Is(timed.error(), zub::ErrExecutionTimeout)) << timed.error().Message();
}

}  // namespace
}  // namespace zubapi::internal

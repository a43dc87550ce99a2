// The commit operations on two real revisions of one document committed in
// turn on a branch, with git as the oracle, and the request to the desktop
// application against a python stand-in of its service.
#include "desktop-api/commits/service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "desktop-api/apiutil/errors.h"
#include "foundation/desktop/app_not_installed.h"
#include "testutil/desktop_server.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit.h"
#include "zub/refs.h"
#include "zubapi/internal/fixture_test.h"

namespace desktopapi::commits {
namespace {

namespace fs = std::filesystem;
using zubapi::internal::Corpus;

const std::string kOld = "sketch/vault--Design-428c04a.sketch";
const std::string kNew = "sketch/vault--Design-d066aa6.sketch";

// Keeps the order of the listing, so comparing the result with git's lines checks order and number
// as well as the SHAs.
std::vector<std::string> SHAs(const std::vector<zub::json::jsonv1::Commit>& commits) {
  std::vector<std::string> shas;
  for (const auto& c : commits) shas.push_back(c.SHA);
  return shas;
}

// The whole message is compared, so an added prefix fails the check too. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void ExpectInvalid(const base::Error& err, const std::string& field, const std::string& text) {
  const apiutil::ValidationError* invalid = base::As<apiutil::ValidationError>(err);
  ASSERT_NE(invalid, nullptr) << err.Message();
  EXPECT_EQ(invalid->Field, field);
  EXPECT_EQ(err.Message(), text);
}

// master: the project's first commit, then the old revision ("add"). Branch
// b starts there: the new revision ("edit"), the old one ("back"), the new
// one ("again"), and a commit that changes no document ("note").
class CommitsServiceTest : public zubapi::internal::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    old_ = Read(Corpus(kOld));
    new_ = Read(Corpus(kNew));
    // A fatal failure in SetUp keeps the test body from running, so no test works with missing
    // documents.
    ASSERT_TRUE(old_ && new_);
    c_["add"] = CommitDocs("master", {old_}, "add")->SHA();
    // The branch is made after "add" and before any other commit, so "add" is where its line
    // leaves master. Tests address it by the ID kept in branch_; "b" is only its display name.
    auto made = project_->CreateBranch(*GetBranch("master"), "b", "");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    branch_ = (*made)->ID;
    c_["edit"] = CommitDocs(branch_, {new_}, "edit")->SHA();
    c_["back"] = CommitDocs(branch_, {old_}, "back")->SHA();
    c_["again"] = CommitDocs(branch_, {new_}, "again")->SHA();
    // Passes on the tree of "again" as it is, which gives a commit whose files all equal its
    // parent's.
    c_["note"] = Commit(branch_, GetCommit(c_["again"])->Tree(), "note")->SHA();
  }

  // With an empty `sha` the descriptor names a branch but no commit. List accepts that, while Get,
  // Changeset and Restore refuse it. If resolving fails, the failure is recorded and an empty
  // descriptor is returned, so that the caller is not left dereferencing an error.
  Descriptor Resolve(const std::string& branch_id, const std::string& sha = "") {
    auto d = svc_commits_->ResolveDescriptor(bg_, store_, project_->ID(),
                                             {.BranchID = branch_id, .SHA = sha, .SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value()) << d.error().Message();
    return d ? *d : Descriptor();
  }
  // Asks git for the ref at each call, so the value is current even after a test has moved the
  // branch behind the service's back.
  std::string Head(const std::string& branch_id) { return Trimmed("git rev-parse refs/heads/" + branch_id); }

  // git's first-parent line from `start`, up to the branch's start and to
  // `end`, both listed, at most `limit` (below 1: all).
  std::vector<std::string> GitLine(const std::string& start, const std::string& end, int64_t limit) {
    // The limit is tested before a SHA is added and the stops after it, which is why the end
    // commit itself is listed. With limit 1 the first SHA goes in, then the size equals 1 and the
    // loop ends. The stop at "add" is needed because git would go on to the project's first
    // commit, which a branch listing leaves out.
    std::vector<std::string> out;
    for (const std::string& sha : testutil::Lines(Git("git rev-list --first-parent " + start))) {
      if (limit > 0 && static_cast<int64_t>(out.size()) == limit) break;
      out.push_back(sha);
      if (sha == c_["add"] || sha == end) break;
    }
    return out;
  }

  std::shared_ptr<files::fileapi::File> old_, new_;
  // Reading with [] gives an empty string for a message not committed yet, and Resolve takes that
  // as no commit, so entries must be filled before they are used.
  std::map<std::string, std::string> c_;
  std::string branch_;
  // Built with the fixture, before SetUp runs. The short limit keeps the test of a silent desktop
  // quick. No ListingCacheBytes is given, so each List here walks the history.
  std::shared_ptr<Service> svc_commits_ = NewServiceWithOpts({.DesktopTimeout = std::chrono::seconds(1)});
};

// The expected lists come from git before the service is called, and each case differs from the
// first in one or two parameters only.
TEST_F(CommitsServiceTest, ListFollowsGitsFirstParentLine) {
  // Forty zeros have to act like an empty SHA: as a start they mean the branch head, as an end
  // they mean no stop.
  const std::string zeros(zub::kZeroSHA);
  const std::string head = Head(branch_);
  struct Case {
    std::string name;
    ListParams params;
    std::vector<std::string> want;
  };
  // The full line is note, again, back, edit, add. Limit 3 leaves note, again, back; starting at
  // "back" leaves back, edit, add; ending at "edit" leaves note, again, back, edit; and between
  // "again" and "edit" with limit 1 only again remains.
  const std::vector<Case> cases = {
      {"every commit", {.CommitsLimit = -1}, GitLine(head, "", -1)},
      {"limit 1", {.CommitsLimit = 1}, GitLine(head, "", 1)},
      {"limit 3", {.CommitsLimit = 3}, GitLine(head, "", 3)},
      {"forty zeros", {.StartSHA = zeros, .EndSHA = zeros, .CommitsLimit = -1}, GitLine(head, "", -1)},
      {"from a start", {.StartSHA = c_["back"], .CommitsLimit = -1}, GitLine(c_["back"], "", -1)},
      {"to an end", {.EndSHA = c_["edit"], .CommitsLimit = -1}, GitLine(head, c_["edit"], -1)},
      {"between two, limit 1",
       {.StartSHA = c_["again"], .EndSHA = c_["edit"], .CommitsLimit = 1},
       GitLine(c_["again"], c_["edit"], 1)},
      {"a file id alone narrows nothing", {.FileID = old_->ID(), .CommitsLimit = -1}, GitLine(head, "", -1)},
  };
  // Checks the oracle itself first: if git gave a short or empty line, the comparisons below would
  // prove little.
  ASSERT_EQ(cases[0].want.size(), 5u);
  ASSERT_EQ(cases[0].want.back(), c_["add"]);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto listed = svc_commits_->List(bg_, Resolve(branch_), k.params);
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    EXPECT_EQ(SHAs(listed->Commits), k.want);
    EXPECT_EQ(listed->Branch.ID, branch_);
    // The branch view reports the real head even when the listing starts lower down, as in the
    // case that starts at "back".
    EXPECT_EQ(listed->Branch.Head, head);
  }

  // The JSON is compared as text because parsing it would lose the order of the keys, "branch"
  // before "commits".
  auto encoded = base::json::EncodeRecord(*svc_commits_->List(bg_, Resolve(branch_), {.CommitsLimit = 1}));
  ASSERT_TRUE(encoded.has_value());
  EXPECT_TRUE(encoded->starts_with(R"({"branch":{"id":")" + branch_ + "\"")) << *encoded;
  EXPECT_NE(encoded->find(R"(,"commits":[{"sha":")" + head + "\""), std::string::npos) << *encoded;

  // An empty descriptor has no branch, and that is refused before the parameters matter.
  auto none = svc_commits_->List(bg_, Descriptor(), {});
  ASSERT_FALSE(none.has_value());
  ExpectInvalid(none.error(), "branch", "no branch provided");
}

// A service that keeps listings between calls gives the commit of a merge
// the name its source branch goes by at each call, as the walk does.
TEST_F(CommitsServiceTest, AKeptListingShowsABranchRenamedSince) {
  const std::shared_ptr<Service> keeping = NewServiceWithOpts({.ListingCacheBytes = size_t{1} << 20});
  // Only branch IDs are recorded in the commit, so the names in a listing have to be looked up,
  // and a kept listing must not freeze them.
  const zub::CommitMeta merge{.Type = std::string(zub::CommitTypeMerge), .SourceBranchID = branch_, .DestinationBranchID = "master"};
  const std::string merged = Commit("master", GetCommit(Head(branch_))->Tree(), "merge", &merge)->SHA();
  // Resolves and lists anew at each call, then describes the newest commit. It gives "not listed"
  // when the merge is not on top, so the comparison fails with a readable text instead of reading
  // past an empty list.
  auto listed_names = [&] {
    auto d = keeping->ResolveDescriptor(bg_, store_, project_->ID(), {.BranchID = "master", .SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value());
    auto listed = keeping->List(bg_, *d, {.CommitsLimit = -1});
    EXPECT_TRUE(listed.has_value()) << listed.error().Message();
    if (!listed || listed->Commits.empty() || listed->Commits[0].SHA != merged) return std::string("not listed");
    return listed->Commits[0].SourceBranchName + " into " + listed->Commits[0].DestinationBranchName;
  };
  EXPECT_EQ(listed_names(), "b into Master");
  // The same question again, now that the service has had the chance to keep the first listing;
  // the answer must not differ.
  EXPECT_EQ(listed_names(), "b into Master");
  auto meta = zub::NewBranchMeta(branch_, project_);
  ASSERT_TRUE(meta.has_value());
  (*meta)->Set(zub::kMetaName, "renamed");
  // An Error counts as true when it holds a failure, so ASSERT_FALSE demands success here and in
  // the other tests.
  ASSERT_FALSE((*meta)->Write());
  EXPECT_EQ(listed_names(), "renamed into Master");
}

// A service that keeps listings lists a branch that moved since as git does:
// grown on top of its kept line (the rest then taken as kept), moved down it,
// or onto another line.
TEST_F(CommitsServiceTest, AKeptLineListsAsGitAfterItsBranchMoves) {
  const std::shared_ptr<Service> keeping = NewServiceWithOpts({.ListingCacheBytes = size_t{1} << 20});
  const std::string ref = "refs/heads/" + branch_;
  // Makes a commit object with the tree of "note" and the given "-p" parents. No ref moves until
  // `move` is called, so commits can be stacked first, as "two on top" does.
  auto on = [&](const std::string& parents, const std::string& message) {
    return Trimmed("git commit-tree " + c_["note"] + "^{tree} " + parents + " -m " + message);
  };
  // Moves the ref with git itself, so the service is not told and has to notice the new head on
  // its next listing.
  auto move = [&](const std::string& sha) { Git("git update-ref " + ref + " " + sha); };
  struct Case {
    std::string name;
    std::function<void()> change;
  };
  // The cases run in order on one service, each starting from where the last left the branch. The
  // line has 5 commits at first, then 6, 8 and 9 as commits are put on top. The merge adds one
  // only, because its second parent is not followed. Moving down to "back" leaves 3, the side
  // commit on "edit" also gives 3, and the last one on "again" gives 5.
  const std::vector<Case> cases = {
      {"listed first", [] {}},
      {"one commit on top", [&] { move(on("-p " + Head(branch_), "top")); }},
      {"two on top", [&] { move(on("-p " + on("-p " + Head(branch_), "one"), "two")); }},
      {"a merge on top", [&] { move(on("-p " + Head(branch_) + " -p " + c_["edit"], "merge")); }},
      {"moved down its line", [&] { move(c_["back"]); }},
      {"onto another line", [&] { move(on("-p " + c_["edit"], "side")); }},
      {"back on top of the first line", [&] { move(on("-p " + c_["again"], "again")); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.change();
    // Resolved after the change, so the descriptor is made from the branch as it now stands.
    auto d = keeping->ResolveDescriptor(bg_, store_, project_->ID(), {.BranchID = branch_, .SkipNetworkOps = true});
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    // Both values mean no limit. The second round also asks again with the branch unmoved,
    // straight after the line was listed.
    for (int64_t limit : {int64_t{-1}, int64_t{0}}) {
      auto listed = keeping->List(bg_, *d, {.CommitsLimit = limit});
      ASSERT_TRUE(listed.has_value()) << listed.error().Message();
      EXPECT_EQ(SHAs(listed->Commits), GitLine(Head(branch_), "", -1));
    }
  }
}

// What a grown line takes from the kept listing is not read again: a commit
// of the kept rest gone from the store fails no listing.
TEST_F(CommitsServiceTest, AGrownLineTakesTheKeptRestUnread) {
  const std::shared_ptr<Service> keeping = NewServiceWithOpts({.ListingCacheBytes = size_t{1} << 20});
  auto list = [&] {
    auto d = keeping->ResolveDescriptor(bg_, store_, project_->ID(), {.BranchID = branch_, .SkipNetworkOps = true});
    EXPECT_TRUE(d.has_value());
    return keeping->List(bg_, *d, {.CommitsLimit = -1});
  };
  // This first listing is what fills the kept one; without it there would be no rest to take over.
  ASSERT_TRUE(list().has_value());
  const std::string top = Trimmed("git commit-tree " + c_["note"] + "^{tree} -p " + c_["note"] + " -m top");
  Git("git update-ref refs/heads/" + branch_ + " " + top);
  // Git's answer has to be taken before the object is removed, since git walks through "edit" and
  // would fail without it.
  const std::vector<std::string> line = GitLine(top, "", -1);
  // A loose object lies in a folder named by the first two digits of its SHA, in a file named by
  // the other 38.
  const fs::path object = fs::path(project_->RepoDir()) / ".git" / "objects" / c_["edit"].substr(0, 2) /
                          c_["edit"].substr(2);
  // remove gives false when there was no such file, so this also shows that the commit was stored
  // loose and is now really gone.
  ASSERT_TRUE(fs::remove(object)) << object;
  auto listed = list();
  ASSERT_TRUE(listed.has_value()) << listed.error().Message();
  // The line is top, note, again, back, edit, add. The missing commit is the fifth, and its entry
  // can come only from what was kept.
  EXPECT_EQ(SHAs(listed->Commits), line);
}

// A layer that refers to no symbol or shared style (only the newer revision
// has it), renamed on the branch and then put back: its list is git's log of
// the commits that added or changed its data, also with a limit.
TEST_F(CommitsServiceTest, ListOfALayerMatchesGitLogOfItsData) {
  const std::string prefix = old_->ID() + ".varnel/data/";
  const std::string head = c_["note"];
  std::string layer, data;
  // The slash that ends `prefix` makes ls-tree list the folder's entries and not the folder
  // itself.
  for (const std::string& entry : testutil::Lines(Git("git ls-tree --name-only " + head + " " + prefix))) {
    const std::string text = Git("git show " + head + ":" + entry + "/data");
    // A symbol master's own "symbolID" names itself; instances use others.
    if (text.find("\"symbolInstance\"") != std::string::npos || text.find("\"sharedStyleID\"") != std::string::npos ||
        text.starts_with("{\"_class\":\"page\"")) {
      continue;
    }
    // The entries are full paths, so cutting off the prefix leaves the layer's ID. The first plain
    // layer found is enough.
    layer = entry.substr(prefix.size());
    data = text;
    break;
  }
  ASSERT_FALSE(layer.empty()) << "no plain layer";
  const std::string data_path = prefix + layer + "/data";
  const size_t name_at = data.find("\"name\":\"");
  ASSERT_NE(name_at, std::string::npos);
  std::string renamed = data;
  // The text searched for, "name":" with its quotes, is 8 characters long, so the insertion lands
  // at the start of the layer's name and the JSON stays valid.
  renamed.insert(name_at + 8, "Renamed ");
  // Takes the tree at the branch's current head and replaces one file in it. Writing back the
  // original bytes therefore undoes the rename and touches nothing else.
  auto with_data = [&](const std::string& bytes) {
    auto builder = GetCommit(Head(branch_))->TreeBuilder();
    EXPECT_FALSE(builder->WriteBlob(data_path, bytes));
    auto tree = builder->Tree();
    EXPECT_TRUE(tree.has_value());
    return *tree;
  };
  c_["rename"] = Commit(branch_, with_data(renamed), "rename")->SHA();
  // Reuses the renamed tree, so this commit does not touch the layer and must be missing from its
  // list.
  c_["between"] = Commit(branch_, GetCommit(c_["rename"])->Tree(), "between")->SHA();
  c_["put back"] = Commit(branch_, with_data(data), "put back")->SHA();

  std::vector<std::string> want;
  // The filter keeps commits that add or modify the file and leaves out those that delete it. The
  // loop stops at "add" for the same reason as in GitLine.
  for (const std::string& sha :
       testutil::Lines(Git("git log --first-parent --diff-filter=AM --format=%H " + Head(branch_) + " -- " + data_path))) {
    want.push_back(sha);
    if (sha == c_["add"]) break;
  }
  // With fewer than three entries, the limit of 2 below would cut nothing off and so test nothing.
  ASSERT_GE(want.size(), 3u) << layer;
  EXPECT_EQ(want[0], c_["put back"]);
  EXPECT_EQ(want[1], c_["rename"]);
  EXPECT_EQ(std::count(want.begin(), want.end(), c_["note"]), 0);

  // The limit counts commits that match, not commits walked. With 2 the list is "put back" and
  // "rename"; stopping after two walked commits would reach only "put back" and "between" and list
  // just one.
  for (const int64_t limit : {-1, 0, 2}) {
    SCOPED_TRACE(limit);
    auto listed = svc_commits_->List(bg_, Resolve(branch_),
                                     {.FileID = old_->ID(), .LayerID = layer, .CommitsLimit = limit});
    ASSERT_TRUE(listed.has_value()) << listed.error().Message();
    std::vector<std::string> expected = want;
    if (limit > 0) expected.resize(limit);
    EXPECT_EQ(SHAs(listed->Commits), expected);
  }
}

TEST_F(CommitsServiceTest, GetAndTheCachedChangeset) {
  auto got = svc_commits_->Get(bg_, Resolve(branch_, c_["back"]));
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->SHA, c_["back"]);
  EXPECT_EQ(got->Title, "back");
  // A descriptor with a branch alone is refused; Get does not fall back to the branch head.
  auto none = svc_commits_->Get(bg_, Resolve(branch_));
  ASSERT_FALSE(none.has_value());
  ExpectInvalid(none.error(), "commit", "no commit provided");
  auto no_changeset = svc_commits_->Changeset(bg_, Resolve(branch_));
  ASSERT_FALSE(no_changeset.has_value());
  ExpectInvalid(no_changeset.error(), "commit", "no commit provided");

  // The entry is named by the commit's SHA alone, inside a folder for the project, so the test can
  // find it without asking the service.
  const fs::path entry =
      fs::path(store_->StorePath) / "DerivedData" / project_->ID() / "changesets-v16" / c_["edit"];
  auto first = svc_commits_->Changeset(bg_, Resolve(branch_, c_["edit"]));
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->Changeset.SHA, c_["edit"]);
  EXPECT_FALSE(first->Changeset.Changes.empty());
  ASSERT_TRUE(fs::exists(entry));
  // The file holds exactly the encoded response, with nothing added around it.
  EXPECT_EQ(testutil::ReadFileOrDie(entry), *base::json::EncodeRecord(*first));

  // Plants an answer that no computation would give. Getting it back shows that the second call
  // read the file, and that the SHA inside an entry is not compared with the one asked for.
  testutil::WriteFileOrDie(entry, R"({"changeset":{"id":"from-cache","sha":"changed","changes":[]}})");
  auto second = svc_commits_->Changeset(bg_, Resolve(branch_, c_["edit"]));
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_EQ(second->Changeset.ID, "from-cache");
  EXPECT_EQ(second->Changeset.SHA, "changed");
}

// The checks in their order; each refusal leaves the branch where it was.
TEST_F(CommitsServiceTest, RestoreRefusals) {
  // Kept so that the cases that pretend to be someone else can put the real user back.
  const std::string user = store_->User.ID;
  // An extra file inside the document's folder is enough to count as an uncommitted change.
  const fs::path stray = fs::path(dir_) / (old_->ID() + ".varnel") / "stray.json";
  zubapi::BranchPtr b = GetBranch(branch_);
  // Checked out first, so that the working folder that receives the stray file is this branch's.
  ASSERT_FALSE(b->Checkout(bg_));
  // `before` brings the cause about and `after` takes it away. The descriptor is made by a
  // function so that it is resolved after `before` has run.
  struct Case {
    std::string name;
    std::function<Descriptor()> descriptor;
    std::string message;
    std::function<void()> before, after;
    std::function<void(const base::Error&)> check;
  };
  // A do-nothing function is needed because calling an empty std::function throws.
  auto none = [] {};
  // The update case has to stay last: it has nothing to undo its commit, which remains on the
  // branch and is needed again by the checks after the loop.
  const std::vector<Case> cases = {
      {"no branch", [] { return Descriptor(); }, "m", none, none,
       [](const base::Error& e) { ExpectInvalid(e, "branch", "no branch provided"); }},
      {"no commit", [&] { return Resolve(branch_); }, "m", none, none,
       [](const base::Error& e) { ExpectInvalid(e, "sha", "no commit provided"); }},
      {"empty message", [&] { return Resolve(branch_, c_["edit"]); }, "", none, none,
       [](const base::Error& e) { ExpectInvalid(e, "message", "message cannot be empty"); }},
      {"another author's branch", [&] { return Resolve(branch_, c_["edit"]); }, "m",
       [&] { store_->User.ID = "someone-else"; }, [&] { store_->User.ID = user; },
       [](const base::Error& e) {
         // This message shows the branch by its name, "b", whereas the typed errors of the later
         // cases carry its ID.
         const auto* refused = base::As<apiutil::PermissionError>(e);
         ASSERT_NE(refused, nullptr) << e.Message();
         EXPECT_EQ(e.Message(), "sorry, you can't modify the \"b\" branch");
       }},
      {"archived branch", [&] { return Resolve(branch_, c_["edit"]); }, "m",
       [&] { SetMeta(branch_, zub::kMetaStatus, "archived"); }, [&] { SetMeta(branch_, zub::kMetaStatus, "wip"); },
       [](const base::Error& e) { ExpectInvalid(e, "branch", "Branch status is archived"); }},
      {"uncommitted changes", [&] { return Resolve(branch_, c_["edit"]); }, "m",
       [&] { testutil::WriteFileOrDie(stray, "{}"); }, [&] { fs::remove(stray); },
       [&](const base::Error& e) {
         const auto* changes = base::As<apiutil::UncommittedChangesError>(e);
         ASSERT_NE(changes, nullptr) << e.Message();
         EXPECT_EQ(changes->BranchID, branch_);
       }},
      {"an update after the commit", [&] { return Resolve(branch_, c_["edit"]); }, "m",
       [&] {
         zub::CommitMeta update;
         update.Type = zub::CommitTypeUpdate;
         Commit(branch_, GetCommit(c_["note"])->Tree(), "update", &update);
       },
       none,
       [&](const base::Error& e) {
         const auto* before = base::As<apiutil::RestoreCommitBeforeUpdateError>(e);
         ASSERT_NE(before, nullptr) << e.Message();
         EXPECT_EQ(before->BranchID, branch_);
         EXPECT_EQ(e.Message(), "Cannot restore before a branch update");
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    k.before();
    // Read after `before`, because the update case moves the head itself; only a move made by
    // Restore should fail the test.
    const std::string head = Head(branch_);
    auto restored = svc_commits_->Restore(bg_, k.descriptor(), k.message);
    // The cause is removed before anything is asserted, so it does not carry over into the next
    // case.
    k.after();
    ASSERT_FALSE(restored.has_value());
    k.check(restored.error());
    EXPECT_EQ(Head(branch_), head);
  }

  // Everything wrong at once (the update commit is there now): the refusals
  // come one by one as each cause is taken away.
  store_->User.ID = "someone-else";
  SetMeta(branch_, zub::kMetaStatus, "archived");
  testutil::WriteFileOrDie(stray, "{}");
  const std::string head = Head(branch_);
  // Gives an empty error if the restore goes through after all, so the type checks that follow
  // find nothing and fail.
  auto refused = [&](std::string_view message) {
    auto restored = svc_commits_->Restore(bg_, Resolve(branch_, c_["edit"]), message);
    EXPECT_FALSE(restored.has_value());
    return restored ? base::Error() : restored.error();
  };
  // The order to keep is message, author, archived status, uncommitted changes, earlier update.
  // Each step below removes only the cause just reported, so a check that moved would show up as
  // the wrong error.
  ExpectInvalid(refused(""), "message", "message cannot be empty");
  EXPECT_NE(base::As<apiutil::PermissionError>(refused("m")), nullptr);
  store_->User.ID = user;
  ExpectInvalid(refused("m"), "branch", "Branch status is archived");
  SetMeta(branch_, zub::kMetaStatus, "wip");
  EXPECT_NE(base::As<apiutil::UncommittedChangesError>(refused("m")), nullptr);
  fs::remove(stray);
  EXPECT_NE(base::As<apiutil::RestoreCommitBeforeUpdateError>(refused("m")), nullptr);
  EXPECT_EQ(Head(branch_), head);

  // On master the author check is skipped, the others still run.
  store_->User.ID = "someone-else";
  ASSERT_FALSE(GetBranch("master")->Checkout(bg_));
  const std::string master_head = Head("master");
  testutil::WriteFileOrDie(stray, "{}");
  // The user is still not the author, so reaching the uncommitted changes shows that the author
  // check did not run for master.
  auto changed = svc_commits_->Restore(bg_, Resolve("master", c_["add"]), "m");
  ASSERT_FALSE(changed.has_value());
  const auto* changes = base::As<apiutil::UncommittedChangesError>(changed.error());
  ASSERT_NE(changes, nullptr) << changed.error().Message();
  EXPECT_EQ(changes->BranchID, "master");
  EXPECT_EQ(Head("master"), master_head);
}

TEST_F(CommitsServiceTest, RestoreMakesANewCommitOfTheOldTree) {
  zubapi::BranchPtr b = GetBranch(branch_);
  ASSERT_FALSE(b->Checkout(bg_));
  // Kept to show later that the restore was put on top of the old head and did not rewind the
  // branch.
  const std::string old_head = Head(branch_);
  // Editing copies lie under the document's ID and then the branch's, so removing the branch's
  // folder leaves those of other branches alone.
  const fs::path copy = fs::path(store_->StorePath) / "Documents/com.bohemiancoding.sketch3/Edits" / old_->ID() /
                        branch_ / "Design.sketch";
  testutil::WriteFileOrDie(copy, "copy");

  // A subject, a blank line and a body, to show that the message is stored whole and not only its
  // first line.
  const std::string message = "Back to the first edit\n\nas it was";
  auto restored = svc_commits_->Restore(bg_, Resolve(branch_, c_["edit"]), message);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  const std::string made = restored->SHA;
  EXPECT_EQ(Head(branch_), made);
  EXPECT_EQ(restored->Type, "RESTORE");
  EXPECT_EQ(restored->SourceBranchID, branch_);
  // The trees differ only in commit.json, which records the restore.
  EXPECT_EQ(Trimmed("git diff --name-only " + c_["edit"] + " " + made), "commit.json");
  // ls-tree prints the hash of the folder's tree, so equal lines mean the same content all the way
  // down.
  EXPECT_EQ(Trimmed("git ls-tree " + made + " " + old_->ID() + ".varnel"),
            Trimmed("git ls-tree " + c_["edit"] + " " + old_->ID() + ".varnel"));
  // The output is the commit followed by its parents, so this demands exactly one parent, the old
  // head.
  EXPECT_EQ(Trimmed("git rev-list --parents -n 1 " + made), made + " " + old_head);
  EXPECT_EQ(Trimmed("git show " + made + ":commit.json | /usr/bin/python3 -c "
                    "\"import json,sys; d=json.load(sys.stdin); print(d['type'], d['sourceBranchId'], d['sourceSha'])\""),
            "RESTORE " + branch_ + " " + c_["edit"]);
  // git log ends its output with a line break, hence the one added to the message.
  EXPECT_EQ(Git("git log -1 --format=%B " + made), message + "\n");
  // The working folder holds the restored files; the branch's editing
  // copies are gone.
  EXPECT_EQ(Trimmed("git rev-parse --abbrev-ref HEAD"), branch_);
  // An empty status means that index and files both match the new head; the diff after it checks
  // the files against the new commit by its SHA.
  EXPECT_EQ(Trimmed("git status --porcelain"), "");
  EXPECT_EQ(Trimmed("git diff --name-only " + made), "");
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  // Since fsck's errors are sent to the same output, "ok" alone means that it succeeded and
  // reported nothing.
  EXPECT_EQ(testutil::MustRun("git fsck --no-dangling 2>&1 && echo ok", dir_), "ok\n");

  // On master, by someone who is not its author.
  store_->User.ID = "someone-else";
  const std::string master_head = Head("master");
  // "add" is already master's head here, yet a new commit is made on top of it.
  auto on_master = svc_commits_->Restore(bg_, Resolve("master", c_["add"]), "again the add");
  ASSERT_TRUE(on_master.has_value()) << on_master.error().Message();
  EXPECT_EQ(Trimmed("git rev-list --parents -n 1 " + on_master->SHA), on_master->SHA + " " + master_head);
}

// The descriptor's project and branch with the caller's values reach the
// desktop application, whose place comes from its server-information file.
class NotifyDesktopTest : public CommitsServiceTest {
 protected:
  // HOME is changed only after the base fixture is ready, and its old value is kept because the
  // environment is shared with the tests that run later in this process.
  void SetUp() override {
    CommitsServiceTest::SetUp();
    const char* home = std::getenv("HOME");
    old_home_ = home ? home : "";
    ::setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override { ::setenv("HOME", old_home_.c_str(), 1); }
  // The port is written as a bare JSON number. This must run before a request, and writing the
  // file again redirects the requests that follow.
  void Announce(const testutil::DesktopServer& server) {
    ASSERT_FALSE(server.Port().empty()) << "the stand-in did not start";
    testutil::WriteFileOrDie(home_ / "Library/Application Support/Varnel/serverInfo.json",
                             R"({"port":)" + server.Port() + "}");
  }
  // Waits, generously, until no connection to the stand-in is left.
  int ConnectionsLeft(const testutil::DesktopServer& server) {
    int open = server.OpenConnections();
    // At most 200 waits of 50 ms, so about 10 seconds. The last count is returned rather than
    // asserted, so the caller's failure shows how many stayed open.
    for (int i = 0; i < 200 && open != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      open = server.OpenConnections();
    }
    return open;
  }

  testutil::TempDir home_;
  std::string old_home_;
};

TEST_F(NotifyDesktopTest, TheRequestReachesTheDesktopApplication) {
  testutil::DesktopServer server;
  Announce(server);
  // The fixture's one-second limit is for the test of a desktop that never
  // answers; a loaded machine under the thread sanitizer can take longer
  // than that to connect and answer.
  svc_commits_ = NewServiceWithOpts({.DesktopTimeout = std::chrono::seconds(30)});
  const Descriptor d = Resolve(branch_);
  ASSERT_FALSE(svc_commits_->NotifyDesktop(bg_, d, "F1", "P1", "L1", "Title", "Words", true, true));
  EXPECT_EQ(server.Commit(1), R"({"advanced": true, "branchId": ")" + branch_ +
                                  R"(", "description": "Words", "fileId": "F1", "layerId": "L1", "pageId": "P1", )"
                                  R"("perform_commit": true, "projectId": ")" + project_->ID() +
                                  R"(", "size": )" + std::to_string(4 + 38 + 38 + 4 + 4 + 2 + 7 + 7 + 2) +
                                  R"(, "title": "Title", "traced": false})");
  // Page, layer, title and description may all be empty; only the file ID and the branch are
  // required.
  ASSERT_FALSE(svc_commits_->NotifyDesktop(bg_, d, "F2", "", "", "", "", false, false));
  EXPECT_NE(server.Commit(2).find(R"("fileId": "F2", "layerId": "", "pageId": "")"), std::string::npos);
  EXPECT_EQ(ConnectionsLeft(server), 0);

  // Checked before any connection is made.
  base::Error empty = svc_commits_->NotifyDesktop(bg_, d, "", "P1", "L1", "t", "d", false, false);
  ExpectInvalid(empty, "fileID", "fileID cannot be empty");
  ExpectInvalid(svc_commits_->NotifyDesktop(bg_, Descriptor(), "F1", "", "", "", "", false, false), "branch",
                "no branch provided");
  EXPECT_EQ(server.Calls(), 2);
  EXPECT_EQ(server.OpenConnections(), 0);
}

TEST_F(NotifyDesktopTest, ADesktopThatNeverAnswersFailsAfterTheLimit) {
  testutil::DesktopServer server(/*silent=*/true);
  Announce(server);
  const auto started = base::Clock::now();
  base::Error err = svc_commits_->NotifyDesktop(bg_, Resolve(branch_), "F1", "", "", "t", "", false, false);
  ASSERT_TRUE(err);
  // Only the lower bound is checked, against the fixture's limit of one second, so a slow machine
  // does not fail the test.
  EXPECT_GE(base::Clock::now() - started, std::chrono::seconds(1));
  EXPECT_TRUE(err.Message().starts_with("could not send the commit message: rpc error: code = ")) << err.Message();
  // The request did arrive, so the time went into waiting for an answer and not into connecting,
  // and it was sent just once.
  EXPECT_EQ(server.Calls(), 1);
  EXPECT_EQ(ConnectionsLeft(server), 0);

  // Nothing listening: refused at once, and nothing left open either.
  testutil::WriteFileOrDie(home_ / "Library/Application Support/Varnel/serverInfo.json",
                           R"({"port":)" + std::to_string(testutil::FreePort()) + "}");
  // The same service as before, so the new port counts only because the server information is read
  // again for this call.
  err = svc_commits_->NotifyDesktop(bg_, Resolve(branch_), "F1", "", "", "t", "", false, false);
  ASSERT_TRUE(err);
  // The failure names the program that is missing, with its own type.
  EXPECT_EQ(err.Message(), "could not send the commit message: the desktop application is not running");
  // The type is found although the message has been given a prefix, so callers can test for it
  // without comparing text.
  const auto* missing = base::As<foundation::desktop::AppNotRunningError>(err);
  ASSERT_NE(missing, nullptr);
  EXPECT_EQ(missing->Name, "the desktop application");
}

}  // namespace
}  // namespace desktopapi::commits

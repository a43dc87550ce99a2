// Cleanup of stores built with git: branch ages through commit dates, authors
// through branch metadata, libraries through project.json, remote-tracking
// branches standing for what the remote holds.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "base/uuid.h"
#include "desktop-api/projects/service.h"
#include "foundation/logger/error_lines_test.h"
#include "store/store.h"
#include "store/tolven/internal/served_project_test.h"
#include "testutil/testutil.h"
#include "zub/branch.h"
#include "zub/branch_draft.h"
#include "zub/branch_meta.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::projects {
namespace {

namespace fs = std::filesystem;
using Result = std::map<std::string, CleanupResponse>;

// Exported, so the settings reach every command of a chain or pipeline. The machine's own git
// configuration stays out, and the fixed identity lets commits work without one.
constexpr const char* kGitEnv =
    "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com "
    "GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; ";

// A date `days` ago in git's raw form.
std::string DaysAgo(int days) {
  // DaysAgo(31) takes 744 hours off the clock and gives the seconds since the epoch followed by
  // the zone, as in "1700000000 +0000".
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(24 * days);
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count()) + " +0000";
}

// The defaults describe a branch that the cleanup keeps: the user's own, unfinished, a day old and
// held by the remote. Rows name only what differs, in the order of the fields.
struct BranchSpec {
  std::string id;
  int age_days = 1;
  std::string status = "wip";
  std::string author = "u1";
  // Goes into the metadata only; the commit itself starts from master whatever stands here.
  std::string parent = "master";
  bool pushed = true;
  bool drafted = false;  // its draft holds saved work: master's tree
};

// Each test gets its own temporary store and builds projects in it with plain git, so that the
// state before a cleanup does not depend on the service under test. Assertions inside the void
// helpers end the helper, not the test.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = zub::NewStoreWithRemoteURL((tmp_ / "store").string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    // The same id as BranchSpec's default author, which makes "u1" branches the user's own and
    // "u2" branches foreign.
    store_->User = store::User{"u1", "Una", "una@example.com", ""};
  }
  void TearDown() override { errors_->Remove(); }

  fs::path Dir(const std::string& project) { return *store_->RepoDir(project); }
  // `env` lands right before the command, so an assignment in it covers only the first command of
  // a chain; it has to end with a space.
  std::string Git(const std::string& project, const std::string& command, const std::string& env = "") {
    // Never elsewhere when the folder has gone.
    return testutil::MustRun("cd '" + Dir(project).string() + "' && " + kGitEnv + env + command);
  }
  std::string Trimmed(const std::string& project, const std::string& command, const std::string& env = "") {
    // A hash or ref name can then go into the next command or a comparison: "abc\n" becomes "abc".
    std::string out = Git(project, command, env);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // A project whose master the remote holds; partial ones carry the marker.
  // `first` fixes the id's first digit, and with it the project's place in
  // lexical order.
  std::string NewProject(bool partial, char first = 0) {
    std::string id = base::NewUUID();
    // The default is the null character, not the digit '0', so '0' can be asked for too.
    if (first != 0) id[0] = first;
    auto project = store_->CreateProject(id);
    EXPECT_TRUE(project.has_value()) << project.error().Message();
    // Without this ref master would count as work that exists only here, and the cleanup would
    // keep every project made by this helper.
    Git(id, "git update-ref refs/remotes/varnel/master master");
    if (partial) testutil::WriteFileOrDie(Dir(id) / ".varnel/partial_repo", "");
    return id;
  }
  // A commit on master that takes a library from each of `libraries`, held
  // by the remote.
  void UseLibraries(const std::string& project, const std::vector<std::string>& libraries) {
    std::string json = R"({"libraries":{)";
    for (size_t i = 0; i < libraries.size(); ++i) {
      // One new id serves as both key and fileId, so entries never collide. A single library L
      // gives {"libraries":{"F":{"fileId":"F","projectId":"L"}}}.
      const std::string file = base::NewUUID();
      json += (i ? "," : "") + std::string("\"") + file + R"(":{"fileId":")" + file + R"(","projectId":")" +
              libraries[i] + "\"}";
    }
    json += "}}";
    testutil::WriteFileOrDie(Dir(project) / "project.json", json);
    // Commits to whatever is checked out, so call this while the project is still on master.
    // Moving the remote-tracking ref along keeps master pushed.
    Git(project, "git add project.json && git commit -qm libraries && git update-ref refs/remotes/varnel/master master");
  }
  // A branch off master with one commit of its own (holding a file folder),
  // dated `age_days` ago, and its metadata written by its author.
  void AddBranch(const std::string& project, const BranchSpec& b) {
    const std::string file = base::NewUUID();
    // Only the committer date is set back; the author date stays at the present, so an age taken
    // from that one would make no branch old.
    const std::string date = "GIT_COMMITTER_DATE='" + DaysAgo(b.age_days) + "' ";
    // A separate index builds the tree, master's files plus one document, without touching the
    // real index or the working folder, so the project stays free of changes. Only write-tree
    // prints, which makes the output the tree's id.
    const std::string tree =
        Trimmed(project, "export GIT_INDEX_FILE=.git/branch-index && git read-tree master && "
                         "blob=$(echo x | git hash-object -w --stdin) && git update-index --add --cacheinfo 100644,$blob," +
                             file + ".varnel/document.json && git write-tree && rm .git/branch-index");
    const std::string sha = Trimmed(project, "git commit-tree -p master -m " + b.id + " " + tree, date);
    // EditingCopy looks the file up here, so a branch has to be added before its copy is made.
    files_[project + "/" + b.id] = file;
    auto opened = store_->GetProjectWithContext(base::Context::Background(), project);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    const store::User user = store_->User;
    // The metadata is written in the name of the store's user, so the author stands in for that
    // user during the call. The user is put back before the assertion, which could leave the
    // function early.
    store_->User.ID = b.author;
    auto made = (*opened)->CreateBranchWithMeta(sha, b.id, {{"name", b.id}, {"status", b.status}, {"parent", b.parent}});
    store_->User = user;
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    if (b.pushed) Git(project, "git update-ref refs/remotes/varnel/" + b.id + " " + sha);
    // The branch's head has a document that master lacks, so a draft with master's tree differs
    // from the head and counts as saved work not yet committed.
    if (b.drafted) {
      auto branch = (*opened)->GetBranchWithContext(bg_, b.id);
      ASSERT_TRUE(branch.has_value()) << branch.error().Message();
      auto draft = zub::CreateBranchDraft(bg_, *branch);
      ASSERT_TRUE(draft.has_value()) << draft.error().Message();
      auto master = (*opened)->Repo()->GetCommit(Trimmed(project, "git rev-parse master"));
      ASSERT_TRUE(master.has_value()) << master.error().Message();
      ASSERT_FALSE((*draft)->SaveTree(bg_, (*master)->Tree()));
    }
  }
  // An editing copy of the branch's file.
  fs::path EditingCopy(const std::string& project, const std::string& branch, const std::string& file = "") {
    const fs::path copy = fs::path(store_->StorePath) / "Documents/com.bohemiancoding.sketch3/Edits" /
                          (file.empty() ? files_[project + "/" + branch] : file) / branch / "doc.sketch";
    testutil::WriteFileOrDie(copy, "x");
    return copy;
  }
  // Equal snapshots prove that no ref appeared, went or moved and that the same branch is checked
  // out. HEAD must be on a branch for this.
  std::string Refs(const std::string& project) {
    return Git(project, "git for-each-ref --format='%(refname) %(objectname)' && git symbolic-ref HEAD");
  }
  std::string LocalBranches(const std::string& project) {
    return Git(project, "git for-each-ref --format='%(refname:short)' refs/heads | sort | tr '\\n' ' '");
  }
  // Every file of the working folder with its digest.
  std::string WorkingFolder(const std::string& project) {
    // Skips .git, so only files on disk count, ignored and untracked ones included; sorting makes
    // two listings comparable.
    return Git(project, "find . -path ./.git -prune -o -type f -print0 | sort -z | xargs -0 sha1sum");
  }
  // Sorts its own copy and ends each id with a space, the form LocalBranches prints: {"b", "a"}
  // gives "a b ". Tests thereby do not depend on the order of BranchesRemoved.
  static std::string Sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::string& id : ids) out += id + " ";
    return out;
  }
  std::string Sorted(std::initializer_list<std::string> ids) { return Sorted(std::vector<std::string>(ids)); }

  Result Run(const CleanupOpts& opts = {}) {
    auto result = svc_->Cleanup(bg_, svc_->ResolveDescriptorNoProject(store_), opts);
    EXPECT_TRUE(result.has_value()) << result.error().Message();
    // A failed cleanup also gives an empty map, but the expectation above has failed the test by
    // then.
    return result ? *result : Result{};
  }

  const base::Context bg_ = base::Context::Background();
  testutil::TempDir tmp_;
  std::shared_ptr<zub::Store> store_;
  std::shared_ptr<Service> svc_ = NewServiceWithOpts();
  std::map<std::string, std::string> files_;  // project/branch to the file of its head
  // Gathers the error log lines, so a test can demand silence or look for a message.
  std::shared_ptr<foundation::logger::testing::ErrorLines> errors_ = foundation::logger::testing::ErrorLines::Install();
};

// All projects share one store and one run, because whether a project is needed depends on the
// libraries of the others. Snapshots are taken before the run and compared after it.
TEST_F(CleanupTest, RemovesWhatNobodyNeedsAndLosesNoWork) {
  // Branches of a partial repository, one row each: whether it stays.
  const struct {
    // The default limit is 30 days, so 29 and 31 lie on either side of it. Age removes only merged
    // or archived branches of the user: own-wip-31 stays. Foreign ones go at one day old unless a
    // kept branch descends from them, the remote lacks them or a draft holds work.
    BranchSpec branch;
    bool stays;
  } kBranches[] = {
      {{.id = "own-merged-29", .age_days = 29, .status = "merged", .parent = "foreign-mid"}, true},
      {{.id = "own-merged-31", .age_days = 31, .status = "merged"}, false},
      {{.id = "own-archived-31", .age_days = 31, .status = "archived"}, false},
      {{.id = "own-wip-31", .age_days = 31}, true},
      {{.id = "foreign-new", .author = "u2"}, false},
      {{.id = "foreign-top", .author = "u2"}, true},  // grandparent of own-merged-29
      {{.id = "foreign-mid", .author = "u2", .parent = "foreign-top"}, true},
      {{.id = "foreign-unpushed", .author = "u2", .pushed = false}, true},
      {{.id = "foreign-current", .author = "u2"}, false},
      {{.id = "foreign-drafted", .author = "u2", .drafted = true}, true},
  };
  const std::string main = NewProject(true, '5');
  std::vector<std::string> removed;
  std::map<std::string, fs::path> copies;
  for (const auto& row : kBranches) {
    AddBranch(main, row.branch);
    copies[row.branch.id] = EditingCopy(main, row.branch.id);
    if (!row.stays) removed.push_back(row.branch.id);
  }

  // Libraries: main -> l1 -> l2 -> l3, and the unused x -> l2.
  const std::string l3 = NewProject(true);
  const std::string l2 = NewProject(true);
  UseLibraries(l2, {l3});
  const std::string l1 = NewProject(true);
  UseLibraries(l1, {l2});
  // The branches above were made before this commit, so only master names l1. The checkout that
  // follows has to wait until this commit is on master.
  UseLibraries(main, {l1});
  Git(main, "git checkout -q foreign-current");
  const std::string x = NewProject(true);
  // x goes, yet l2 has to stay, since main still reaches it through l1.
  UseLibraries(x, {l2});
  const fs::path x_derived = fs::path(store_->StorePath) / "DerivedData" / x / "previews/ab/cd/p.png";
  testutil::WriteFileOrDie(x_derived, "x");
  AddBranch(x, {.id = "x-own", .age_days = 40, .status = "merged"});
  const fs::path x_copy = EditingCopy(x, "x-own");

  // A full repository on a foreign branch: nothing changes.
  const std::string full = NewProject(false);
  AddBranch(full, {.id = "full-foreign", .age_days = 90, .author = "u2", .pushed = false});
  // Merged, pushed and far past the limit: in a partial repository this branch would go.
  AddBranch(full, {.id = "full-old", .age_days = 90, .status = "merged"});
  Git(full, "git checkout -q full-foreign");
  const std::string full_refs = Refs(full);

  // Work only here: a file changed on disk on a removable branch, a master
  // the remote does not hold.
  const std::string dirty = NewProject(true);
  AddBranch(dirty, {.id = "dirty-foreign", .author = "u2"});
  // Pushed and foreign, the branch would go but for this change, and the unused project with it.
  Git(dirty, "git checkout -q dirty-foreign && echo changed >> .gitignore");
  const std::string dirty_refs = Refs(dirty);
  const std::string dirty_folder = WorkingFolder(dirty);
  // Checked out on a foreign branch that a kept branch starts from.
  const std::string parented = NewProject(true);
  AddBranch(parented, {.id = "parent-foreign", .author = "u2"});
  AddBranch(parented, {.id = "child-own", .parent = "parent-foreign"});
  // child-own is kept and keeps its parent, so there is no reason to switch to master; the
  // snapshot of HEAD shows that.
  Git(parented, "git checkout -q parent-foreign");
  const std::string parented_refs = Refs(parented);
  const std::string unpushed = NewProject(true);
  // The remote-tracking ref stays one commit behind, and that commit alone keeps this otherwise
  // unused project.
  Git(unpushed, "echo more > notes.txt && git add notes.txt && git commit -qm notes");
  // Saved work in the draft of a branch that is not checked out.
  const std::string drafted = NewProject(true);
  // The working folder shows no change here; the work is found only by looking into the drafts.
  AddBranch(drafted, {.id = "drafted-foreign", .author = "u2", .drafted = true});
  const std::string drafted_refs = Refs(drafted);

  // The name is no project id, so the folder is passed over without an error line, unlike the junk
  // folder under a UUID in a later test.
  const fs::path stray = fs::path(store_->StorePath) / "repos/not-a-project";
  testutil::WriteFileOrDie(stray / "x", "x");

  const Result result = Run();

  ASSERT_EQ(result.size(), 2u) << "the partial project that lost branches and the removed one";
  ASSERT_TRUE(result.contains(main));
  EXPECT_FALSE(result.at(main).Removed);
  EXPECT_EQ(Sorted(result.at(main).BranchesRemoved), Sorted(removed));
  EXPECT_EQ(LocalBranches(main),
            Sorted({"foreign-drafted", "foreign-mid", "foreign-top", "foreign-unpushed", "master", "own-merged-29",
                    "own-wip-31"}));
  // The branch that was checked out is gone, so the cleanup had to move HEAD to master first.
  EXPECT_EQ(Trimmed(main, "git symbolic-ref HEAD"), "refs/heads/master");
  for (const auto& row : kBranches) EXPECT_EQ(fs::exists(copies[row.branch.id]), row.stays) << row.branch.id;

  ASSERT_TRUE(result.contains(x));
  EXPECT_TRUE(result.at(x).Removed);
  // A project that goes as a whole does not list its branches, though x-own was old enough to be
  // removed by itself.
  EXPECT_TRUE(result.at(x).BranchesRemoved.empty());
  EXPECT_FALSE(fs::exists(Dir(x)));
  EXPECT_FALSE(fs::exists(x_derived));
  EXPECT_FALSE(fs::exists(x_copy));

  for (const std::string& kept : {l1, l2, l3, full, dirty, parented, unpushed, drafted}) {
    EXPECT_TRUE(fs::exists(Dir(kept))) << kept;
  }
  EXPECT_EQ(Refs(drafted), drafted_refs);
  EXPECT_EQ(Refs(full), full_refs);
  EXPECT_EQ(Refs(dirty), dirty_refs);
  EXPECT_EQ(Refs(parented), parented_refs);
  EXPECT_EQ(WorkingFolder(dirty), dirty_folder);
  EXPECT_TRUE(fs::exists(stray / "x"));
  // Without a garbage collection the store ends on this backend; the collecting run below ends on
  // the built-in engine.
  EXPECT_EQ(store_->GitImpl, store::ImplG2G);
  EXPECT_EQ(errors_->Text(), "");
}

TEST_F(CleanupTest, KeepBranchesListsWithoutDeletingOrCheckingOut) {
  const std::string main = NewProject(true);
  AddBranch(main, {.id = "foreign", .author = "u2"});
  AddBranch(main, {.id = "current", .author = "u2"});
  // The user's own unfinished branch keeps the project itself from being removed.
  AddBranch(main, {.id = "own"});
  Git(main, "git checkout -q current");
  const std::string refs = Refs(main);
  const std::string folder = WorkingFolder(main);
  const std::string unused = NewProject(true);

  const Result result = Run({.KeepBranches = true});
  ASSERT_EQ(result.size(), 2u);
  EXPECT_FALSE(result.at(main).Removed);
  EXPECT_EQ(Sorted(result.at(main).BranchesRemoved), Sorted({"current", "foreign"}));
  EXPECT_EQ(Refs(main), refs);
  EXPECT_EQ(WorkingFolder(main), folder);
  EXPECT_TRUE(result.at(unused).Removed) << "unused partial repositories still go";
}

// A command killed in its switch to master left the index and working folder
// on master under the branch's HEAD, and its note: the cleanup finishes the
// switch before it looks at the project.
TEST_F(CleanupTest, FinishesASwitchThatAKilledCommandLeft) {
  const std::string project = NewProject(false);
  AddBranch(project, {.id = "own"});
  // Moves the index and the files to master while HEAD stays on own, then writes the note: the
  // target branch and two empty lines.
  Git(project, "git checkout -q own && git read-tree -u --reset master && "
               "printf 'master\\n\\n\\n' > .git/varnel-checkout-pending");
  // Makes sure the half-done switch does look like uncommitted changes; otherwise the empty status
  // after the run would prove nothing.
  ASSERT_NE(Git(project, "git status --porcelain"), "");

  Run();
  // The switch is carried through to master, not rolled back to own.
  EXPECT_EQ(Trimmed(project, "git symbolic-ref HEAD"), "refs/heads/master");
  EXPECT_EQ(Git(project, "git status --porcelain"), "");
  EXPECT_FALSE(fs::exists(Dir(project) / ".git/varnel-checkout-pending"));
  EXPECT_EQ(errors_->Text(), "");
}

TEST_F(CleanupTest, AProjectThatCannotBeOpenedBlocksProjectRemovals) {
  const std::string main = NewProject(true);
  AddBranch(main, {.id = "foreign", .author = "u2"});
  const std::string unused = NewProject(true);
  // The folder's name is a valid project id, so it is taken for a project, and what libraries it
  // uses cannot be known. No project can then be called unused, while branches can still go.
  testutil::WriteFileOrDie(fs::path(store_->StorePath) / "repos" / base::NewUUID() / "junk", "not a repository");

  const Result result = Run();
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result.at(main).BranchesRemoved, std::vector<std::string>{"foreign"});
  EXPECT_TRUE(fs::exists(Dir(unused)));
  EXPECT_NE(errors_->Text().find("could not open project "), std::string::npos) << errors_->Text();

  // Without a repos folder there is nothing to do.
  fs::remove_all(fs::path(store_->StorePath) / "repos");
  // The missing folder is logged, yet the call succeeds with an empty result.
  EXPECT_TRUE(Run().empty());
  EXPECT_NE(errors_->Text().find("could not walk "), std::string::npos) << errors_->Text();
}

TEST_F(CleanupTest, GarbageCollectionLeavesSoundRepositoriesOnTheBuiltInEngine) {
  const std::string partial = NewProject(true);
  AddBranch(partial, {.id = "own"});
  const std::string full = NewProject(false);
  AddBranch(full, {.id = "foreign", .author = "u2"});
  for (const std::string& p : {partial, full}) {
    // A loose blob that no ref reaches, so that the count of loose objects is above zero before
    // the run and its drop to zero means something.
    Git(p, "echo loose | git hash-object -w --stdin >/dev/null");
    ASSERT_EQ(Git(p, "git count-objects -v").find("count: 0\n"), std::string::npos) << p;
  }
  // Lists only what refs reach, so the loose blob is not in it and the list must be the same after
  // the collection.
  const std::string objects = Git(full, "git rev-list --all --objects | sort");

  // Collecting garbage alone puts no project in the result, which names only those that lost
  // something.
  EXPECT_TRUE(Run({.GarbageCollect = true}).empty());
  EXPECT_EQ(store_->GitImpl, store::ImplBuiltinEngine);
  for (const std::string& p : {partial, full}) {
    SCOPED_TRACE(p);
    Git(p, "git fsck --full --strict");
    EXPECT_NE(Git(p, "git count-objects -v").find("count: 0\n"), std::string::npos) << Git(p, "git count-objects -v");
  }
  EXPECT_EQ(Git(full, "git rev-list --all --objects | sort"), objects);
}

// A partial repository as a shallow single-branch clone from the remote
// leaves it.
TEST_F(CleanupTest, AFetchedPartialRepositoryGoesWhenUnused) {
  store::tolven::testing::Remote remote;
  auto made = zub::NewStoreWithRemoteURL((tmp_ / "served").string(), remote.RemoteURL());
  ASSERT_TRUE(made.has_value());
  std::shared_ptr<zub::Store> served = *made;
  served->User = store::User{"u1", "Una", "una@example.com", store::tolven::testing::kToken};
  // Clone works only on the built-in engine.
  served->GitImpl = std::string(store::ImplBuiltinEngine);
  const Descriptor none = svc_->ResolveDescriptorNoProject(served);
  auto cloned = svc_->Clone(bg_, none, store::tolven::testing::kProjectID,
                            {.TimeoutDuration = std::chrono::seconds(300), .Depth = 1, .BranchID = "master"});
  ASSERT_TRUE(cloned.has_value()) << cloned.error().Message();
  const fs::path dir = *served->RepoDir(store::tolven::testing::kProjectID);
  ASSERT_TRUE(fs::exists(dir / ".varnel/partial_repo"));
  // The remote's history has no ignore file of its own; the store's default
  // one leaves the marker out of the working tree's changes.
  testutil::WriteFileOrDie(dir / ".git/info/exclude", std::string(zub::kDefaultGitignore));

  auto result = svc_->Cleanup(bg_, none, {});
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  EXPECT_EQ(errors_->Text(), "");
  ASSERT_EQ(result->size(), 1u);
  EXPECT_TRUE(result->at(store::tolven::testing::kProjectID).Removed);
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace desktopapi::projects

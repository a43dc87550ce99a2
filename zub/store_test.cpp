/*
 * Runs the project store against real folders in a temporary place and checks the result from
 * outside, mostly with the git command line, so that a repository is judged by what git itself
 * reads. The fixture makes a fresh store with one user for each of its tests; a test then makes
 * projects under new UUIDs and looks at the refs, commits, configuration and folders left on disk.
 * Failure cases check both the typed error and that nothing on disk changed. The last test
 * compares ref names and refspecs as plain strings and needs no store.
 */
#include "zub/store.h"

#include <gtest/gtest.h>
#include <git2.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/uuid.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "testutil/testutil.h"

namespace zub {
namespace {

namespace fs = std::filesystem;
const base::Context kBg = base::Context::Background();

// git in a folder, without the machine's own settings.
std::string Git(const std::string& dir, const std::string& command) {
  // The folder goes into single quotes, so its path must hold none itself. The command is passed
  // to the shell as it stands, which lets callers add redirections such as "2>&1".
  return testutil::MustRun("GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C '" + dir + "' " + command);
}

class StoreTest : public ::testing::Test {
 protected:
  // A fatal assertion in here keeps the test body from running, so no test dereferences a null
  // store_.
  void SetUp() override {
    auto made = NewStoreWithRemoteURL((tmp_ / "store").string(), "https://git.example.com/projects");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    // The address given here differs from the one built from the id, so the tests can tell which
    // of the two ends up in a commit.
    store_->User = store::User{"u1", "Una", "una@example.com", "secret"};
  }

  // Declared before store_ and so destroyed after it: the folder outlives the fixture's pointer to
  // the store.
  testutil::TempDir tmp_;
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, FoldersAreTheUsersAlone) {
  for (const std::string& dir : {store_->StorePath, store_->RepoPath(), store_->TmpPath()}) {
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0) << dir;
    // The mask drops the file type bits that stat puts in the same field; 0700 leaves group and
    // others without any access.
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  EXPECT_EQ(store_->RepoPath(), store_->StorePath + "/repos");
  EXPECT_EQ(store_->UserPrefsDir(), store_->StorePath + "/UserPreferences");
  // The parent "no" was never made, and a store makes its own folder but not the path leading to
  // it.
  EXPECT_FALSE(NewStore((tmp_ / "no" / "store").string()).has_value());
  // An existing store is fine; opening it again makes a folder that has gone
  // and refuses a file in a folder's place.
  EXPECT_TRUE(NewStore(store_->StorePath).has_value());
  // This remove takes a folder only when it is empty, which "tmp" and "repos" still are in a new
  // store.
  fs::remove(store_->TmpPath());
  EXPECT_TRUE(NewStore(store_->StorePath).has_value());
  EXPECT_TRUE(fs::is_directory(store_->TmpPath()));
  fs::remove(store_->RepoPath());
  // The temporary stream closes at the end of this statement, so the file is on disk before the
  // store is opened again.
  std::ofstream(store_->RepoPath()) << "not a folder";
  EXPECT_FALSE(NewStore(store_->StorePath).has_value());
}

TEST_F(StoreTest, CreateProjectWritesTheFirstCommit) {
  const std::string id = base::NewUUID();
  auto project = store_->CreateProject(id);
  ASSERT_TRUE(project.has_value()) << project.error().Message();
  const std::string dir = *store_->RepoDir(id);
  EXPECT_EQ((*project)->RepoDir(), dir);
  Git(dir, "fsck --strict 2>&1");
  // The comparison is exact, so it also fixes that the file ends without a newline.
  EXPECT_EQ(Git(dir, "cat-file -p master:commit.json"), R"({"type":"PROJECT_CREATED"})");
  EXPECT_EQ(Git(dir, "cat-file -p master:.gitignore"), "# Varnel default gitignore\n.DS_Store\n.gitkeep\n.varnel\n.git\n");
  EXPECT_EQ(Git(dir, "ls-tree --name-only master"), ".gitignore\ncommit.json\n");
  // Nothing stands between the two bars because %P lists the parents and a first commit has none.
  // The address is made from the user's id, not from User.Email.
  EXPECT_EQ(Git(dir, "log --format='%s|%P|%an <%ae>' master"), "Project created||Una <u1@users.varnelapp.com>\n");
  EXPECT_EQ(Git(dir, "config remote.varnel.url"), "https://git.example.com/projects/" + id + "\n");
  EXPECT_EQ(Git(dir, "symbolic-ref HEAD"), "refs/heads/master\n");
  // Empty output means that index and working folder agree with the commit and no stray file lies
  // about, so master really was checked out.
  EXPECT_EQ(Git(dir, "status --porcelain"), "");
  EXPECT_TRUE(store_->ProjectExists(id));
}

TEST_F(StoreTest, AnExistingRemoteDoesNotStopCreation) {
  const std::string id = base::NewUUID();
  const std::string dir = *store_->RepoDir(id);
  // The repository is there before the store sees the id, with a remote under the name that
  // CreateProject would add.
  testutil::MustRun("git init -q '" + dir + "'");
  Git(dir, "remote add varnel https://elsewhere.example.com/p");
  auto project = store_->CreateProject(id);
  ASSERT_TRUE(project.has_value()) << project.error().Message();
  EXPECT_EQ(Git(dir, "config remote.varnel.url"), "https://elsewhere.example.com/p\n");
  EXPECT_EQ(Git(dir, "cat-file -p master:commit.json"), R"({"type":"PROJECT_CREATED"})");
}

TEST_F(StoreTest, ProjectIdsNeverLeaveTheReposFolder) {
  fs::create_directories(tmp_ / "store" / "x");
  testutil::WriteFileOrDie(tmp_ / "store" / "x" / "keep", "k");
  // From "repos", "../x" would reach the folder made above, ".." and "../../store" the store
  // itself, and "" the "repos" folder. "master" stays inside but is no UUID, so it is refused as
  // well.
  for (const char* id : {"../x", "a/b", "", "..", "master", "../../store"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(store_->CreateProject(id).has_value());
    EXPECT_FALSE(store_->CreateBareProjectWithInitialCommit(id).has_value());
    EXPECT_FALSE(store_->ProjectExists(id));
    EXPECT_TRUE(base::Is(store_->DeleteProject(id), ErrProjectNotFound));
    auto got = store_->GetProject(id);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrProjectNotFound));
  }
  // A refused id must fail before anything is made, and the check after this one shows that
  // DeleteProject followed no path out either.
  EXPECT_TRUE(fs::is_empty(store_->RepoPath()));
  EXPECT_EQ(testutil::ReadFileOrDie(tmp_ / "store" / "x" / "keep"), "k");
}

TEST_F(StoreTest, OpenAndDeleteProjects) {
  const std::string id = base::NewUUID();
  ASSERT_TRUE(store_->CreateProject(id).has_value());
  auto opened = store_->GetProjectWithContext(kBg, id);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  EXPECT_EQ((*opened)->ID(), id);
  auto git = (*opened)->GitRepo();
  ASSERT_TRUE(git.has_value());
  EXPECT_NE(*git, nullptr);
  // An error converts to true, so ASSERT_FALSE here demands success.
  ASSERT_FALSE(store_->DeleteProject(id));
  EXPECT_FALSE(fs::exists(*store_->RepoDir(id)));
  EXPECT_TRUE(base::Is(store_->GetProject(id).error(), ErrProjectNotFound));
  // Deleting twice is not silently accepted: the second call reports that there is no such
  // project.
  EXPECT_TRUE(base::Is(store_->DeleteProject(id), ErrProjectNotFound));
}

TEST_F(StoreTest, BareProjects) {
  const std::string id = base::NewUUID();
  ASSERT_TRUE(store_->CreateBareProjectWithInitialCommit(id).has_value());
  const std::string dir = *store_->RepoDir(id);
  EXPECT_EQ(Git(dir, "rev-parse --is-bare-repository"), "true\n");
  EXPECT_EQ(Git(dir, "cat-file -p master:commit.json"), R"({"type":"PROJECT_CREATED"})");
  const std::string plain = base::NewUUID();
  ASSERT_TRUE(store_->CreateBareProject(plain).has_value());
  // Exit code 1 says that master does not exist, as no first commit was made. This calls Run
  // directly because the test needs the exit code of a command that is meant to fail.
  EXPECT_EQ(testutil::Run("git -C '" + *store_->RepoDir(plain) + "' rev-parse --verify -q master").exit_code, 1);
}

TEST_F(StoreTest, CleanTmpDirectoryRemovesOnlyOldEntries) {
  const fs::path tmp = store_->TmpPath();
  fs::create_directories(tmp / "old" / "inner");
  testutil::WriteFileOrDie(tmp / "old" / "inner" / "f", "x");
  testutil::WriteFileOrDie(tmp / "new", "y");
  // Touched last, since making "inner" renewed the folder's own time. Its content stays new, so
  // the test also shows that the age of the top entry decides for all below it: two days against a
  // limit of 24 hours.
  testutil::MustRun("touch -d '2 days ago' '" + (tmp / "old").string() + "'");
  EXPECT_TRUE(store_->CleanTmpDirectory(std::chrono::hours(24)).empty());
  EXPECT_FALSE(fs::exists(tmp / "old"));
  EXPECT_TRUE(fs::exists(tmp / "new"));
}

TEST_F(StoreTest, BranchDraftsSetting) {
  const std::string id = base::NewUUID();
  auto project = store_->CreateProject(id);
  ASSERT_TRUE(project.has_value());
  const std::string dir = *store_->RepoDir(id);
  EXPECT_FALSE((*project)->IsBranchDraftsEnabled(kBg));
  ASSERT_FALSE((*project)->EnableBranchDrafts(kBg));
  EXPECT_EQ(Git(dir, "config --bool flags.drafts"), "true\n");
  EXPECT_TRUE((*project)->IsBranchDraftsEnabled(kBg));
  (*project)->DisableBranchDrafts(kBg);
  // git config exits with 1 for a key that is not set, so disabling must remove the key and not
  // write "false".
  EXPECT_EQ(testutil::Run("git -C '" + dir + "' config flags.drafts").exit_code, 1);
  EXPECT_FALSE((*project)->IsBranchDraftsEnabled(kBg));

  // A configuration that cannot be read is a failure, not success.
  auto again = store_->GetProject(id);
  // The handle is taken while the configuration can still be read; only then is the file replaced
  // by a folder, which no reader can parse.
  ASSERT_TRUE(again.has_value());
  fs::remove(fs::path(dir) / ".git" / "config");
  fs::create_directory(fs::path(dir) / ".git" / "config");
  EXPECT_TRUE((*again)->EnableBranchDrafts(kBg));
  // The query has no way to return an error, so an unreadable configuration counts as not enabled.
  EXPECT_FALSE((*again)->IsBranchDraftsEnabled(kBg));
}

TEST_F(StoreTest, CommitsByShaAndSignatures) {
  auto project = store_->CreateProject(base::NewUUID());
  ASSERT_TRUE(project.has_value());
  // Text that is not hexadecimal, an empty string and a well-formed id without a commit must all
  // give the same typed error.
  for (const char* sha : {"zz", "", "0000000000000000000000000000000000000000"}) {
    auto commit = (*project)->GetCommit(sha);
    ASSERT_FALSE(commit.has_value()) << sha;
    EXPECT_TRUE(base::Is(commit.error(), ErrCommitNotFound)) << sha;
  }
  auto signature = store_->Signature();
  ASSERT_TRUE(signature.has_value());
  EXPECT_STREQ((*signature)->email, "u1@users.varnelapp.com");
  // The signature is built from the user at the time of the call, so the new id shows at once,
  // while the stored e-mail address stays.
  store_->RegisterUser("u2", "Udo", "tok");
  EXPECT_EQ(store_->GitSignature().Email, "u2@users.varnelapp.com");
  EXPECT_EQ(store_->User.Email, "una@example.com");
  EXPECT_EQ(store_->StoreStore().User.Token, "tok");

  // A user without a name signs nothing: the commit is refused with the
  // typed error, not libgit2's text, and the project keeps its history.
  const std::string repo = (*project)->RepoDir();
  // A listing of all refs and all commits reachable from them; comparing it again at the end shows
  // that the refused commit moved no ref.
  const std::string before = testutil::MustRun("git for-each-ref && git rev-list --all", repo);
  store_->User.Name.clear();
  for (const base::Error& err : {store_->Signer().error(), store_->Signature().error()}) {
    const auto* missing = err.Payload<MissingUserError>();
    ASSERT_NE(missing, nullptr) << err.Message();
    EXPECT_EQ(missing->Missing, "name");
  }
  auto branch = (*project)->GetBranchWithContext(base::Context::Background(), "master");
  ASSERT_TRUE(branch.has_value()) << branch.error().Message();
  auto commit = (*project)->GetCommit((*branch)->HeadSHA());
  ASSERT_TRUE(commit.has_value());
  // The commit and the branch are valid, which leaves the missing name as the reason for the
  // refusal.
  auto finalised = (*commit)->UpdateMeta(*project, CommitMeta{}, "m", "refs/heads/master", std::nullopt);
  ASSERT_FALSE(finalised.has_value());
  EXPECT_NE(base::As<MissingUserError>(finalised.error()), nullptr) << finalised.error().Message();
  EXPECT_EQ(testutil::MustRun("git for-each-ref && git rev-list --all", repo), before);
}

TEST(Refs, NamesAndRefSpecs) {
  // "master" gets the branch refspec alone; another branch also gets one for its meta ref. The
  // leading "+" lets a fetch overwrite the local copy even when the remote history was rewritten.
  EXPECT_EQ(RefSpecs("master"), std::vector<std::string>{"+refs/heads/master:refs/remotes/varnel/master"});
  EXPECT_EQ(RefSpecs("b1"), (std::vector<std::string>{"+refs/heads/b1:refs/remotes/varnel/b1",
                                                      "+refs/meta/b1:refs/meta-remote/b1"}));
  EXPECT_EQ(AllBranchesRefSpec, "+refs/heads/*:refs/remotes/varnel/*");
  EXPECT_EQ(AllMetaRefSpec, "+refs/meta/*:refs/meta-remote/*");
  EXPECT_EQ(BranchDraftRefName("b1"), "refs/branch-drafts/b1");
  EXPECT_EQ(TranslateMainToMaster("main"), "master");
  // The translation matches the exact lower-case name only, so "Main" remains a branch of its own.
  EXPECT_EQ(TranslateMainToMaster("Main"), "Main");
}

}  // namespace
}  // namespace zub

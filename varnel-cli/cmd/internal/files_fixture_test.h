// The files group's tests: the real program run against a store of the
// test's own holding one project with a corpus Sketch document on master.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/decode.h"
#include "base/uuid.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/child_cli_test.h"
#include "varnel-cli/cmd/internal/project_fixture_test.h"
#include "zub/project.h"
#include "zub/store.h"

namespace cli::cmd::filestest {

namespace fs = std::filesystem;

using internal::CliRun;
// Gives each test a home, store and repository of its own and the means to run the program and git
// there. SetUp creates the project, writes one document into the working tree and commits it, so a
// test starts with `file_id_` committed at `head_`. Cli joins the program, user flags, road flags
// and arguments into one shell command, and returns status, output and error output apart. A
// derived fixture picks another road by setting `road_` and `road_env_` before its first Cli call.
inline std::string Quoted(const std::string& s) { return internal::ShellQuoted(s); }
using testing::Object;

class FilesCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    auto made = zub::NewStoreWithRemoteURL(store_dir_.string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    store_->User = store::User{"u1", "Una", "una@example.com", ""};
    project_id_ = base::NewUUID();
    repo_ = NewProject(project_id_);
    file_id_ = base::NewUUID();
    WriteFile(repo_, file_id_, "Icons");
    Git("git add -A && git commit -qm 'store Icons'");
    head_ = Git("git rev-parse HEAD");
    // rev-parse ends its line with a newline, which must go before the id can serve as a flag
    // value.
    head_.pop_back();
  }

  std::string NewProject(const std::string& id) {
    auto project = store_->CreateProject(id);
    EXPECT_TRUE(project.has_value()) << project.error().Message();
    // EXPECT does not stop the test, so a failed creation is recorded and an empty path returned.
    return project ? (*project)->RepoDir() : "";
  }

  // Stores the corpus document as the file in the repository's working tree.
  void WriteFile(const std::string& repo, const std::string& id, const std::string& name,
                 const std::string& corpus = "sketch/OpenInTerminal--icons.sketch") {
    auto read = ::files::registry::NewPathReader(testutil::SharedDir() / "corpus" / corpus)
                    ->Read(base::Context::Background());
    ASSERT_TRUE(read.has_value()) << read.error().Message();
    (*read)->SetID(id).SetName(name);
    // The call yields an error that is false on success, hence ASSERT_FALSE.
    ASSERT_FALSE(
        ::files::registry::WriteToPath(base::Context::Background(), *read, fs::path(repo) / (id + ".varnel"), false));
  }

  std::string Git(const std::string& command) { return GitIn(repo_, command); }
  std::string GitIn(const std::string& repo, const std::string& command) {
    // The export comes first so that each git in a chained command sees it. The machine's own git
    // settings are shut out, so the identity has to come from the environment.
    return testutil::MustRun(
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
        "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
            command,
        repo);
  }

  // varnel-cli with the store and a home of the test's own.
  CliRun Cli(const std::vector<std::string>& args, const std::string& env = "") {
    // `env` and `road_env_` enter as shell text, so callers quote their values; on a repeated name
    // `road_env_` wins, as it comes later.
    std::string cmd = "export HOME=" + Quoted(home_.string()) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= " + env + " " +
                      road_env_ + "; " + Quoted(program_.string()) + " --store " + Quoted(store_dir_.string());
    for (const auto& u : user_) cmd += " " + Quoted(u);
    for (const auto& a : road_) cmd += " " + Quoted(a);
    for (const auto& a : args) cmd += " " + Quoted(a);
    // The file is overwritten by each run and so is read back before returning.
    cmd += " 2> " + Quoted((tmp_ / "err").string());
    testutil::CommandResult r = testutil::Run(cmd, tmp_.path());
    return {r.exit_code, r.out, testutil::ReadFileOrDie(tmp_ / "err")};
  }

  fs::path CacheEntry(const std::string& sha) const {
    return store_dir_ / "DerivedData" / project_id_ / "files-v2" / sha;
  }

  // The program that Cli runs.
  fs::path program_ = VARNEL_CLI_PATH;
  // The user's global flags.
  std::vector<std::string> user_ = {"--user-id", "u1", "--user-name", "Una", "--user-email", "una@example.com"};
  // The global flags and environment of the road the commands take.
  std::vector<std::string> road_;
  std::string road_env_;

  // Declared ahead of `home_` and `store_dir_`, whose initializers use it.
  testutil::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path store_dir_ = tmp_ / "store";
  std::shared_ptr<zub::Store> store_;
  // `head_` stays at SetUp's commit when a test adds more.
  std::string project_id_, file_id_, repo_, head_;
};

}  // namespace cli::cmd::filestest

// For the tests that run varnel-cli itself: a home and a store folder of the
// test's own, the program run without a shell, and git run in a repository.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json/decode.h"
#include "base/uuid.h"
#include "foundation/exe/command_runner.h"
#include "testutil/testutil.h"
#include "zub/store.h"

namespace cli::cmd::testing {

struct ChildRun {
  int status;
  std::string out;
  std::string err;
};

class ChildCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_);
    auto made = zub::NewStoreWithRemoteURL(store_dir_.string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    store_->User = store::User{"u1", "Una", "una@example.com", ""};
  }

  // varnel-cli with the test's store and home; `env` entries ("NAME=value")
  // are added to the inherited environment.
  ChildRun Cli(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"--store", store_dir_.string(), "--user-id", "u1"};
    argv.insert(argv.end(), args.begin(), args.end());
    env.insert(env.begin(), {"HOME=" + home_.string(), "RAVEN_DSN=", "APP_ENV=", "JAEGER_AGENT_HOST="});
    foundation::exe::DefaultCommandRunner runner;
    auto r = runner.ExecWithOptions(base::Context::Background(), VARNEL_CLI_PATH, argv, {.Env = env});
    int status = 0;
    if (r.error) {
      const auto* exit = base::As<foundation::exe::ExitStatus>(r.error);
      status = exit ? exit->exit_code : -1;
    }
    return {status, r.output, r.error_output};
  }

  // A new project whose master holds "Project created".
  std::string NewProject() {
    const std::string id = base::NewUUID();
    auto project = store_->CreateProject(id);
    EXPECT_TRUE(project.has_value()) << project.error().Message();
    return id;
  }
  std::filesystem::path RepoDir(const std::string& project_id) const { return store_dir_ / "repos" / project_id; }

  // A shell command in the folder with a fixed git identity.
  static std::string Sh(const std::string& command, const std::filesystem::path& dir) {
    return testutil::MustRun("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
                             "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
                                 command,
                             dir);
  }

  testutil::TempDir tmp_;
  std::filesystem::path home_ = tmp_ / "home";
  std::filesystem::path store_dir_ = tmp_ / "store";
  std::shared_ptr<zub::Store> store_;
};

// The JSON object of one output line.
inline base::json::Map Object(const std::string& line) {
  auto v = base::json::Decode(line);
  EXPECT_TRUE(v.has_value() && v->IsMap()) << line;
  return v && v->IsMap() ? v->AsMap() : base::json::Map{};
}

}  // namespace cli::cmd::testing

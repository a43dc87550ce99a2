// For the command tests: a store of the test's own holding one project made
// by the store, git run in its repository, and varnel-cli run as the real
// program against that store, with a home of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "testutil/testutil.h"
#include "zub/project.h"
#include "zub/store.h"

namespace cli::cmd::internal {

inline std::string ShellQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

class ProjectFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_);
    auto made = zub::NewStoreWithRemoteURL(store_dir_.string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    store_ = *made;
    store_->User = store::User{"u1", "Una", "una@example.com", ""};
    project_id_ = base::NewUUID();
    auto project = store_->CreateProject(project_id_);
    ASSERT_TRUE(project.has_value()) << project.error().Message();
    repo_ = (*project)->RepoDir();
  }

  // One line of output, without its line end.
  std::string Git(const std::string& command) {
    std::string out = testutil::MustRun(
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A GIT_AUTHOR_EMAIL=a@example.com "
        "GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
            command,
        repo_);
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // varnel-cli as user u1; `env` is put before the program's command line.
  CliRun Cli(const std::vector<std::string>& args, const std::string& env = "") {
    std::string cmd = "export HOME=" + ShellQuoted(home_.string()) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= " + env +
                      "; " + ShellQuoted(VARNEL_CLI_PATH) + " --store " + ShellQuoted(store_dir_.string()) +
                      " --user-id u1 --user-name Una --user-email una@example.com";
    for (const auto& a : args) cmd += " " + ShellQuoted(a);
    cmd += " 2> " + ShellQuoted((tmp_ / "err").string());
    testutil::CommandResult r = testutil::Run(cmd, tmp_.path());
    return {r.exit_code, r.out, testutil::ReadFileOrDie(tmp_ / "err")};
  }

  // Runs python3 with `script` reading `input` on its standard input as
  // JSON into `d`.
  std::string Python(const std::string& script, const std::string& input) {
    testutil::WriteFileOrDie(tmp_ / "in.json", input);
    testutil::WriteFileOrDie(tmp_ / "check.py", "import json, sys\nd = json.load(open('in.json'))\n" + script);
    return testutil::MustRun("/usr/bin/python3 check.py", tmp_.path());
  }

  testutil::TempDir tmp_;
  std::filesystem::path home_ = tmp_ / "home";
  std::filesystem::path store_dir_ = tmp_ / "store";
  std::shared_ptr<zub::Store> store_;
  std::string project_id_, repo_;
};

}  // namespace cli::cmd::internal

// The projects group run as the real program against a project served by git
// http-backend behind the token-checking server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "plugin/client/internal/test_peer.h"
#include "store/tolven/internal/served_project_test.h"
#include "testutil/testutil.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
using store::tolven::testing::kBranchA;
using store::tolven::testing::kBranchB;
using store::tolven::testing::kProjectID;
using store::tolven::testing::kToken;

constexpr const char* kSketch = "com.bohemiancoding.sketch3";

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Every line of the output read by python3's json; prints, per line, the
// result of the expression `e` over the decoded line `l`.
std::string PerLine(const std::string& out, const std::string& e) {
  return testutil::MustRun("/usr/bin/python3 -c 'import json,sys\nfor t in sys.stdin.read().splitlines():\n"
                           " l=json.loads(t)\n print(" +
                           e + ")' <<'EOF'\n" + out + "EOF\n");
}

class ProjectsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }

  // varnel-cli as the user with the remote's token, on the built-in engine
  // unless `impl` says otherwise.
  CliRun Cli(const std::vector<std::string>& args, const std::string& env = "", const std::string& impl = "tolven",
             const fs::path& store = {}) {
    std::string cmd = "export HOME=" + Quoted(home_.string()) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= " + env +
                      "; " + Quoted(VARNEL_CLI_PATH) + " --store " +
                      Quoted((store.empty() ? store_dir_ : store).string()) +
                      " --user-id u1 --user-name Una --user-email una@example.com --user-token " + kToken +
                      " --remote-url " + remote_.RemoteURL() + " --store-impl " + impl;
    for (const auto& a : args) cmd += " " + Quoted(a);
    cmd += " 2> " + Quoted((tmp_ / "err").string());
    testutil::CommandResult r = testutil::Run(cmd, tmp_.path());
    return {r.exit_code, r.out, testutil::ReadFileOrDie(tmp_ / "err")};
  }

  fs::path Repo(const fs::path& store = {}) const {
    return (store.empty() ? store_dir_ : store) / "repos" / kProjectID;
  }
  std::string Git(const std::string& command, const fs::path& dir) {
    return testutil::MustRun("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
                             "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
                                 command,
                             dir);
  }
  // The remote with the token in it, for git itself.
  std::string AuthURL() const {
    return "http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(remote_.http.Port()) + "/" + kProjectID;
  }
  // What the remote's branch names, as git ls-remote lists it.
  std::string Listed(const std::string& branch) {
    std::string line = Trim(testutil::MustRun("git ls-remote '" + AuthURL() + "' refs/heads/" + branch));
    return line.substr(0, line.find('\t'));
  }
  // A new commit on the remote's branch, made with plain git.
  void MoveRemote(const std::string& branch) {
    remote_.src.Git("git checkout -q " + branch + " && echo moved >> moved.json && git add -A && git commit -qm moved && "
                    "git push -q '" + remote_.Bare().string() + "' " + branch + " && git checkout -q master");
  }
  void CloneOrDie(const std::string& type = "full") {
    CliRun r = Cli({"projects", "clone", kProjectID, "--type", type});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int Packs(const fs::path& dir) {
    std::string v = Git("git count-objects -v", dir);
    size_t at = v.find("packs: ");
    return std::stoi(v.substr(at + 7));
  }

  store::tolven::testing::Remote remote_;
  testutil::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path store_dir_ = tmp_ / "store";
};

TEST_F(ProjectsCommandsTest, ClonesHoldTheRefsOfGitCloneAndPrintProjectProgress) {
  struct Case {
    const char* type;
    const char* git_flags;  // of the oracle clone
  };
  const Case cases[] = {
      {"full", ""},
      {"selective", "--single-branch -b master"},
      {"partial", "--depth 1 -b master"},
      {"FULL", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path store = tmp_ / (std::string("store-") + c.type);
    CliRun r = Cli({"projects", "clone", kProjectID, "--type", c.type}, "", "tolven", store);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = testutil::Lines(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines.back(), "{\"success\":true}");
    lines.pop_back();
    std::string progress;
    for (const std::string& l : lines) progress += l + "\n";
    std::string expected;
    for (size_t i = 0; i < lines.size(); ++i) expected += "CLONE_PROGRESS project 1 1\n";
    EXPECT_EQ(PerLine(progress, "l[\"type\"], l[\"entityType\"], l[\"currentItem\"], l[\"totalItems\"]"), expected);

    const fs::path oracle = tmp_ / (std::string("oracle-") + c.type);
    testutil::MustRun("git clone -q -o varnel " + std::string(c.git_flags) + " '" + AuthURL() + "' '" +
                      oracle.string() + "'");
    Git("git fsck --full", Repo(store));
    Git("git fsck --full", Repo(store));
    // The remote-tracking refs are git's (which also names the remote's HEAD,
    // a ref the store's repositories lack), and every one has its local branch.
    const std::string tracking = "git for-each-ref --format='%(objectname) %(refname:lstrip=3)' refs/remotes/varnel | "
                                 "grep -v ' HEAD$'";
    const std::string theirs = Git(tracking, oracle);
    EXPECT_EQ(Git(tracking, Repo(store)), theirs);
    EXPECT_EQ(Git("git for-each-ref --format='%(objectname) %(refname:lstrip=2)' refs/heads", Repo(store)), theirs);
    // A partial clone starts at depth 1; the clone's own fetch of master
    // then brings its history, so no shallow boundary is left (the engine
    // may leave the emptied shallow file behind).
    const fs::path shallow = Repo(store) / ".git/shallow";
    EXPECT_EQ(fs::exists(shallow) ? testutil::ReadFileOrDie(shallow) : "", "");
    EXPECT_EQ(Git("git rev-list --count master", Repo(store)), Git("git rev-list --count master", remote_.Bare()));
  }
}

}  // namespace
}  // namespace cli::cmd

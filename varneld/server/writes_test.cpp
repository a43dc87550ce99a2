// Writes of one project by many programs at once, and by programs killed in
// the middle: varnel-cli in process and through the real service, as
// children, checked against git itself.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json/decode.h"
#include "base/uuid.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/project_fixture_test.h"
#include "zub/store.h"

extern char** environ;

namespace varneld::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using cli::cmd::internal::CliRun;
using cli::cmd::internal::ShellQuoted;

// A text member along a path of keys of a JSON line; empty when absent.
std::string Member(const std::string& line, std::initializer_list<const char*> keys) {
  auto value = base::json::Decode(line);
  if (!value) return "";
  const base::json::Value* v = &*value;
  for (const char* key : keys) {
    if (!v->IsMap()) return "";
    v = v->AsMap().Find(key);
    if (!v) return "";
  }
  if (v->IsText()) return *v->IfText();
  if (v->IsBool()) return *v->IfBool() ? "true" : "false";
  return "";
}

class WritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_);
    auto made = zub::NewStoreWithRemoteURL(store_dir_.string(), "https://git.example.com");
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    (*made)->User = store::User{"u1", "Una", "una@example.com", ""};
    auto project = (*made)->CreateProject(project_);
    ASSERT_TRUE(project.has_value()) << project.error().Message();
    repo_ = (*project)->RepoDir();
  }
  void TearDown() override { (void)testutil::Run("export HOME=" + ShellQuoted(home_.string()) + "; " VARNELD_PATH " stop"); }

  // The command line of varnel-cli as user u1, through the service when asked.
  std::string Command(const std::vector<std::string>& args, bool service, const std::string& tag) const {
    std::string cmd = "export HOME=" + ShellQuoted(home_.string()) +
                      " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= VARNELD_BIN_PATH=" + ShellQuoted(VARNELD_PATH) +
                      "; exec " + ShellQuoted(VARNEL_CLI_PATH) + " --store " + ShellQuoted(store_dir_.string()) +
                      " --user-id u1 --user-name Una --user-email una@example.com";
    if (service) cmd += " --varneld";
    for (const auto& a : args) cmd += " " + ShellQuoted(a);
    return cmd + " > " + ShellQuoted((tmp_ / (tag + ".out")).string()) + " 2> " + ShellQuoted((tmp_ / (tag + ".err")).string());
  }
  CliRun Cli(const std::vector<std::string>& args, bool service = false, const std::string& tag = "main") {
    const int status = testutil::Run(Command(args, service, tag)).exit_code;
    return {status, testutil::ReadFileOrDie(tmp_ / (tag + ".out")), testutil::ReadFileOrDie(tmp_ / (tag + ".err"))};
  }
  std::string Git(const std::string& command) {
    std::string out = testutil::MustRun("export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1; " + command, repo_);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  bool IsInHistory(const std::string& sha) {
    return testutil::Run("git merge-base --is-ancestor " + sha + " master", repo_).exit_code == 0;
  }
  static std::string LastLine(const std::string& out) {
    auto lines = testutil::Lines(out);
    return lines.empty() ? "" : lines.back();
  }
  static fs::path Corpus(const std::string& name) { return testutil::SharedDir() / "corpus" / "sketch" / name; }

  // A save of the corpus document as `file_id`, named `name`, then its commit;
  // the commit's SHA, or the failure's error line.
  std::pair<std::string, std::string> SaveAndCommit(const std::string& file_id, const std::string& source,
                                                    const std::string& name, bool service, const std::string& tag) {
    CliRun saved = Cli({"files", "save", Corpus(source).string(), "--project-id", project_, "--branch-id", "master",
                     "--file-id", file_id, "--name", name},
                    service, tag);
    if (saved.status != 0) return {"", saved.err};
    CliRun committed =
        Cli({"files", "commit", file_id, "--project-id", project_, "--branch-id", "master", "--message", name},
            service, tag);
    if (committed.status != 0) return {"", committed.err};
    return {Member(LastLine(committed.out), {"data", "commit", "sha"}), ""};
  }

  // has-changes and the changeset of the working tree tell the same.
  void ExpectChangesAgree() {
    CliRun has = Cli({"projects", "has-changes", project_});
    ASSERT_EQ(has.status, 0) << has.err;
    CliRun changeset = Cli({"projects", "changeset", project_});
    ASSERT_EQ(changeset.status, 0) << changeset.err;
    auto value = base::json::Decode(LastLine(changeset.out));
    ASSERT_TRUE(value && value->IsMap()) << changeset.out;
    const base::json::Value* changes = &*value;
    for (const char* key : {"changeset", "changes"}) changes = changes && changes->IsMap() ? changes->AsMap().Find(key) : nullptr;
    const bool listed = changes && changes->IsList() && !changes->AsList().Empty();
    EXPECT_EQ(Member(LastLine(has.out), {"hasChanges"}), listed ? "true" : "false")
        << has.out << changeset.out;
  }
  void ExpectFsckClean() {
    testutil::CommandResult fsck = testutil::Run("git fsck --strict --no-dangling 2>&1", repo_);
    EXPECT_EQ(fsck.exit_code, 0) << fsck.out;
  }

  testutil::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path store_dir_ = tmp_ / "store";
  std::string project_ = base::NewUUID();
  std::string repo_;
};

// Eight programs save and commit files of their own on one branch, half of
// them through the service: every commit reported is in the history with
// every file committed before it, and every failure is the retryable one.
TEST_F(WritesTest, EightProgramsAtOnceLoseNoCommit) {
  CliRun started = Cli({"files", "list", "--project-id", project_}, true);
  ASSERT_EQ(started.status, 0) << started.err;

  constexpr int kWorkers = 8;
  constexpr int kRounds = 3;
  const std::string kSources[] = {"jupyter-renderers--icons-9a4f6bb.sketch", "Stacks-Icons--icons.sketch"};
  std::vector<std::string> file_ids;
  for (int i = 0; i < kWorkers; ++i) file_ids.push_back(base::NewUUID());
  std::mutex mu;  // guards the three below
  std::vector<std::vector<std::string>> commits(kWorkers);
  std::vector<std::string> failures;
  int retryable = 0;

  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round) {
        auto [sha, err] = SaveAndCommit(file_ids[i], kSources[(i + round) % 2],
                                        "w" + std::to_string(i) + " r" + std::to_string(round), i % 2 == 1,
                                        "w" + std::to_string(i));
        std::lock_guard lock(mu);
        if (!sha.empty()) {
          commits[i].push_back(sha);
        } else if (Member(err, {"code"}) == "project_busy" && Member(err, {"extra", "retryable"}) == "true") {
          ++retryable;
        } else {
          failures.push_back(err);
        }
      }
    });
  }
  for (std::thread& t : workers) t.join();

  EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
  int reported = 0;
  for (int i = 0; i < kWorkers; ++i) {
    reported += static_cast<int>(commits[i].size());
    for (const std::string& sha : commits[i]) EXPECT_TRUE(IsInHistory(sha)) << sha;
    if (commits[i].empty()) continue;
    // The head holds the file as its worker last committed it.
    const std::string path = file_ids[i] + ".varnel";
    EXPECT_EQ(Git("git rev-parse master:" + path), Git("git rev-parse " + commits[i].back() + ":" + path));
  }
  EXPECT_EQ(reported + retryable + static_cast<int>(failures.size()), kWorkers * kRounds);
  // One first-parent line: one commit and its commit.json finalisation each,
  // on top of the project's first commit.
  EXPECT_EQ(Git("git rev-list --first-parent --count master"), std::to_string(1 + reported));
  ExpectFsckClean();
  ExpectChangesAgree();
  EXPECT_EQ(Git("git status --porcelain"), "");
}

// A program killed at any point of a save, a commit, a restore or a merge
// leaves a repository git finds sound, loses no commit it reported, leaves
// no change that the changeset would not list, and the next command works.
TEST_F(WritesTest, KilledWritesLeaveTheProjectUsable) {
  const std::string file_id = base::NewUUID();
  auto [first, first_err] = SaveAndCommit(file_id, "Stacks-Icons--icons.sketch", "first", false, "setup");
  ASSERT_FALSE(first.empty()) << first_err;
  std::vector<std::string> reported = {first};
  std::mt19937 random(std::random_device{}());

  constexpr int kRounds = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::string> args;
    switch (round % 4) {
      case 0:  // a large save
        args = {"files", "save", Corpus("vault--Design-428c04a.sketch").string(), "--project-id", project_,
                "--branch-id", "master", "--file-id", file_id, "--name", "big " + std::to_string(round)};
        break;
      case 1: {  // a commit of a large save
        CliRun saved = Cli({"files", "save", Corpus("vault--Design-d066aa6.sketch").string(), "--project-id", project_,
                         "--branch-id", "master", "--file-id", file_id, "--name", "to commit " + std::to_string(round)});
        ASSERT_EQ(saved.status, 0) << saved.err;
        args = {"files", "commit", file_id, "--project-id", project_, "--branch-id", "master", "--message", "c"};
        break;
      }
      case 2:  // a restore of the first commit
        args = {"commits", "restore", first, "back to the first", "--project-id", project_, "--branch-id", "master"};
        break;
      case 3: {  // a merge of a new branch into master
        CliRun created = Cli({"branches", "create", "Side " + std::to_string(round), "--parent-id", "master",
                           "--project-id", project_});
        ASSERT_EQ(created.status, 0) << created.err;
        const size_t at = created.out.find("\"id\":\"");
        ASSERT_NE(at, std::string::npos) << created.out;
        args = {"branches", "merge", created.out.substr(at + 6, 36), "merged", "--project-id", project_};
        break;
      }
    }
    const std::string tag = "killed";
    const std::string command = Command(args, false, tag);
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 900)(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
      // It was done before the kill: what it reported must stay.
      const std::string line = LastLine(testutil::ReadFileOrDie(tmp_ / (tag + ".out")));
      for (const std::string& sha : {Member(line, {"data", "commit", "sha"}), Member(line, {"data", "sha"})}) {
        if (!sha.empty()) reported.push_back(sha);
      }
    }

    ExpectFsckClean();
    ExpectChangesAgree();
    auto [next, next_err] = SaveAndCommit(file_id, round % 2 ? "Stacks-Icons--icons.sketch" : "typstudio-continued--icon.sketch",
                                          "after " + std::to_string(round), false, "next");
    ASSERT_FALSE(next.empty()) << next_err;
    reported.push_back(next);
    for (const std::string& sha : reported) EXPECT_TRUE(IsInHistory(sha)) << sha;
    // The next writer removed what the killed one left beside its files.
    for (const auto& entry : fs::directory_iterator(repo_)) {
      EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
    ExpectChangesAgree();
  }
  ExpectFsckClean();
}

// For a few seconds, python grpcio clients of the service save documents of
// their own and commit each save, two varnel-cli programs in process do the
// same, and readers on both roads ask whether the project has changes. Every
// save that answered success is what its commit holds (git grep of the
// commit finds the save's mark), no commit of a changed save is refused as
// holding no changes, and every status answers, or fails with the typed
// retryable error and its cause, never with an untyped one.
TEST_F(WritesTest, SavesAreWhatTheirCommitsHoldWhileStatusReadsRaceThem) {
  const std::string port = std::to_string(testutil::FreePort());
  testutil::MustRun("export HOME=" + ShellQuoted(home_.string()) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST=; " VARNELD_PATH
                    " start -d --port " + port + " --store-path " + ShellQuoted(store_dir_.string()) +
                    " --user-id u1 --user-name Una --user-email una@example.com");
  const fs::path py = tmp_ / "py";
  fs::create_directories(py);
  fs::create_directories(tmp_ / "docs");
  testutil::MustRun("/usr/bin/python3 -m grpc_tools.protoc -I " + ShellQuoted((testutil::SourceDir() / "varneld/proto").string()) +
                        " --python_out=. --grpc_python_out=. common.proto zub.proto varnel.proto files_service.proto "
                        "projects_service.proto",
                    py);

  constexpr int kSeconds = 4;
  std::vector<std::string> cli_failures;
  std::vector<std::pair<std::string, std::string>> cli_commits;  // file id, commit
  std::mutex mu;  // guards the two above
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kSeconds);
  std::vector<std::thread> programs;
  for (int i = 0; i < 2; ++i) {
    programs.emplace_back([&, i] {
      const std::string file_id = base::NewUUID();
      const std::string sources[] = {"jupyter-renderers--icons-9a4f6bb.sketch", "Stacks-Icons--icons.sketch"};
      for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
        auto [sha, err] = SaveAndCommit(file_id, sources[(i + round) % 2], "c" + std::to_string(i) + " r" + std::to_string(round),
                                        false, "c" + std::to_string(i));
        std::lock_guard lock(mu);
        if (!sha.empty()) {
          cli_commits.emplace_back(file_id, sha);
        } else if (Member(err, {"code"}) != "project_busy") {
          cli_failures.push_back(err);
        }
      }
    });
  }
  programs.emplace_back([&] {
    while (std::chrono::steady_clock::now() < deadline) {
      CliRun has = Cli({"projects", "has-changes", project_}, false, "reader");
      std::lock_guard lock(mu);
      if (has.status != 0 && Member(has.err, {"code"}) != "project_busy") cli_failures.push_back(has.err);
    }
  });
  const std::string answers = testutil::MustRun(
      "/usr/bin/python3 " + ShellQuoted((testutil::SourceDir() / "varneld/server/testdata/save_commit_load.py").string()) +
          " " + ShellQuoted(py.string()) + " " + port + " " + ShellQuoted(store_dir_.string()) + " " + project_ + " " +
          std::to_string(kSeconds) + " 6 2 " + ShellQuoted((tmp_ / "docs").string()) + " " +
          ShellQuoted(Corpus("jupyter-renderers--icons-9a4f6bb.sketch").string()),
      tmp_.path());
  for (std::thread& t : programs) t.join();

  EXPECT_TRUE(cli_failures.empty()) << cli_failures.size() << " failures, the first: " << cli_failures.front();
  std::map<std::string, int> counts;
  for (const std::string& line : testutil::Lines(answers)) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    ASSERT_EQ(f.size(), 6u) << line;
    const std::string &kind = f[0], &file_id = f[1], &mark = f[2], &code = f[3], &details = f[4], &result = f[5];
    ++counts[kind + " " + code];
    if (code == "OK") {
      if (kind != "commit") continue;
      ASSERT_TRUE(IsInHistory(result)) << line;
      EXPECT_EQ(testutil::Run("git grep -q -F 'plotly-" + mark + "\"' " + result + " -- " + file_id + ".varnel", repo_).exit_code, 0)
          << "commit " << result << " lacks the save " << mark;
      continue;
    }
    // Only the retryable refusal, with its cause; every save here changed
    // the document, so no commit of one holds nothing.
    EXPECT_EQ(code, "ABORTED") << line;
    EXPECT_NE(details.find("try again: "), std::string::npos) << line;
    EXPECT_FALSE(details.ends_with(": ")) << line;
  }
  EXPECT_GT(counts["commit OK"], 0) << answers;
  EXPECT_GT(counts["status OK"], 0) << answers;
  // The programs in process: each commit in the history, the head holding
  // each file as its last commit did.
  std::map<std::string, std::string> last;
  for (const auto& [file_id, sha] : cli_commits) {
    EXPECT_TRUE(IsInHistory(sha)) << sha;
    last[file_id] = sha;
  }
  for (const auto& [file_id, sha] : last) {
    EXPECT_EQ(Git("git rev-parse master:" + file_id + ".varnel"), Git("git rev-parse " + sha + ":" + file_id + ".varnel"));
  }
  ExpectFsckClean();
  ExpectChangesAgree();
}

}  // namespace
}  // namespace varneld::server

// The util family run as the real program: archives checked by unzip and
// zipinfo against find, trace documents read back by python3, histories
// built over git-made branches.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/child_cli_test.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
using testing::ChildCliTest;
using testing::ChildRun;
using testing::Object;

class UtilCommandsTest : public ChildCliTest {};

TEST_F(UtilCommandsTest, ExportRepoZipsEveryFileOfTheRepository) {
  const std::string project = NewProject();
  Sh("mkdir -p sub/deeper && echo a > a.varnel && echo b > sub/deeper/b.json && git add -A && git commit -qm two && "
     "git gc -q",
     RepoDir(project));
  const std::string out = (tmp_ / "exports" / "out").string();
  fs::create_directories(tmp_ / "exports");
  ChildRun r = Cli({"util", "export-repo", project, out});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"success\":true,\"data\":\"" + out + ".zip\"}");
  testutil::MustRun("unzip -tq '" + out + ".zip'");
  EXPECT_EQ(testutil::MustRun("zipinfo -1 '" + out + ".zip' | sort"),
            testutil::MustRun("find . -type f | sed 's|^\\./||' | sort", RepoDir(project)));

  // A link that leads out of the repository fails the export and leaves no
  // archive behind.
  fs::create_symlink("/etc/hostname", RepoDir(project) / "leak");
  ChildRun refused = Cli({"util", "export-repo", project, out + "-refused"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(testutil::ReadFileOrDie(home_ / "Library/Application Support/Varnel/logs/cli.log")
                .find("could not zip directory " + RepoDir(project).string()),
            std::string::npos);
  EXPECT_FALSE(fs::exists(out + "-refused.zip"));

  ChildRun unknown = Cli({"util", "export-repo", base::NewUUID(), out + "2"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(Object(unknown.err)["field"].AsText(), "project") << unknown.err;
  EXPECT_FALSE(fs::exists(out + "2.zip"));
}

// Span lines as a tracer writes them: two services in one trace, negative
// ids, both reference kinds and every tag type.
constexpr std::string_view kWriteSpans = R"PY(
import json, os
def line(trace, span, op, service, refs=None, tags=None):
    s = {"traceIdLow": trace, "traceIdHigh": 7, "spanId": span, "parentSpanId": 0, "operationName": op,
         "flags": 1, "startTime": 1700000000000001, "duration": 42, "tags": [], "logs": []}
    if refs is not None: s["references"] = refs
    p = {"serviceName": service}
    if tags is not None: p["tags"] = tags
    return json.dumps({"span": s, "process": p}) + "\n"
os.makedirs("logs/trace-folder.log")
tags = [{"key": "s", "vType": "STRING", "vStr": "x"}, {"key": "d", "vType": "DOUBLE", "vDouble": 1.5},
        {"key": "b", "vType": "BOOL", "vBool": True}, {"key": "l", "vType": "LONG", "vLong": -3},
        {"key": "bin", "vType": "BINARY", "vBinary": "AAE="}]
open("logs/trace-1.log", "w").write(line(-1, 5, "varnel-cli.filesList", "varnel-cli", tags=tags) +
                                    line(16, 1, "other", "varnel-cli"))
open("logs/trace-2.log", "w").write(line(-1, 6, "varneld.files.List", "varneld", refs=[
    {"refType": "FOLLOWS_FROM", "traceIdLow": -1, "traceIdHigh": 7, "spanId": 5},
    {"refType": "CHILD_OF", "traceIdLow": -1, "traceIdHigh": 7, "spanId": -2}]))
open("logs/notes.log", "w").write("not a span\n")
open("logs/spans.json", "w").write(line(1, 1, "x", "y"))
open("bad.log", "w").write(line(1, 1, "x", "y") + "{\"span\": {\"spanId\": \"five\"}}\n")
)PY";

constexpr std::string_view kReadDocument = R"PY(
import json, os, stat
doc = json.load(open("out.json"))
print(oct(stat.S_IMODE(os.stat("out.json").st_mode)))
for t in sorted(doc["data"], key=lambda t: t["traceID"]):
    print(t["traceID"], sorted(t["processes"]), t["warnings"])
    for s in t["spans"]:
        print(" ", list(s), s["spanID"], s["operationName"], s["processID"], s["references"], s["tags"],
              s["startTime"], s["duration"])
    for name, p in sorted(t["processes"].items()):
        print(" ", name, p["tags"])
)PY";

TEST_F(UtilCommandsTest, ParseTraceLogsWritesTheTraceDocument) {
  testutil::MustRun("/usr/bin/python3 -c '" + std::string(kWriteSpans) + "'", tmp_.path());
  ChildRun r = Cli({"util", "parse-trace-logs", (tmp_ / "logs").string(), (tmp_ / "out.json").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"success\":true,\"data\":\"" + (tmp_ / "out.json").string() + "\"}");
  const std::string fields =
      "['traceID', 'spanID', 'operationName', 'references', 'startTime', 'duration', 'tags', 'logs', 'processID', "
      "'process', 'warnings']";
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c '" + std::string(kReadDocument) + "'", tmp_.path()),
            "0o655\n"
            "10 ['varnel-cli'] None\n"
            "  " + fields + " 1 other varnel-cli None None 1700000000000001 42\n"
            "  varnel-cli None\n"
            "ffffffffffffffff ['varnel-cli', 'varneld'] None\n"
            "  " + fields + " 5 varnel-cli.filesList varnel-cli None None 1700000000000001 42\n"
            "  " + fields + " 6 varneld.files.List varneld [{'refType': 'FOLLOWS_FROM', 'traceID': "
            "'ffffffffffffffff', 'spanID': '5'}, {'refType': 'CHILD_OF', 'traceID': 'ffffffffffffffff', 'spanID': "
            "'fffffffffffffffe'}] None 1700000000000001 42\n"
            "  varnel-cli [{'key': 's', 'type': 'string', 'value': 'x'}, {'key': 'd', 'type': 'float64', 'value': "
            "1.5}, {'key': 'b', 'type': 'bool', 'value': True}, {'key': 'l', 'type': 'int64', 'value': -3}, {'key': "
            "'bin', 'type': 'binary', 'value': 'AAE='}]\n"
            "  varneld None\n");

  struct Failure {
    std::string path, message;
  };
  const Failure kFailures[] = {
      {(tmp_ / "logs" / "spans.json").string(), "no log file found"},
      {(tmp_ / "logs" / "trace-folder.log").string(), ""},  // a folder read as a file
      {(tmp_ / "bad.log").string(), ""},                    // the second line does not decode
  };
  for (const Failure& f : kFailures) {
    SCOPED_TRACE(f.path);
    ChildRun failed = Cli({"util", "parse-trace-logs", f.path, (tmp_ / "none.json").string()});
    EXPECT_EQ(failed.status, 0) << failed.err;
    base::json::Map line = Object(failed.out);
    EXPECT_FALSE(line["success"].AsBool());
    const std::string message = line["error"].AsMap()["message"].AsText();
    if (!f.message.empty()) {
      EXPECT_EQ(message, f.message);
    }
    EXPECT_FALSE(message.empty());
    EXPECT_FALSE(fs::exists(tmp_ / "none.json"));
  }
}

TEST_F(UtilCommandsTest, BuildObjectHistoryOverGitMadeBranches) {
  const std::string project = NewProject();
  Sh("git checkout -qb feature && echo a > a.txt && git add -A && git commit -qm feature && git checkout -q master",
     RepoDir(project));
  const fs::path cache = tmp_ / "cache";
  const fs::path histories = cache / project / "object-history-v1";
  const auto built = [&] {
    return fs::exists(histories) ? testutil::MustRun("ls | sort", histories) : std::string();
  };
  const std::string all_commits = Sh("git rev-list --all | sort", RepoDir(project));
  const std::string master_commits = Sh("git rev-list master | sort", RepoDir(project));

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool success;
    std::string histories;  // what the cache holds afterwards
  };
  const Case kCases[] = {
      // The git-made branch has no status, so it is not worked on.
      {"active branches", {"--active-branches"}, true, master_commits},
      // The listed branch comes first: its failure ends the run before any
      // local branch is built.
      {"listed unknown branch first", {"--all-branches", "--branch-id", "nosuch"}, false, master_commits},
      {"listed and every local branch", {"--all-branches", "--branch-id", "feature"}, true, all_commits},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"util", "build-object-history", project, "--cache-path", cache.string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    ChildRun r = Cli(args);
    EXPECT_EQ(r.status, 0) << r.err;
    base::json::Map line = Object(r.out);
    EXPECT_EQ(line["success"].AsBool(), c.success) << r.out;
    if (c.success) {
      EXPECT_EQ(r.out, "{\"success\":true,\"data\":\"ok\"}");
    }
    EXPECT_EQ(built(), c.histories);
  }

  const std::string head = Sh("git rev-parse feature", RepoDir(project)).substr(0, 40);
  ChildRun one = Cli({"util", "build-object-history", project, "--cache-path", cache.string(), "--sha", head});
  ASSERT_EQ(one.status, 0) << one.err;
  base::json::Map data = Object(one.out)["data"].AsMap();
  EXPECT_EQ(data["projectId"].AsText(), project) << one.out;
  EXPECT_EQ(data["sha"].AsText(), head);
  EXPECT_TRUE(data["objects"].IsMap());

  ChildRun unknown = Cli({"util", "build-object-history", base::NewUUID()});
  EXPECT_EQ(unknown.status, 0);
  EXPECT_EQ(unknown.out, "{\"success\":false,\"error\":{\"message\":\"project not found\"}}");
}

// A commit holding a corpus document, whose history file is several KiB.
class HistoryCacheCommandTest : public filestest::FilesCommandsTest {};

// The program is killed while it writes the history file: the next run
// finds no broken file and gives the history that a fresh cache gives.
TEST_F(HistoryCacheCommandTest, AKilledCacheWriteLeavesNoBrokenHistory) {
  const fs::path cache = tmp_ / "cache", fresh = tmp_ / "fresh";
  const fs::path file = fs::path(project_id_) / "object-history-v1" / head_;
  const auto build = [&](const fs::path& folder, const std::string& shell = "") {
    return Cli({"util", "build-object-history", project_id_, "--sha", head_, "--cache-path", folder.string()}, shell);
  };
  // The shell's limit of 1 KiB on the files the program writes: the write
  // that goes past it ends the program with SIGXFSZ. First, while the log
  // file in the home is still shorter than that.
  filestest::CliRun killed = build(cache, "; ulimit -f 1");
  // Killed by the signal, or (where the signal is ignored) the write cut
  // short with EFBIG: either way the write stops halfway.
  EXPECT_TRUE(killed.status == 128 + SIGXFSZ || killed.out.find("File too large") != std::string::npos)
      << killed.status << killed.out << killed.err;
  EXPECT_TRUE(fs::exists((cache / file).parent_path())) << "killed before the cache write";

  filestest::CliRun reference = build(fresh);
  ASSERT_EQ(reference.status, 0) << reference.err;
  ASSERT_GT(fs::file_size(fresh / file), 1024u) << "the history fits under the limit";
  filestest::CliRun next = build(cache);
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(next.out, reference.out);
  EXPECT_EQ(testutil::ReadFileOrDie(cache / file), testutil::ReadFileOrDie(fresh / file));
}

TEST_F(UtilCommandsTest, SwapLibrariesNeedsAProjectAndALibrary) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case kCases[] = {
      {{"util", "swap-libraries", "F1", "--library-id", "a,b"}, "Arg error: project-id is required"},
      {{"util", "swap-libraries", "F1", "--project-id", "P"}, "Arg error: at least one library-id to replace is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.message);
    ChildRun r = Cli(c.args);
    EXPECT_EQ(r.status, 2);
    base::json::Map line = Object(r.err);
    EXPECT_EQ(line["code"].AsText(), "args");
    EXPECT_EQ(line["message"].AsText(), c.message);
  }
}

}  // namespace
}  // namespace cli::cmd

// files generate-previews, create-editing-file and remove-editing-file, run
// in process as the real program against Sketch's stand-ins.
#include <gtest/gtest.h>

#include "testutil/capture_server.h"
#include "varnel-cli/cmd/internal/previews_roads_test.h"

namespace cli::cmd::filestest {
namespace {

using FilesDerivedTest = PreviewsRoadsTest;

// The tool renders two kinds of outcome here: layers it writes itself and one it skips, which the
// plug-in's peer must supply. The skipped layer does not fail the command: status is 0, stderr
// stays empty and the layer still appears in the output, so the crash report is the only trace of
// it.
TEST_F(FilesDerivedTest, PreviewsByTheToolAndThePlugIn) {
  StartPeer("{}");
  // The tool leaves one layer to the plug-in.
  sketch_.Skip(ids_[1]);
  const fs::path tool_out = tmp_ / "tool out";
  std::vector<std::string> args = {"files", "generate-previews", file_id_};
  args.insert(args.end(), ids_.begin(), ids_.end());
  args.insert(args.end(), {"--project-id", project_id_, "--use-tool", "--output-fmt", (tool_out / "%@.png").string()});
  testutil::CaptureServer crashes;
  // The DSN in the program's environment sends its crash reports to the local server, which
  // therefore has to be running before the program starts.
  CliRun run = Cli(args, "RAVEN_DSN=" + crashes.Dsn());
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  // A multiset ignores the order of the previews but still fails on a layer that is missing or
  // reported twice.
  EXPECT_EQ(Previewed(run), std::multiset<std::string>(ids_.begin(), ids_.end()));
  EXPECT_EQ(PNGs(tool_out), "True\n");
  // Only the skipped layer may reach the plug-in; asking for the others too would repeat work the
  // tool has done.
  EXPECT_EQ(AskedOfPlugIn(), "['" + ids_[1] + "']\n");
  EXPECT_FALSE(sketch_.Calls().empty());
  // The tool's partial failure is one crash report.
  auto [request, event] = crashes.Event(1);
  const base::json::Value* full = base::json::Value(event).FindPath({"extra", "full-error"});
  EXPECT_TRUE(full && full->IsText() && !full->AsText().empty());
  EXPECT_EQ(crashes.Count(), 1);
}

TEST_F(FilesDerivedTest, PreviewsByThePlugInAlone) { PlugInPreviewsScenario(); }

// One layer fails and the other can be rendered, yet the whole command ends with status 1.
TEST_F(FilesDerivedTest, AFailedPreviewIsAnErrorLine) {
  StartPeer("{\"fail\": [\"" + ids_[0] + "\"]}");
  CliRun run = Cli({"files", "generate-previews", file_id_, ids_[0], ids_[2], "--project-id", project_id_,
                    "--output-fmt", (tmp_ / "out" / "%@.png").string()});
  EXPECT_EQ(run.status, 1);
  auto errors = testutil::Lines(run.err);
  // An assertion that stops the test, because the lines below index both entries.
  ASSERT_EQ(errors.size(), 2u) << run.err;
  // The listener's line, then the command's.
  EXPECT_EQ(errors[0], R"({"code":"exception","message":"could not render )" + ids_[0] + R"("})");
  EXPECT_EQ(Object(errors[1]).Find("code")->AsText(), "exception");
}

// Status 2 marks a wrong argument count, status 1 a request refused after the arguments were
// counted. In the first case the file id alone is the 1 argument received of the 2 required.
TEST_F(FilesDerivedTest, PreviewRefusals) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string code, message;
  };
  const Case kCases[] = {
      {"no layer", {file_id_}, 2, "args", "Arg error: requires at least 2 arg(s), only received 1"},
      {"no placeholder",
       {file_id_, ids_[0], "--output-fmt", (tmp_ / "a.png").string()},
       1,
       "exception",
       "the output path needs to contain %s as placeholder"},
      {"no format", {file_id_, ids_[0]}, 1, "exception", "output format is required"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"files", "generate-previews", "--project-id", project_id_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = Cli(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, "");
    base::json::Map err = Object(run.err);
    // A missing key reads as an empty string, so the case fails with stderr shown instead of
    // dereferencing null.
    EXPECT_EQ(err.Find("code") ? err.Find("code")->AsText() : "", c.code) << run.err;
    EXPECT_EQ(err.Find("message") ? err.Find("message")->AsText() : "", c.message) << run.err;
  }
  // Checked once after the loop, since the recorded calls add up over all the cases.
  EXPECT_TRUE(sketch_.Calls().empty());
}

// The regular files below a folder, but the cache's.
std::vector<fs::path> EditingCopies(const fs::path& dir) {
  std::vector<fs::path> found;
  // The directory iterator throws on a missing folder, so that case counts as no copies.
  if (!fs::exists(dir)) return found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().string().find(".fileCache") == std::string::npos) found.push_back(e.path());
  }
  return found;
}

// The steps build on one another: the copy made first is then kept, protected from removal and
// finally removed.
TEST_F(FilesDerivedTest, EditingCopyWrittenKeptAndRemoved) {
  const fs::path documents = store_dir_ / "Documents" / "com.bohemiancoding.sketch3";
  // The second argument is ignored, and so is the network flag.
  CliRun run = Cli({"files", "create-editing-file", file_id_, "ignored", "--project-id", project_id_, "--project-name",
                    "Proj", "--skip-network-read-ops"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"success\":true}\n");
  auto copies = EditingCopies(documents);
  ASSERT_EQ(copies.size(), 1u);
  const fs::path copy = copies[0];
  EXPECT_EQ(copy.extension(), ".sketch");
  EXPECT_EQ(testutil::Run("unzip -tq " + Quoted(copy.string()), tmp_.path()).exit_code, 0);
  // The pattern "-" makes getfattr dump every attribute, each as name="value", the form searched
  // for below.
  const std::string attrs =
      testutil::MustRun("getfattr --absolute-names -d -m - " + Quoted(copy.string()), tmp_.path());
  // rev-parse ends its output with a newline; the first 40 characters are the bare tree hash.
  const std::string tree = Git("git rev-parse HEAD:" + file_id_ + ".varnel").substr(0, 40);
  for (const std::string& want : {"user.com.varnelapp.metadata.fileId=\"" + file_id_ + "\"",
                                  "user.com.varnelapp.metadata.projectId=\"" + project_id_ + "\"",
                                  std::string("user.com.varnelapp.metadata.projectName=\"Proj\""),
                                  "user.com.varnelapp.metadata.fileTreeSha=\"" + tree + "\""}) {
    EXPECT_NE(attrs.find(want), std::string::npos) << want << "\n" << attrs;
  }

  // A copy of the same file tree is kept as it is.
  fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // Read back rather than computed, as the file system may round the time. With the copy set an
  // hour back, any rewrite would show as a newer time.
  const auto written = fs::last_write_time(copy);
  run = Cli({"files", "create-editing-file", file_id_, "--project-id", project_id_, "--project-name", "Proj"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fs::last_write_time(copy), written);
  EXPECT_EQ(EditingCopies(documents).size(), 1u);

  // A change in the checked-out branch's working tree keeps both copies.
  const fs::path cached = documents / "Edits" / ".fileCache" / project_id_ / (tree + ".sketch");
  testutil::WriteFileOrDie(cached, "cached");
  const fs::path pending = fs::path(repo_) / (file_id_ + ".varnel") / "pending.json";
  // An untracked file in the document's folder is enough to count as an uncommitted change.
  testutil::WriteFileOrDie(pending, "{}");
  run = Cli({"files", "remove-editing-file", file_id_, "--project-id", project_id_, "--clear-cache"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(Object(run.err).Find("code")->AsText(), "uncommitted_changes") << run.err;
  EXPECT_TRUE(fs::exists(copy));
  EXPECT_TRUE(fs::exists(cached));

  // With the pending file gone the tree matches the commit again, so the same removal now
  // succeeds.
  fs::remove(pending);
  run = Cli({"files", "remove-editing-file", file_id_, "other", "--project-id", project_id_, "--clear-cache"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"success\":true}\n");
  EXPECT_TRUE(EditingCopies(documents).empty());
  // EditingCopies leaves the cache out, so the cached file needs its own check.
  EXPECT_FALSE(fs::exists(cached));

  for (const char* command : {"create-editing-file", "remove-editing-file"}) {
    run = Cli({"files", command, "--project-id", project_id_});
    EXPECT_EQ(run.status, 2) << command;
    EXPECT_EQ(Object(run.err).Find("code")->AsText(), "args") << run.err;
  }
}

}  // namespace
}  // namespace cli::cmd::filestest

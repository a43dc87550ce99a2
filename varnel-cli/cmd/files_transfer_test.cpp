// files import, export, upgrade, create, rename, remove, replace, restore
// and validate run in process.
#include <gtest/gtest.h>

#include "varnel-cli/cmd/internal/files_roads_test.h"

namespace cli::cmd::filestest {
namespace {

TEST_F(FilesRoadsTest, ImportBringsCorpusFilesInOneCommit) { ImportScenario(); }

TEST_F(FilesRoadsTest, ExportWritesTheStoredDocument) { ExportScenario(); }

TEST_F(FilesRoadsTest, UpgradeReportsEachFileThenTheCommit) { UpgradeScenario(); }

TEST_F(FilesRoadsTest, ChangesMakeOneCommitEach) { ChangesScenario(); }

TEST_F(FilesRoadsTest, OpenAndCloseReachThePlugin) { OpenCloseScenario(); }

TEST_F(FilesRoadsTest, SaveOfTheEditedCopyIsCommitted) { SaveScenario(); }

TEST_F(FilesRoadsTest, UpgradeInProcessNeedsABranch) {
  CliRun run = Cli({"files", "upgrade", file_id_, "--project-id", project_id_});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(Text(run.err, "message"), "branch id is required") << run.err;
}

TEST_F(FilesRoadsTest, ValidateReportsStoredFilesAndADamagedBlob) {
  const std::string summary =
      "import json, sys\nd = json.load(open(sys.argv[1]))\nr = d['data']['results']['" + file_id_ +
      "']\nprint(d['success'], d['data']['ok'], list(d['data']['results']), r['info']['ok'], r['manifest']['ok'], "
      "len(r['manifest'].get('errors') or []) > 0)\n";
  CliRun valid = Cli({"files", "validate", "--project-id", project_id_});
  ASSERT_EQ(valid.status, 0) << valid.err;
  EXPECT_EQ(Py(summary, valid.out), "True True ['" + file_id_ + "'] True True False\n");

  // A stored manifest replaced by one of the wrong shape.
  const std::string blob = Trimmed("printf '{\"pages\":\"none\"}' | git hash-object -w --stdin");
  Git("git update-index --cacheinfo 100644," + blob + "," + file_id_ + ".varnel/manifest && git commit -qm damage");
  CliRun damaged = Cli({"files", "validate", file_id_, "--project-id", project_id_, "--sha", ""});
  ASSERT_EQ(damaged.status, 0) << damaged.err;
  EXPECT_EQ(Py(summary, damaged.out), "True False ['" + file_id_ + "'] True False True\n");

  struct Quiet {
    std::string sha;
    int status;
  };
  for (const Quiet& q : {Quiet{head_, 0}, Quiet{"latest", 1}}) {
    CliRun quiet = Cli({"files", "validate", "-q", "--project-id", project_id_, "--sha", q.sha});
    EXPECT_EQ(quiet.status, q.status) << q.sha;
    EXPECT_EQ(quiet.out + quiet.err, "") << q.sha;
  }
}

// The same commands through the real service beside varnel-cli, started on
// a free port of its own in the test's home and stopped after the test.
class FilesThroughVarneldTest : public FilesRoadsTest {
 protected:
  void SetUp() override {
    FilesRoadsTest::SetUp();
    // A sanitized service on a busy machine takes more than the five
    // seconds a start waits for its record by default.
    const std::string env = "HOME=" + Quoted(home_.string()) + " " + road_env_ + " VARNELD_TEST_RECORD_MS=60000 ";
    testutil::MustRun(env + Quoted(Varneld()) + " start -d --port " + std::to_string(testutil::FreePort()) +
                      " --user-id u1 --user-name Una --user-email una@example.com --store-path " +
                      Quoted(store_dir_.string()));
    road_ = {"--varneld"};
    road_env_ += " VARNELD_BIN_PATH=" + Quoted(Varneld());
  }
  void TearDown() override {
    ExpectNoFallBack();
    testutil::Run("HOME=" + Quoted(home_.string()) + " " + Quoted(Varneld()) + " stop");
  }
  static std::string Varneld() { return (fs::path(VARNEL_CLI_PATH).parent_path() / "varneld").string(); }
};

TEST_F(FilesThroughVarneldTest, Import) { ImportScenario(); }

TEST_F(FilesThroughVarneldTest, Export) { ExportScenario(); }

TEST_F(FilesThroughVarneldTest, Upgrade) { UpgradeScenario(); }

TEST_F(FilesThroughVarneldTest, OpenAndClose) { OpenCloseScenario(); }

TEST_F(FilesThroughVarneldTest, SaveAndCommit) { SaveScenario(); }

}  // namespace
}  // namespace cli::cmd::filestest

// Previews, editing copies and assets through the background service: a
// python3 grpc stand-in answers from a script, reached through the start
// command's stand-in, and records what it was asked.
#include <gtest/gtest.h>

#include <memory>

#include "varnel-cli/cmd/internal/files_fixture_test.h"
#include "varneld/clients/stand_in_test.h"

namespace cli::cmd::filestest {
namespace {

class DerivedRoadsTest : public FilesCommandsTest {
 protected:
  void SetUp() override {
    FilesCommandsTest::SetUp();
    // A fatal failure here keeps the test body from running, so a server that did not come up is
    // not mistaken for a wrong answer.
    ASSERT_GT(server_.port(), 0);
    start_ = std::make_unique<varneld::clients::testing::StartCommand>(tmp_ / "bin" / "varneld");
    start_->PrintsPort(server_.port());
    road_ = {"--varneld"};
    road_env_ = "VARNELD_BIN_PATH=" + Quoted(start_->path().string());
  }
  // The recorded request's fields.
  base::json::Map Asked(int n) {
    // Requests are numbered from 1 over the whole test: the second command's request is number 2.
    // A record without a request object gives an empty map.
    base::json::Map recorded = Object(server_.Request(n));
    const base::json::Value* request = recorded.Find("request");
    return request && request->IsMap() ? request->AsMap() : base::json::Map{};
  }

  varneld::clients::testing::ReplayServer server_;
  std::unique_ptr<varneld::clients::testing::StartCommand> start_;
};

TEST_F(DerivedRoadsTest, OnlyCompletedPreviewsArePrinted) {
  // A failure that names a layer and one with an empty layerId take different error lines, and
  // neither stops the stream: L3 completes after both and is still printed. The final response
  // decides the status, so the run ends with 0 despite the failures.
  server_.Script(R"({"*": {"elements": [
      {"progress": {"layerId": "L1", "type": "COMPLETED"}},
      {"progress": {"layerId": "L2", "type": "FAILED"}},
      {"progress": {"layerId": "", "type": "FAILED"}},
      {"progress": {"layerId": "L3", "type": "COMPLETED"}},
      {"final_response": {}}]}})");
  CliRun run = Cli({"files", "generate-previews", file_id_, "L1", "L2", "L3", "--project-id", project_id_,
                    "--branch-id", "main", "--output-fmt", "/out/%@@2x-%@.png", "--scale", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"type\":\"GENERATE_PREVIEWS_PROGRESS\",\"layerId\":\"L1\"}\n"
            "{\"type\":\"GENERATE_PREVIEWS_PROGRESS\",\"layerId\":\"L3\"}\n"
            "{\"success\":true}\n");
  EXPECT_EQ(run.err,
            "{\"code\":\"exception\",\"message\":\"preview generation failed for layer L2\"}\n"
            "{\"code\":\"exception\",\"message\":\"preview generation failed\"}\n");
  base::json::Map asked = Asked(1);
  // Each "%@" of the flag becomes "%s" and the rest is kept, so "%@@2x-%@" turns into "%s@2x-%s":
  // the second "@" of "%@@" is plain text.
  EXPECT_EQ(asked.Find("output_path_format")->AsText(), "/out/%s@2x-%s.png");
  EXPECT_EQ(asked.Find("branch_id")->AsText(), "main");
  // The command line gave no commit, and the request then asks for "latest".
  EXPECT_EQ(asked.Find("sha")->AsText(), "latest");
  EXPECT_EQ(asked.Find("scale")->AsDouble(), 2.0);
  EXPECT_EQ(asked.Find("layer_ids")->AsList().Size(), 3u);

  // A failed call is the command's failure; nothing runs in-process.
  server_.Script(R"({"*": {"elements": [], "end": "fail", "message": "tool failed for 1 layers"}})");
  run = Cli({"files", "generate-previews", file_id_, "L1", "--project-id", project_id_, "--output-fmt", "/o/%s"});
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out, "");
  // One request per command: the failed call was made once and not repeated.
  EXPECT_EQ(server_.RequestCount(), 2);
}

TEST_F(DerivedRoadsTest, EditingCopyRequestsAndTheFallBack) {
  server_.Script(R"({"*": {"elements": [{"final_response": {}}]}})");
  CliRun run = Cli({"files", "create-editing-file", file_id_, "--project-id", project_id_, "--project-name", "P",
                    "--commit-only", "--master-to-main", "--async"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"success\":true}\n");
  base::json::Map asked = Asked(1);
  EXPECT_EQ(asked.Find("project_name")->AsText(), "P");
  EXPECT_TRUE(asked.Find("commit_only")->AsBool());
  EXPECT_TRUE(asked.Find("master_to_main")->AsBool());
  // This is the --async flag, which travels under another name.
  EXPECT_TRUE(asked.Find("with_concurrency")->AsBool());
  run = Cli({"files", "remove-editing-file", file_id_, "--project-id", project_id_, "--clear-cache"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(Asked(2).Find("clear_cache")->AsBool());

  // A service that cannot be started: the same work in-process.
  start_->Fails(1, "cannot start");
  run = Cli({"files", "create-editing-file", file_id_, "--project-id", project_id_, "--project-name", "P"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"success\":true}\n");
  // The Edits folder can only come from work done in process, since the scripted server writes
  // nothing to the store. The unchanged request count below shows the other half: the service was
  // not asked.
  EXPECT_TRUE(fs::exists(store_dir_ / "Documents" / "com.bohemiancoding.sketch3" / "Edits"));
  EXPECT_EQ(server_.RequestCount(), 2);
}

TEST_F(DerivedRoadsTest, AssetsThroughTheService) {
  // The zero counts must still be printed, and a whole percentage appears as 100 while 62.5 keeps
  // its fraction.
  server_.Script(R"({"*": {"elements": [
      {"progress": {"stepName": "generate-assets", "completed": 0, "total": 0, "percentage": 100}},
      {"progress": {"stepName": "upload-assets", "completed": 1, "total": 2, "percentage": 62.5}},
      {"final_response": {}}]}})");
  CliRun run = Cli({"assets", "export", file_id_, "--project-id", project_id_, "--branch-id", "main"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "{\"type\":\"GENERATE_ASSETS_PROGRESS\",\"stepName\":\"generate-assets\",\"completed\":0,\"total\":0,"
            "\"percentage\":100}\n"
            "{\"type\":\"GENERATE_ASSETS_PROGRESS\",\"stepName\":\"upload-assets\",\"completed\":1,\"total\":2,"
            "\"percentage\":62.5}\n"
            "{\"success\":true}\n");
  EXPECT_EQ(Asked(1).Find("branch_id")->AsText(), "main");

  // This command prints its answer in place of the success line.
  server_.Script(R"({"*": {"elements": [{"final_response": {"has_changes": true}}]}})");
  run = Cli({"assets", "has-changes", "--project-id", project_id_});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "{\"hasChangedAssets\":true}\n");

  // The service started and the call itself failed, so the command fails too; falling back is for
  // a service that cannot be started.
  server_.Script(R"({"*": {"elements": [], "end": "fail", "message": "no tool"}})");
  run = Cli({"assets", "export-changed", head_, "--project-id", project_id_});
  EXPECT_NE(run.status, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(server_.RequestCount(), 3);
}

}  // namespace
}  // namespace cli::cmd::filestest

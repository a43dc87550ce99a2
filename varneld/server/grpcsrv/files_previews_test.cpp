// The Files service's previews: the command-line program's generate-previews
// through the service served in this process, against Sketch's stand-ins.
#include <gtest/gtest.h>

#include "varnel-cli/cmd/internal/previews_roads_test.h"
#include "varneld/server/grpcsrv/internal/served_road_test.h"

namespace varneld::server::grpcsrv {
namespace {

namespace fs = std::filesystem;
using cli::cmd::filestest::CliRun;

using PreviewsServiceTest = internal::ServedRoad<cli::cmd::filestest::PreviewsRoadsTest>;

TEST_F(PreviewsServiceTest, PlugInPreviewsThroughTheService) { PlugInPreviewsScenario(); }

// The tool's partial failure is the call's failure here, though every
// preview is in place.
TEST_F(PreviewsServiceTest, TheToolsPartialFailureEndsTheCall) {
  StartPeer("{}");
  sketch_.Skip(ids_[2]);
  const fs::path out = tmp_ / "out";
  CliRun run = Cli({"files", "generate-previews", file_id_, ids_[0], ids_[2], "--project-id", project_id_, "--use-tool",
                    "--output-fmt", (out / "%@.png").string()});
  EXPECT_NE(run.status, 0) << run.err;
  EXPECT_EQ(Previewed(CliRun{0, run.out + "{\"success\":true}\n", ""}), (std::multiset<std::string>{ids_[0], ids_[2]}));
  EXPECT_TRUE(fs::exists(out / (ids_[2] + ".png")));
  EXPECT_EQ(AskedOfPlugIn(), "['" + ids_[2] + "']\n");
  EXPECT_EQ(run.err, "{\"code\":\"exception\",\"message\":\"some previews could not be found\"}\n");
}

}  // namespace
}  // namespace varneld::server::grpcsrv

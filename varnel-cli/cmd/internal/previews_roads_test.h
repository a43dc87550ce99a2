// Previews of the files group, run on whichever road the fixture sets: in
// process here, through the service in the service's tests. Sketch's
// stand-ins: the tool of a stand-in bundle and the plug-in's python3 socket
// peer.
#pragma once

#include <memory>
#include <set>
#include <sstream>

#include "plugin/client/internal/test_peer.h"
#include "testutil/sketch/app.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd::filestest {

class PreviewsRoadsTest : public FilesCommandsTest {
 protected:
  void SetUp() override {
    FilesCommandsTest::SetUp();
    std::istringstream listed(Git("git ls-tree --name-only HEAD:" + file_id_ + ".varnel/data/"));
    for (std::string id; std::getline(listed, id) && ids_.size() < 4;) ids_.push_back(id);
    ASSERT_EQ(ids_.size(), 4u);
  }
  void StartPeer(const std::string& settings) {
    const fs::path socket = home_ / ".varnel" / "com.bohemiancoding.sketch3" / "sketch.sock";
    fs::create_directories(socket.parent_path());
    peer_ = std::make_unique<plugin::client::internal::ChildProcess>(
        "exec /usr/bin/python3 " +
        Quoted((testutil::SourceDir() / "desktop-api/files/testdata/preview_peer.py").string()) + " " +
        Quoted(socket.string()) + " " + Quoted(record_.string()) + " " + Quoted(settings));
    ASSERT_TRUE(plugin::client::internal::WaitForFile(socket, std::chrono::seconds(30)));
  }
  // The object ids of the plug-in's "generate-previews" requests, sorted.
  std::string AskedOfPlugIn() {
    if (!fs::exists(record_)) return "";
    return testutil::MustRun(
        "/usr/bin/python3 -c 'import json,sys\nfor l in open(sys.argv[1]):\n j=json.loads(l)\n"
        " if j[\"_type\"]==\"generate-previews\": print(sorted(j[\"objectIdsFile\"]))' " +
            Quoted(record_.string()),
        tmp_.path());
  }
  // The layer ids of the progress lines, which must all be whole; the last
  // line is the final response.
  std::multiset<std::string> Previewed(const CliRun& run) {
    std::multiset<std::string> ids;
    auto lines = testutil::Lines(run.out);
    EXPECT_FALSE(lines.empty());
    if (lines.empty()) return ids;
    EXPECT_EQ(lines.back(), R"({"success":true})");
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      base::json::Map line = Object(lines[i]);
      EXPECT_EQ(line.Size(), 2u) << lines[i];
      const base::json::Value* type = line.Find("type");
      const base::json::Value* id = line.Find("layerId");
      EXPECT_TRUE(type && type->IsText() && *type->IfText() == "GENERATE_PREVIEWS_PROGRESS") << lines[i];
      if (id && id->IsText()) ids.insert(*id->IfText());
    }
    return ids;
  }
  // Whether every id has a PNG at the format's path: python3 reads the signature.
  std::string PNGs(const fs::path& dir) {
    std::string script =
        "import sys\nprint(all(open(sys.argv[1] + '/' + i + '.png', 'rb').read(8) == "
        "b'\\x89PNG\\r\\n\\x1a\\n' for i in sys.argv[2:]))";
    std::string cmd = "/usr/bin/python3 -c " + Quoted(script) + " " + Quoted(dir.string());
    for (const auto& id : ids_) cmd += " " + id;
    return testutil::MustRun(cmd, tmp_.path());
  }

  // Previews of a file's layers by the plug-in alone, "%@" in the format:
  // its replies arrive on tasks of their own, and every line stays whole.
  void PlugInPreviewsScenario() {
    StartPeer("{}");
    const fs::path plugin_out = tmp_ / "plugin";
    std::vector<std::string> args = {"files", "generate-previews", file_id_};
    args.insert(args.end(), ids_.begin(), ids_.end());
    args.insert(args.end(), {"--project-id", project_id_, "--output-fmt", (plugin_out / "%@.png").string()});
    CliRun run = Cli(args);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(Previewed(run), std::multiset<std::string>(ids_.begin(), ids_.end()));
    EXPECT_EQ(PNGs(plugin_out), "True\n");
    EXPECT_TRUE(sketch_.Calls().empty());
    EXPECT_EQ(AskedOfPlugIn(), "['" + ids_[0] + "', '" + ids_[1] + "', '" + ids_[2] + "', '" + ids_[3] + "']\n");
  }

  testutil::sketch::StandInSketch sketch_{tmp_.path()};
  fs::path record_ = tmp_ / "plugin-record";
  std::unique_ptr<plugin::client::internal::ChildProcess> peer_;
  std::vector<std::string> ids_;
};

}  // namespace cli::cmd::filestest

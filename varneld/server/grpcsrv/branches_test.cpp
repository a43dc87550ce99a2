// The Branches service: a new name reaches the Sketch plug-in's stand-in,
// asked directly and through varnel-cli's rename.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "plugin/client/internal/test_peer.h"
#include "plugin/manager/manager.h"
#include "varneld/server/grpcsrv/internal/fixture_test.h"

namespace varneld::server::grpcsrv {
namespace {

using namespace std::chrono_literals;
namespace peer = plugin::client::internal;

class BranchesServiceTest : public internal::ServiceFixture {
 protected:
  void SetUp() override {
    ServiceFixture::SetUp();
    const std::filesystem::path socket = home_ / ".varnel/com.bohemiancoding.sketch3/sketch.sock";
    std::filesystem::create_directories(socket.parent_path());
    sketch_ = std::make_unique<peer::ChildProcess>(
        "exec python3 " + (testutil::SourceDir() / "plugin/client/testdata/peer.py").string() + " " +
        socket.string() + " answer " + record_.string());
    ASSERT_TRUE(peer::WaitForFile(socket, 15s));
    // As the service's start sets them up: Sketch found running, and the
    // notifier of plug-in requests; clients of earlier homes are dropped.
    auto& manager = plugin::manager::SharedManager();
    ASSERT_FALSE(manager.CloseAll());
    ASSERT_FALSE(manager.SetAppManager(std::make_shared<peer::StubApps>()));
    // Installed once per process.
    (void)manager.SetNotifier(std::make_shared<plugin::client::Notifier>());
  }
  void TearDown() override {
    (void)plugin::manager::SharedManager().CloseAll();
    ServiceFixture::TearDown();
  }

  // The notices the plug-in received, waited for until `count` came.
  std::string Notices(size_t count) {
    const std::string check = "import json\nseen = [json.loads(l) for l in open('" + record_.string() +
                              "') if l.strip()]\nfor m in seen:\n    if m.get('_type') == 'notify-branches-update':\n"
                              "        print(m['projectId'], m['branchId'], m['branchName'], "
                              "len(m['_identifier']) == 36)\n";
    testutil::WriteFileOrDie(tmp_ / "notices.py", check);
    std::string out;
    for (int i = 0; i < 150; ++i) {
      if (std::filesystem::exists(record_)) out = testutil::MustRun("/usr/bin/python3 notices.py", tmp_.path());
      if (testutil::Lines(out).size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }

  std::filesystem::path record_ = tmp_ / "record";
  std::unique_ptr<peer::ChildProcess> sketch_;
};

TEST_F(BranchesServiceTest, NotifyUpdateReachesTheSketchPlugin) {
  auto stub = varneld::BranchesService::NewStub(channel_);
  varneld::BranchesNotifyUpdateRequest request;
  request.set_project_id("p1");
  request.set_branch_id("b1");
  request.set_branch_name("New name");
  auto [messages, status] = internal::ReadAll<varneld::BranchesNotifyUpdateResponse>(
      *stub, &varneld::BranchesService::Stub::NotifyUpdate, request);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].has_final_response());
  EXPECT_EQ(Notices(1), "p1 b1 New name True\n");

  request.mutable_config()->set_store_impl(static_cast<varneld::StoreImpl>(7));
  auto [none, refused] = internal::ReadAll<varneld::BranchesNotifyUpdateResponse>(
      *stub, &varneld::BranchesService::Stub::NotifyUpdate, request);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_TRUE(none.empty());
}

TEST_F(BranchesServiceTest, ARenameByTheCommandLineProgramIsAnnounced) {
  testutil::CommandResult made =
      Cli({"branches", "create", "Feature", "--parent-id", "master", "--project-id", project_->ID()});
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const std::string id = made.out.substr(made.out.find("\"id\":\"") + 6, 36);
  // A status change alone announces nothing; a rename does.
  testutil::CommandResult status =
      Cli({"--varneld", "branches", "update", id, "--project-id", project_->ID(), "--status", "review"});
  ASSERT_EQ(status.exit_code, 0) << status.out;
  testutil::CommandResult renamed =
      Cli({"--varneld", "branches", "update", id, "--project-id", project_->ID(), "--name", " Better "});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.out;
  EXPECT_NE(renamed.out.find("\"name\":\"Better\""), std::string::npos) << renamed.out;
  EXPECT_EQ(Notices(1), project_->ID() + " " + id + " Better True\n");
  EXPECT_EQ(start_->Read("runs"), "run\n");
}

}  // namespace
}  // namespace varneld::server::grpcsrv

namespace varneld::server::grpcsrv {
namespace {

// An installed application whose executable is a copy of sleep, running.
class RunningApp {
 public:
  RunningApp(const std::filesystem::path& apps, const std::string& name, const std::string& bundle_id) {
    const std::filesystem::path contents = apps / (name + ".app") / "Contents";
    std::filesystem::create_directories(contents / "MacOS");
    testutil::WriteFileOrDie(contents / "Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>" + bundle_id +
                                 "</string><key>CFBundleExecutable</key><string>" + name +
                                 "</string></dict></plist>");
    std::filesystem::copy_file("/bin/sleep", contents / "MacOS" / name);
    process_ = std::make_unique<peer::ChildProcess>("exec '" + (contents / "MacOS" / name).string() + "' 600");
  }

 private:
  std::unique_ptr<peer::ChildProcess> process_;
};

// Through the real service program: the XD plug-in registered over the
// websocket endpoint and the Sketch plug-in both hear of a rename.
TEST_F(BranchesServiceTest, TheServiceProgramAnnouncesARenameToBothPlugins) {
  const std::filesystem::path apps = home_ / "Applications";
  RunningApp xd(apps, "XD", "com.adobe.xd");
  RunningApp sketch(apps, "Sketch", "com.bohemiancoding.sketch3");
  // The start of each command pings the running instance and takes over
  // from one that does not answer in time, which drops the plug-ins'
  // connections: the wait is long enough for a slowed, loaded service.
  const std::string env = "VARNEL_APPLICATIONS_PATH='" + apps.string() + "' VARNELD_TEST_PING_MS=30000";
  // The instance ends with the test, however it ends.
  struct Stop {
    std::string command;
    ~Stop() { (void)testutil::Run(command); }
  } stop{"export HOME='" + home_.string() + "'; '" VARNELD_PATH "' stop"};

  // The rename's own start finds the service running already.
  testutil::CommandResult made =
      Cli({"--varneld", "commits", "list", "--branch-id", "master", "--project-id", project_->ID()}, VARNELD_PATH, env);
  ASSERT_EQ(made.exit_code, 0) << made.out;
  const std::string port = testutil::MustRun(
      "/usr/bin/python3 -c 'import json; print(json.load(open(\"" +
      (home_ / "Library/Application Support/Varnel/varneld.state").string() + "\"))[\"port\"], end=\"\")'");
  const std::filesystem::path xd_record = tmp_ / "xd-record";
  const std::string key = "p:" + project_->ID() + ",b:master,f:00000000-0000-4000-8000-000000000001,s:HEAD";
  peer::ChildProcess plugin("exec /usr/bin/python3 '" +
                            (testutil::SourceDir() / "varneld/server/httpsrv/testdata/ws_client.py").string() + "' " +
                            port + " 'ws://127.0.0.1:" + port + "/register_client?id=" + key +
                            "&bundle-id=com.adobe.xd' file:// stay '" + xd_record.string() + "'");
  for (int i = 0; i < 300 && !std::filesystem::exists(xd_record); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(std::filesystem::exists(xd_record));

  testutil::CommandResult created =
      Cli({"branches", "create", "Feature", "--parent-id", "master", "--project-id", project_->ID()});
  ASSERT_EQ(created.exit_code, 0) << created.out;
  const std::string id = created.out.substr(created.out.find("\"id\":\"") + 6, 36);
  testutil::CommandResult renamed =
      Cli({"--varneld", "branches", "update", id, "--project-id", project_->ID(), "--name", "Shared"}, VARNELD_PATH,
          env);
  EXPECT_EQ(renamed.exit_code, 0) << renamed.out;
  EXPECT_EQ(Notices(1), project_->ID() + " " + id + " Shared True\n");
  std::string xd_seen;
  for (int i = 0; i < 150 && xd_seen.find("notify-branches-update") == std::string::npos; ++i) {
    std::this_thread::sleep_for(100ms);
    xd_seen = testutil::ReadFileOrDie(xd_record);
  }
  EXPECT_EQ(xd_seen, "open\nrequest notify-branches-update\n");
}

}  // namespace
}  // namespace varneld::server::grpcsrv

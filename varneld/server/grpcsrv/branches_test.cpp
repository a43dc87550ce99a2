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

/*
 * These tests drive ClientManager through its public calls and check when a client is made,
 * reused, replaced and closed. Each fixture test points HOME at a fresh temporary folder, so the
 * Sketch socket paths the manager derives land there. Failures come from a blocked socket folder,
 * an absent notifier, an unknown bundle and a transport whose close fails. One test runs a Python
 * peer on the Sketch socket and reads the request it recorded, which shows what a client really
 * sends.
 */
#include "plugin/manager/manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>

#include "plugin/client/internal/test_peer.h"
#include "plugin/client/server_client.h"
#include "plugin/client/transport/transport.h"
#include "plugin/message/climsg/climsg.h"
#include "testutil/testutil.h"

namespace plugin::manager {
namespace {

namespace fs = std::filesystem;
using client::internal::StubApps;

constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";
constexpr std::string_view kXD = "com.adobe.xd";

// Enough to let an XD client be made; the callback returns an error, since no test here expects it
// to run.
std::shared_ptr<client::Notifier> AnyNotifier() {
  return std::make_shared<client::Notifier>(client::Notifier{
      [](std::string_view, std::string_view, client::OnProgress)
          -> base::Result<std::shared_ptr<message::Outgoing>> { return std::unexpected(base::Error::New("unused")); },
      nullptr, {}});
}

// An accepted connection whose close fails (after it woke the reader).
class StuckTransport final : public client::transport::ServerTransport {
 public:
  // Sets the flag and wakes Read before returning the error, so the reader still ends although the
  // close counts as failed.
  base::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Error::New("close refused");
  }
  base::Error Connect(const base::Context&) override { return {}; }
  base::Result<std::map<std::string, std::string>> DebugInfo() override { return std::map<std::string, std::string>{}; }
  client::transport::ReadResult Read() override {
    std::unique_lock lock(mu_);
    // Blocks until Close has run; the predicate also covers a Close that came before the wait,
    // whose wake-up would otherwise be missed.
    cv_.wait(lock, [&] { return closed_; });
    return {"", client::transport::ErrClosedConnection};
  }
  base::Error SendMessage(const base::Context&, const message::Outgoing&) override { return {}; }

 private:
  std::mutex mu_;  // guards closed_
  std::condition_variable cv_;
  bool closed_ = false;
};

// home_ is declared before manager_, so the folder is made first and outlives the manager that
// uses paths in it.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("HOME", home_.path().c_str(), 1); }
  testutil::TempDir home_;
  ClientManager manager_{std::make_shared<StubApps>()};
};

TEST_F(ManagerTest, OneSketchClientUntilItCloses) {
  // The mode asked of mkdir is masked by the umask, so it is fixed here: 0755 with 022 masked
  // stays 0755, while an inherited 077 could leave 0700.
  umask(022);
  const fs::path dir = home_ / ".varnel/com.bohemiancoding.sketch3";
  auto first = manager_.Get(kSketch);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_TRUE(first->created);
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file-type bits and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(*socketPath(kSketch), (dir / "sketch.sock").string());

  auto again = manager_.Get(kSketch);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->client, first->client);

  // An Error tests true when it holds a failure, so ASSERT_FALSE means that the close succeeded.
  ASSERT_FALSE(first->client->Close());
  auto replaced = manager_.Get(kSketch);
  EXPECT_TRUE(replaced->created);
  EXPECT_NE(replaced->client, first->client);
}

TEST_F(ManagerTest, KindsByBundleIdentifier) {
  // A socket folder that cannot be made.
  testutil::WriteFileOrDie(home_ / ".varnel", "not a folder");
  struct Case {
    std::string_view bundle;
    std::string want;  // the failure's text; empty: a client
  };
  // XD fails here only because no notifier has been set yet; the same identifier succeeds further
  // down.
  const Case kCases[] = {
      {kSketch, "could not find the socket path: stat " + (home_ / ".varnel").string()},
      {kXD, "could not create a new server-client. notifier doesn't exist"},
      {"com.example.app", "no client for app com.example.app"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.bundle);
    auto got = manager_.Get(c.bundle);
    ASSERT_FALSE(got.has_value());
    // Only the start is compared, because the system's own error text may follow the path.
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  // The null message does no harm, as the lookup of the client fails first; Send and Close put the
  // same prefix before the text from Get.
  EXPECT_EQ(manager_.Send({}, "com.example.app", nullptr).err.Message(),
            "could not get client for bundle com.example.app: no client for app com.example.app");
  EXPECT_EQ(manager_.Close("com.example.app").Message(),
            "could not get client for bundle com.example.app: no client for app com.example.app");

  // Nothing was cached, so a notifier may still come.
  ASSERT_FALSE(manager_.SetNotifier(AnyNotifier()));
  auto xd = manager_.Get(kXD);
  ASSERT_TRUE(xd.has_value()) << xd.error().Message();
  EXPECT_NE(std::dynamic_pointer_cast<client::ServerClient>(xd->client), nullptr);
  // The XD client is now cached, so the same call that succeeded above is refused.
  EXPECT_EQ(manager_.SetNotifier(AnyNotifier()).Message(), "cannot set notifier if clients are already created");

  // Illustrator's client dials nothing until it sends.
  auto illustrator = manager_.Get("com.adobe.illustrator");
  ASSERT_TRUE(illustrator.has_value());
  EXPECT_TRUE(illustrator->created);
  EXPECT_FALSE(illustrator->client->IsClosed());
  EXPECT_EQ(IllustratorURL(), "ws://localhost:9001");
  EXPECT_FALSE(manager_.CloseAll());
}

TEST_F(ManagerTest, CloseAllTriesEveryClientAndKeepsThem) {
  ASSERT_FALSE(manager_.SetNotifier(AnyNotifier()));
  auto xd = manager_.Get(kXD);
  ASSERT_TRUE(xd.has_value());
  auto server = std::dynamic_pointer_cast<client::ServerClient>(xd->client);
  // Gives the XD client a live connection, which makes its close report the transport's failure.
  ASSERT_FALSE(server->RegisterClient("p:11111111-1111-4111-8111-111111111111,b:main,f:22222222-2222-4222-8222-"
                                      "222222222222,s:HEAD",
                                      std::make_unique<StuckTransport>()));
  // The manager's map is ordered by identifier, and "com.adobe.xd" sorts before
  // "com.bohemiancoding.sketch3". A walk in key order therefore meets the failing client first,
  // and a closed Sketch client proves that the walk went on.
  auto sketch = manager_.Get(kSketch);
  ASSERT_TRUE(sketch.has_value());

  client::internal::LogRecorder log;
  base::Error err = manager_.CloseAll();
  EXPECT_EQ(err.Message(), "could not close the client for com.adobe.xd: close refused");
  EXPECT_NE(log.Text().find("could not close the client for com.adobe.xd"), std::string::npos);
  EXPECT_TRUE(sketch->client->IsClosed()) << "attempted after the failure";
  // The XD client counts as closed even though its transport reported an error.
  EXPECT_TRUE(server->IsClosed());
  // Both stay cached until a Get replaces them.
  EXPECT_TRUE(base::Is(manager_.SetNotifier(AnyNotifier()), ErrNotifierAfterClients));
  // The cached Sketch client is closed, so Get makes a new one instead of handing it back.
  EXPECT_TRUE(manager_.Get(kSketch)->created);
}

TEST_F(ManagerTest, CLIPathReachesOnlyLaterClients) {
  manager_.SetCLIPath("/first/varnel-cli");
  auto sketch = manager_.Get(kSketch);
  ASSERT_TRUE(sketch.has_value());
  // Set after the client was made, so the request sent below must still carry the first path.
  manager_.SetCLIPath("/second/varnel-cli");
  const std::string socket = *socketPath(kSketch);
  const fs::path record = home_ / "record";
  client::internal::ChildProcess peer("exec python3 " +
                                      (testutil::SourceDir() / "plugin/client/testdata/peer.py").string() + " " +
                                      socket + " finish-with:{} " + record.string());
  // The socket file appears once the peer has bound it; sending earlier could find nothing to
  // connect to.
  ASSERT_TRUE(client::internal::WaitForFile(socket, std::chrono::seconds(15)));
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  client::SendResult sent = manager_.Send(ctx, kSketch, std::make_shared<message::climsg::Ping>());
  cancel();
  ASSERT_FALSE(sent.err) << sent.err.Message();
  EXPECT_NE(testutil::ReadFileOrDie(record).find("\"_cliPath\":\"/first/varnel-cli\""), std::string::npos);
  EXPECT_FALSE(manager_.CloseAll());
}

TEST(SharedManager, IsOneForTheProcess) {
  EXPECT_EQ(&SharedManager(), &SharedManager());
  // The failed Get caches nothing, so the CloseAll below has no client from this test to close.
  EXPECT_EQ(SharedManager().Get("com.example.app").error().Message(), "no client for app com.example.app");
  EXPECT_FALSE(SharedManager().CloseAll());
}

}  // namespace
}  // namespace plugin::manager

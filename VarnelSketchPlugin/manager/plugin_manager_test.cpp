/*
 * Drives a PluginManager through its real socket: each test fills in handlers and settings, calls
 * Start, sends JSON requests from a python3 process and checks the replies. The fixture gives
 * every test a temporary HOME, and settings, host bundle and handlers have to be in place before
 * Start, which creates the manager. Gate holds handlers open so that the number running at once
 * can be observed from the test's thread while the client still waits. Around the replies, the
 * tests check error reports, the command-line tool's path, the socket folder's permissions and
 * facts read from the host's bundle.
 */
#include "VarnelSketchPlugin/manager/plugin_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <future>
#include <sstream>
#include <thread>

#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "base/json/decode.h"
#include "testutil/capture_server.h"
#include "testutil/testutil.h"

namespace sketchplugin::manager {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// Handlers that hold their request until the test lets them go.
class Gate {
 public:
  // Marks the start, waits for a release, then counts the end.
  void Pass(const std::string& name) {
    // The name is recorded before the wait, so AwaitStarted and Started also see handlers that are
    // still held. The wait gives up the mutex, which lets further handlers enter and raise
    // max_active_.
    std::unique_lock lock(mu_);
    started_.push_back(name);
    max_active_ = std::max(max_active_, ++active_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_ > 0; });
    // Each pass uses up one permit, so Release(1) lets exactly one handler go even though all of
    // the waiting ones are woken.
    --released_;
    --active_;
  }
  // Permits add up and are kept: a release made before a handler reaches its wait is not lost.
  // Waking all waiters matters because one call may free several.
  void Release(int n) {
    std::lock_guard lock(mu_);
    released_ += n;
    cv_.notify_all();
  }
  // Waits (generously) until `n` have started.
  bool AwaitStarted(size_t n) {
    // Counts all starts so far, not the handlers now active: after five starts and one end, a
    // sixth start satisfies n = 6. Gives false after 120 seconds, so callers assert on the result.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 120s, [&] { return started_.size() >= n; });
  }
  std::vector<std::string> Started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int MaxActive() {
    std::lock_guard lock(mu_);
    // The highest number held at the same moment over the gate's whole life; it does not fall when
    // handlers leave.
    return max_active_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  std::vector<std::string> started_;
  int active_ = 0, max_active_ = 0, released_ = 0;
};

// A home of its own (socket, settings, store), the stand-in Sketch, and
// python3 clients on the manager's socket.
class PluginManagerTest : public ::testing::Test {
 protected:
  // HOME moves to the temporary folder before a manager exists, because the socket path that Start
  // waits for lies under it. The old value is kept for TearDown.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    sketch_.DistributedCenter().AddObserver(kServerStartedNotification, nullptr,
                                            [this](const hostapi::Notification&) { ++notifications_; });
  }
  void TearDown() override {
    // The manager ends while HOME still names the temporary folder. Left to the fixture's
    // destructor, it would outlive notifications_, which is declared after it and so destroyed
    // first, though the observer counts into it.
    manager_.reset();
    setenv("HOME", old_home_.c_str(), 1);
    unsetenv("VARNEL_SKETCH_PLUGIN_DSN");
  }
  void Settings(const json::Map& config) {
    // The call's result converts to true on failure, hence ASSERT_FALSE. A fatal assertion in a
    // helper leaves only the helper; the test body goes on.
    ASSERT_FALSE(sketch_.StandardUserDefaults().SetObjectForKey("varnel-config", config));
  }
  void Start() {
    manager_ = std::make_unique<PluginManager>(sketch_);
    // Handlers are handed over before the server starts, so that no request can arrive ahead of
    // its handler. Additions to handlers_ after Start do not reach the manager through this loop.
    for (auto& [type, handler] : handlers_) manager_->SetHandler(type, handler);
    manager_->StartServer();
    // The second start is deliberate: the tests expect one reply and one notification per request
    // all the same.
    manager_->StartServer();
    socket_ = home_ / ".varnel" / sketch_.MainBundleInfo().bundle_identifier / "sketch.sock";
    // The socket's file may appear some time after StartServer returns, so this polls every 10 ms
    // for up to 120 seconds. The path uses the bundle identifier, so a test that changes the
    // bundle does so before Start.
    for (auto end = std::chrono::steady_clock::now() + 120s; !fs::exists(socket_);) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "no socket at " << socket_;
      std::this_thread::sleep_for(10ms);
    }
  }
  // Sends the requests at once from python3; the finished replies in order.
  std::future<std::vector<json::Map>> Send(std::vector<std::string> requests) {
    // Paths and requests are put between single quotes for the shell, so none of them may contain
    // a single quote.
    std::string command = "/usr/bin/python3 '" +
                          (testutil::SourceDir() / "VarnelSketchPlugin/manager/testdata/requests.py").string() + "' '" +
                          socket_.string() + "'";
    for (const auto& r : requests) command += " '" + r + "'";
    // A thread of its own runs the client, so the test can watch and release its gate while
    // requests are pending. The command is captured by value because the local string is gone by
    // then. The future is ready once the client has ended.
    return std::async(std::launch::async, [command] {
      auto run = testutil::Run(command);
      EXPECT_EQ(run.exit_code, 0);
      std::vector<json::Map> replies;
      std::istringstream in(run.out);
      // Each output line has to be one whole JSON object; its position in the vector is the order
      // of the output.
      for (std::string line; std::getline(in, line);) replies.push_back(json::Decode(line)->AsMap());
      return replies;
    });
  }
  static std::string Request(std::string_view id, std::string_view type, std::string_view extra = "") {
    // Joins text without escaping, so the parts must already be valid inside JSON, and `extra`
    // brings its own leading comma. Request("C1", "close-files") gives
    // {"_identifier":"C1","_type":"close-files"}.
    return "{\"_identifier\":\"" + std::string(id) + "\",\"_type\":\"" + std::string(type) + "\"" +
           std::string(extra) + "}";
  }
  static std::map<std::string, json::Map> ById(const std::vector<json::Map>& replies) {
    std::map<std::string, json::Map> out;
    // A later reply with the same identifier replaces the earlier one, so the map's size is the
    // number of distinct requests answered.
    for (const auto& r : replies) out[r.Find("_identifier")->AsText()] = r;
    return out;
  }

  testutil::TempDir home_;
  std::string old_home_;
  host::StandInSketch sketch_;
  std::map<std::string, RequestHandler> handlers_;
  std::unique_ptr<PluginManager> manager_;
  fs::path socket_;
  // Atomic because the observer may run on another thread than the one that reads the count.
  std::atomic<int> notifications_ = 0;
};

// Six slow requests run five at a time; a preview sent after them starts
// only once the sixth has; an unknown type gets its empty finished reply.
TEST_F(PluginManagerTest, FiveAtATimeAndPreviewsBehindTheSixth) {
  Gate gate;
  std::atomic<bool> preview_started = false;
  handlers_["list-open-files"] = [&](const std::shared_ptr<sdk::SketchMessage>& m, const ReplyBlock& reply) {
    gate.Pass(m->Identifier());
    // A progress message goes out ahead of the finished one; the checks below look only at
    // finished replies.
    reply(m->ProgressMessage(json::Map{{"step", 1}}));
    reply(m->FinishedMessage(json::Map{{"files", json::List()}}));
    return base::Error();
  };
  handlers_["generate-previews"] = [&](const std::shared_ptr<sdk::SketchMessage>& m, const ReplyBlock& reply) {
    preview_started = true;
    reply(m->FinishedMessage(json::Map{{"previews", json::List()}}));
    return base::Error();
  };
  Start();
  std::vector<std::string> requests;
  for (int i = 1; i <= 6; ++i) requests.push_back(Request("L" + std::to_string(i), "list-open-files"));
  requests.push_back(Request("P", "generate-previews"));
  requests.push_back(Request("F", "foo"));
  requests.push_back(Request("S", "server-ping"));
  auto replies = Send(requests);

  ASSERT_TRUE(gate.AwaitStarted(5));
  // Give a wrong sixth or an early preview every chance to show.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(gate.Started().size(), 5u);
  EXPECT_FALSE(preview_started);
  // One permit ends one of the five, and only the place it frees lets the sixth start. The other
  // five permits then match the five still held, six permits for six passes.
  gate.Release(1);
  ASSERT_TRUE(gate.AwaitStarted(6));
  gate.Release(5);

  auto by_id = ById(replies.get());
  // Six lists, the preview, foo and server-ping make nine. The size is asserted first because
  // operator[] below would quietly add an empty map for an absent identifier.
  ASSERT_EQ(by_id.size(), 9u);
  EXPECT_TRUE(preview_started);
  // Exactly five shows both that the limit was reached and that the sixth never ran beside the
  // other five.
  EXPECT_EQ(gate.MaxActive(), 5);
  for (int i = 1; i <= 6; ++i) {
    EXPECT_EQ(by_id["L" + std::to_string(i)].Find("_type")->AsText(), "finished:list-open-files");
  }
  EXPECT_EQ(by_id["P"].Find("_type")->AsText(), "finished:generate-previews");
  for (const char* id : {"F", "S"}) {
    SCOPED_TRACE(id);
    // The two fields are _identifier and _type. Neither foo nor server-ping has a handler in this
    // test.
    EXPECT_EQ(by_id[id].Size(), 2u) << "only the envelope";
  }
  EXPECT_EQ(by_id["F"].Find("_type")->AsText(), "finished:foo");
  EXPECT_EQ(by_id["S"].Find("_type")->AsText(), "finished:server-ping");
  EXPECT_EQ(notifications_, 9);
}

// Failing handlers give one error reply each and one report each through the
// real varnel-cli; the upgrade handler's failure gives an empty reply and no
// report; the limit of five is whole afterwards.
TEST_F(PluginManagerTest, FailuresAreAnsweredAndReported) {
  testutil::CaptureServer server;
  // The address of the capturing server is in the environment before Start, so it is there for
  // whatever the manager runs later; TearDown removes it.
  setenv("VARNEL_SKETCH_PLUGIN_DSN", server.Dsn().c_str(), 1);
  Settings({{"cliPath", VARNEL_CLI_PATH}, {"env", "release"}, {"storePath", (home_ / "store").string()}});
  Gate gate;
  handlers_["open-file-path"] = [](const std::shared_ptr<sdk::SketchMessage>&, const ReplyBlock&) {
    return base::Error::New("no such document");
  };
  // The body only throws, so without the written return type the lambda would return void and not
  // fit the handlers' base::Error result.
  handlers_["close-files"] = [](const std::shared_ptr<sdk::SketchMessage>&, const ReplyBlock&) -> base::Error {
    throw std::runtime_error("thrown while closing");
  };
  handlers_["upgrade-files-at-paths"] = [](const std::shared_ptr<sdk::SketchMessage>&,
                                           const ReplyBlock&) -> base::Error {
    throw std::runtime_error("upgrade failed");
  };
  handlers_["list-open-files"] = [&](const std::shared_ptr<sdk::SketchMessage>& m, const ReplyBlock& reply) {
    gate.Pass(m->Identifier());
    reply(m->FinishedMessage({}));
    return base::Error();
  };
  Start();
  std::vector<std::string> requests;
  for (int i = 1; i <= 3; ++i) {
    requests.push_back(Request("O" + std::to_string(i), "open-file-path", R"(,"filePath":"/x.sketch")"));
    requests.push_back(Request("C" + std::to_string(i), "close-files"));
  }
  requests.push_back(Request("U", "upgrade-files-at-paths", R"(,"filePaths":["/a.sketch"])"));
  for (int i = 1; i <= 5; ++i) requests.push_back(Request("L" + std::to_string(i), "list-open-files"));
  auto replies = Send(requests);
  // Seven requests fail here, more than the limit of five. If a failure kept its place, the five
  // held handlers could not all be running, and this wait would time out.
  ASSERT_TRUE(gate.AwaitStarted(5)) << "the limit lost a place";
  EXPECT_EQ(gate.MaxActive(), 5);
  gate.Release(5);

  auto by_id = ById(replies.get());
  ASSERT_EQ(by_id.size(), 12u);
  for (int i = 1; i <= 3; ++i) {
    const auto& open = by_id["O" + std::to_string(i)];
    EXPECT_EQ(open.Find("error")->AsText(), "no such document");
    // Identifier, type and error: a failed request's reply carries nothing else.
    EXPECT_EQ(open.Size(), 3u);
    EXPECT_EQ(by_id["C" + std::to_string(i)].Find("error")->AsText(), "thrown while closing");
  }
  EXPECT_EQ(by_id["U"].Size(), 2u) << "an empty finished reply";
  EXPECT_EQ(by_id["U"].Find("_type")->AsText(), "finished:upgrade-files-at-paths");

  // Reports travel apart from the replies and may come later, so having all twelve replies does
  // not mean that all six reports are in.
  for (auto end = std::chrono::steady_clock::now() + 120s; server.Count() < 6;) {
    ASSERT_LT(std::chrono::steady_clock::now(), end) << server.Count() << " reports came";
    std::this_thread::sleep_for(20ms);
  }
  std::map<std::string, int> types;
  for (int n = 1; n <= 6; ++n) {
    json::Value event(server.Event(n).second);
    const json::Value* type = event.FindPath({"extra", "_type"});
    ASSERT_TRUE(type && type->IsText());
    ++types[type->AsText()];
    const json::Value* fingerprint = event.FindPath({"fingerprint"});
    ASSERT_TRUE(fingerprint && fingerprint->IsList());
    // The type is the last part of the fingerprint, so the three failures of one type share a
    // fingerprint while the two types differ.
    EXPECT_EQ(fingerprint->AsList(), (json::List{"RTOSKetchPluginManager#startServer", "message", type->AsText()}));
    const std::string id = event.FindPath({"event_id"})->AsText();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_NE(event.FindPath({"extra", "stack"}), nullptr);
  }
  EXPECT_EQ(types, (std::map<std::string, int>{{"close-files", 3}, {"open-file-path", 3}}));
  EXPECT_EQ(server.Count(), 6) << "the upgrade's failure is not reported";
}

// A request's "_cliPath" is taken only when it names an executable regular
// file called varnel-cli by an absolute path; the next command then runs it.
TEST_F(PluginManagerTest, CliPathFromRequests) {
  // Both scripts print the same JSON whatever their arguments, so the last check can run either
  // without a store behind it.
  const fs::path good = home_ / "a/varnel-cli", other = home_ / "b/varnel-cli";
  for (const auto& p : {good, other}) {
    testutil::WriteFileOrDie(p, "#!/bin/sh\necho '{\"projectId\":\"p\",\"branchId\":\"b\",\"hasChanges\":true}'\n");
    fs::permissions(p, fs::perms::owner_all);
  }
  testutil::WriteFileOrDie(home_ / "c/varnel-cli", "#!/bin/sh\n");
  testutil::WriteFileOrDie(home_ / "d/tool", "#!/bin/sh\n");
  fs::permissions(home_ / "d/tool", fs::perms::owner_all);
  // A folder normally has execute bits too, so this case needs the check for a regular file and
  // not just for an executable one.
  fs::create_directories(home_ / "e/varnel-cli");
  Settings({{"env", "release"}});
  Start();
  const std::string initial = manager_->Config()->CliPath();
  struct Case {
    std::string extra;
    std::string expected;
  };
  // The cases run in order on one manager, so a refused path expects the last accepted one. The
  // relative path, for instance, leaves `good` in place, and the path with ".." is then kept as
  // written, not normalized.
  const Case kCases[] = {
      {",\"_cliPath\":\"" + good.string() + "\"", good.string()},
      {",\"_cliPath\":\"a/varnel-cli\"", good.string()},
      {",\"_cliPath\":\"" + (home_ / "c/varnel-cli").string() + "\"", good.string()},  // not executable
      {",\"_cliPath\":\"" + (home_ / "d/tool").string() + "\"", good.string()},
      {",\"_cliPath\":\"" + (home_ / "e/varnel-cli").string() + "\"", good.string()},  // a folder
      {",\"_cliPath\":\"" + (home_ / "a/../a/varnel-cli").string() + "\"", (home_ / "a/../a/varnel-cli").string()},
      {",\"_cliPath\":\"\"", (home_ / "a/../a/varnel-cli").string()},
      {"", (home_ / "a/../a/varnel-cli").string()},
      {",\"_cliPath\":\"" + other.string() + "\"", other.string()},
  };
  // Were the starting path already `good`, the first case would pass without any change.
  EXPECT_NE(initial, good.string());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.extra);
    // Waits for the reply before reading the configuration, so the path has to be taken by the
    // time the request is answered.
    ASSERT_EQ(Send({Request("X", "foo", c.extra)}).get().size(), 1u);
    EXPECT_EQ(manager_->Config()->CliPath(), c.expected);
  }
  // The answer can only come from the script's "hasChanges":true, as no file "f" was ever stored.
  EXPECT_TRUE(manager_->API().FileHasChanges("f", "p"));
}

}  // namespace
}  // namespace sketchplugin::manager

namespace sketchplugin::manager {
namespace {

// The programs' client makes the socket's folder (mode 0755) when it looks
// for the plug-in before Sketch runs it; the plug-in's server closes that
// folder to other users and serves in it.
TEST_F(PluginManagerTest, AnOpenSocketFolderIsClosedToOthersAndServed) {
  const fs::path folder = home_ / ".varnel" / sketch_.MainBundleInfo().bundle_identifier;
  fs::create_directories(folder);
  // Set explicitly because the mode that create_directories gives depends on the umask.
  fs::permissions(folder, fs::perms(0755));
  Start();
  EXPECT_EQ(socket_.parent_path(), folder);
  EXPECT_EQ(fs::status(folder).permissions(), fs::perms(0700));
  auto replies = Send({Request("Q", "foo")}).get();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].Find("_identifier")->AsText(), "Q");
  EXPECT_EQ(replies[0].Find("_type")->AsText(), "finished:foo");
}

// What the manager reads of the host's bundle at creation, and the paths it
// builds on the configured store.
TEST_F(PluginManagerTest, HostFactsAndPaths) {
  const fs::path app = home_ / "Sketch.app";
  testutil::WriteFileOrDie(app / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3.beta</string>"
                           "<key>CFBundleShortVersionString</key><string>95.3</string>"
                           "<key>CFBuildNumber</key><string>176890</string></dict></plist>\n");
  // Bundle and Info.plist are in place before Start, since the facts are read when the manager is
  // created and Start builds the socket's path from the same identifier.
  sketch_.SetMainBundle({"com.bohemiancoding.sketch3.beta", app});
  Settings({{"storePath", (home_ / "store").string()}});
  Start();
  const api::HostFacts& facts = manager_->Facts();
  EXPECT_EQ(facts.sketch_bundle_id, "com.bohemiancoding.sketch3.beta");
  EXPECT_EQ(facts.sketch_version, "95.3");
  // The plist holds the build number as a string, and the fact is a number; likewise the major
  // version 95 is the part of "95.3" before the dot.
  EXPECT_EQ(facts.sketch_build_number, 176890);
  EXPECT_EQ(manager_->SketchMajorVersion(), 95);
  EXPECT_EQ(manager_->URLManager()->EditingURL(), home_ / "store/Documents/com.bohemiancoding.sketch3.beta/Edits");
  EXPECT_EQ(socket_, home_ / ".varnel/com.bohemiancoding.sketch3.beta/sketch.sock");
  EXPECT_FALSE(manager_->NeedsRestart());
}

}  // namespace
}  // namespace sketchplugin::manager

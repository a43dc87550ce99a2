// The plug-in family run as the real program against python3 peers: the
// Sketch plug-in's Unix socket and the Illustrator plug-in's websocket on
// 127.0.0.1:9001, each with a stand-in application that runs; and copies of
// sleep named "Adobe XD" for the XD quit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "plugin/client/internal/test_peer.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/child_cli_test.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
using plugin::client::internal::ChildProcess;
using testing::ChildCliTest;
using testing::ChildRun;
using testing::Object;

constexpr std::string_view kSketch = "com.bohemiancoding.sketch3";
constexpr std::string_view kIllustrator = "com.adobe.illustrator";

const std::string kOpenFiles =
    R"([{"branchId":"b1","branchName":"Main","fileId":"F1","fileTreeSha":"t1","name":"Icons","projectId":"P1",)"
    R"("projectName":"Proj","readOnly":true,"sha":"s1","version":3}])";

class PluginCommandsTest : public ChildCliTest {
 protected:
  // An installed application whose executable sleeps; running it is up to the test.
  fs::path Install(std::string_view bundle_id, const std::string& name) {
    const fs::path app = tmp_ / "apps" / (name + ".app");
    testutil::WriteFileOrDie(app / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>CFBundleIdentifier</key><string>" + std::string(bundle_id) + "</string>\n"
                             "<key>CFBundleExecutable</key><string>" + name + "</string>\n</dict>\n</plist>\n");
    const fs::path exe = app / "Contents/MacOS" / name;
    testutil::WriteFileOrDie(exe, "#!/bin/sh\nsleep 600\n");
    fs::permissions(exe, fs::perms::owner_all);
    return exe;
  }

  // The peer of plugin_peer.py ("unix" with a socket path, "ws" with a
  // port), ready to answer; its requests go to `record`.
  std::unique_ptr<ChildProcess> Peer(const std::string& mode, const std::string& address, const fs::path& record,
                                     const std::string& env = "") {
    auto peer = std::make_unique<ChildProcess>(
        env + " exec /usr/bin/python3 '" + (testutil::SourceDir() / "desktop-api/files/testdata/plugin_peer.py").string() +
        "' " + mode + " '" + address + "' '" + record.string() + "' '" + kOpenFiles + "'");
    EXPECT_TRUE(plugin::client::internal::WaitForFile(record.string() + ".ready", std::chrono::seconds(120)));
    return peer;
  }

  // The request types a peer got, in order.
  static std::vector<std::string> Requests(const fs::path& record) {
    std::vector<std::string> types;
    std::ifstream in(record);
    for (std::string line; std::getline(in, line);) types.push_back(Object(line)["_type"].AsText());
    return types;
  }

  std::vector<std::string> Env() const { return {"VARNEL_APPLICATIONS_PATH=" + (tmp_ / "apps").string()}; }

  // "same" when the data list equals kOpenFiles as python3 reads them.
  static std::string SameFiles(const std::string& out) {
    return testutil::MustRun("/usr/bin/python3 -c 'import json,sys\nd=json.loads(sys.stdin.read())\n"
                             "print(\"same\" if d == {\"success\": True, \"data\": json.loads(sys.argv[1])} else d)' '" +
                             kOpenFiles + "' <<'EOF'\n" + out + "\nEOF\n");
  }
};

TEST_F(PluginCommandsTest, SketchAndIllustratorPingQuitAndListOpenFiles) {
  ChildProcess sketch_app(Install(kSketch, "Sketch").string());
  ChildProcess illustrator_app(Install(kIllustrator, "Illustrator").string());
  const fs::path sketch_record = tmp_ / "sketch.jsonl", illustrator_record = tmp_ / "illustrator.jsonl";
  auto sketch = Peer("unix", (home_ / ".varnel" / kSketch / "sketch.sock").string(), sketch_record);
  auto illustrator = Peer("ws", "9001", illustrator_record);

  for (const std::string plugin : {"sketch", "illustrator"}) {
    SCOPED_TRACE(plugin);
    // Illustrator is addressed whatever the bundle-identifier list holds.
    for (const std::string command : {"ping", "quit"}) {
      ChildRun r = Cli({"--bundle-id", std::string(kSketch), "plugin", plugin, command, "extra"}, Env());
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "{\"success\":true}");
    }
    ChildRun listed = Cli({"plugin", plugin, "list-open-files"}, Env());
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(SameFiles(listed.out), "same\n") << listed.out;
  }
  const std::vector<std::string> expected = {"server-ping", "safe-terminate", "list-open-files"};
  EXPECT_EQ(Requests(sketch_record), expected);
  EXPECT_EQ(Requests(illustrator_record), expected);
}

TEST_F(PluginCommandsTest, FailuresNameThePlugin) {
  ChildProcess illustrator_app(Install(kIllustrator, "Illustrator").string());
  auto illustrator = Peer("ws", "9001", tmp_ / "illustrator.jsonl", "PEER_ERROR='the plug-in is busy'");
  struct Case {
    std::string command, message;
  };
  const Case kCases[] = {
      {"ping", "could not ping plugin illustrator: the plug-in is busy"},
      {"quit", "could not quit plugin illustrator: the plug-in is busy"},
      {"list-open-files", "could not list open files with plugin illustrator: the plug-in is busy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.command);
    ChildRun r = Cli({"plugin", "illustrator", c.command}, Env());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The error line holds the innermost cause; the log the whole text.
    EXPECT_EQ(Object(r.err)["message"].AsText(), "the plug-in is busy") << r.err;
    EXPECT_NE(testutil::ReadFileOrDie(home_ / "Library/Application Support/Varnel/logs/cli.log").find(c.message),
              std::string::npos);
  }
}

TEST_F(PluginCommandsTest, SketchNotRunningListsNoOpenFiles) {
  Install(kSketch, "Sketch");
  ChildRun r = Cli({"plugin", "sketch", "list-open-files"}, Env());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"success\":true,\"data\":[]}");
}

TEST_F(PluginCommandsTest, XDQuitEndsEveryAdobeXDProcess) {
  ChildRun none = Cli({"plugin", "xd", "quit"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "{\"success\":true}");

  // pgrep matches the process name, which is the program file's name.
  const fs::path xd = tmp_ / "bin" / "Adobe XD";
  fs::create_directories(xd.parent_path());
  fs::copy_file("/bin/sleep", xd);
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      execl(xd.c_str(), "Adobe XD", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    // Until the child runs the copy (its name is the test's until exec).
    for (int tries = 0; tries < 6000; ++tries) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      if (name == "Adobe XD") break;
      usleep(10000);
    }
  }
  ChildRun quit = Cli({"plugin", "xd", "quit"});
  EXPECT_EQ(quit.status, 0) << quit.err;
  EXPECT_EQ(quit.out, "{\"success\":true}");
  for (pid_t pid : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

TEST_F(PluginCommandsTest, XDQuitPassesKillOnlyProcessIds) {
  // A pgrep whose listing carries more than ids, and a kill that records its
  // arguments, both found on PATH.
  const fs::path bin = tmp_ / "fakebin", marker = tmp_ / "ran";
  testutil::WriteFileOrDie(bin / "pgrep", "#!/bin/sh\nprintf '4242\\n4243; touch " + marker.string() +
                                              "\\n\\n 4244 \\n$(touch " + marker.string() + ")\\n-9\\n'\n");
  testutil::WriteFileOrDie(bin / "kill", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > \"$(dirname \"$0\")/args\"\n");
  for (const char* name : {"pgrep", "kill"}) fs::permissions(bin / name, fs::perms::owner_all);
  ChildRun r = Cli({"plugin", "xd", "quit"}, {"PATH=" + bin.string() + ":" + getenv("PATH")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testutil::ReadFileOrDie(bin / "args"), "[4242]\n[4244]\n");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace cli::cmd

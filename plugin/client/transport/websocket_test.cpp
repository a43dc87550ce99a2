/*
 * Runs the websocket client against a Python peer in a child process, or against a port where
 * nobody listens. The peer passes its port and what it received through files in the test's
 * temporary directory, so the tests wait for those files to appear.
 */
#include "plugin/client/transport/websocket.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "plugin/client/internal/test_peer.h"
#include "plugin/message/climsg/climsg.h"
#include "testutil/testutil.h"

namespace plugin::client::transport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The stand-in Illustrator plug-in; its URL once it listens. The Debian
// python3 carries the websockets module (python3-websockets).
struct WsPeer {
  // The command line uses record, so record must stay declared before process: members are
  // initialised in order of declaration. If the port file does not appear in time, url stays
  // empty, which the tests assert against first.
  WsPeer(const testutil::TempDir& dir, std::string_view mode)
      : record(dir / "record"),
        process("exec /usr/bin/python3 " + (testutil::SourceDir() / "plugin/client/testdata/ws_peer.py").string() + " " +
                (dir / "port").string() + " " + record.string() + " " + std::string(mode)) {
    if (internal::WaitForFile(dir / "port", 15s)) url = "ws://127.0.0.1:" + testutil::ReadFileOrDie(dir / "port");
  }
  fs::path record;
  internal::ChildProcess process;
  std::string url;
};

TEST(WebSocket, SendsLinesAndReadsReplies) {
  testutil::TempDir dir;
  WsPeer peer(dir, "answer");
  // If the client honoured these variables, it would dial port 9 instead of the peer.
  ASSERT_FALSE(peer.url.empty());
  // The peer is on this machine: a proxy of the environment must not matter.
  setenv("http_proxy", "http://127.0.0.1:9", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  WebSocket ws(peer.url);
  ASSERT_FALSE(ws.Connect({}));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  message::climsg::Ping ping;
  ASSERT_FALSE(ws.SendMessage({}, ping));
  ReadResult reply = ws.Read();
  ASSERT_FALSE(reply.err) << reply.err.Message();
  EXPECT_EQ(reply.data, "{\"_identifier\": \"" + ping.Identifier + "\", \"_type\": \"finished:server-ping\"}\n");
  // MarshalJSON gives no line feed; SendMessage is what adds it.
  EXPECT_EQ(testutil::ReadFileOrDie(peer.record), *ping.MarshalJSON() + "\n") << "one text message, line feed last";
  EXPECT_FALSE(ws.Close());
  // Closing twice is no error.
  EXPECT_FALSE(ws.Close());
  EXPECT_TRUE(base::Is(ws.Read().err, ErrClosedConnection));
}

TEST(WebSocket, PeerCloseFrame) {
  testutil::TempDir dir;
  WsPeer peer(dir, "close");
  ASSERT_FALSE(peer.url.empty());
  WebSocket ws(peer.url);
  ASSERT_FALSE(ws.Connect({}));
  // The peer's close frame reaches the reader as ErrClosedConnection, the same error as after a
  // local Close.
  ReadResult read = ws.Read();
  EXPECT_TRUE(base::Is(read.err, ErrClosedConnection)) << read.err.Message();
  EXPECT_FALSE(ws.Close());
  // The peer writes its record in its own process, possibly after Close has returned here.
  ASSERT_TRUE(internal::WaitForFile(peer.record, 15s));
  EXPECT_EQ(testutil::ReadFileOrDie(peer.record), "1") << "the answer to the peer's close frame, and no other";
}

TEST(WebSocket, NobodyListeningAndNeverConnected) {
  // A port that was free a moment ago.
  std::string port = testutil::MustRun(
      "python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1], end=\"\")'");
  WebSocket ws("ws://127.0.0.1:" + port);
  EXPECT_FALSE(ws.Close()) << "never connected";
  // The earlier Close had no connection to close and does not block dialling: the error is that of
  // a refused dial, not ErrClosedConnection.
  EXPECT_TRUE(base::Is(ws.Connect({}), ErrServerNotStarted));
  auto info = ws.DebugInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->empty());
}

}  // namespace
}  // namespace plugin::client::transport

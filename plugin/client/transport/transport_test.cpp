/*
 * Runs UnixSocket against real peers on socket files in temporary directories. The first test
 * covers failing connects and the facts DebugInfo gives; the others start a socat child process as
 * the listener, whose command decides how the connection behaves: it sends a file and ends,
 * vanishes, stays silent or records what arrives. Since the child needs time to listen, those
 * tests go through ConnectSoon before they read, write or close.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "plugin/client/internal/test_peer.h"
#include "plugin/client/transport/unix_socket.h"
#include "plugin/message/climsg/climsg.h"
#include "testutil/testutil.h"

namespace plugin::client::transport {
namespace {

namespace fs = std::filesystem;
namespace climsg = message::climsg;
using internal::ChildProcess;
using namespace std::chrono_literals;

// Connects, retrying while the peer is still starting to listen.
base::Error ConnectSoon(Transport& t) {
  base::Error err;
  // 300 tries 10 ms apart give the peer about 3 s. Success or a failure other than
  // ErrServerNotStarted ends the loop at once.
  for (int i = 0; i < 300; ++i) {
    err = t.Connect({});
    if (!base::Is(err, ErrServerNotStarted)) return err;
    std::this_thread::sleep_for(10ms);
  }
  return err;
}

TEST(UnixSocket, NobodyListening) {
  testutil::TempDir dir;
  UnixSocket socket((dir / "sketch.sock").string());
  EXPECT_TRUE(base::Is(socket.Connect({}), ErrServerNotStarted));
  auto info = socket.DebugInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (std::map<std::string, std::string>{{"exists", "false"}}));
  EXPECT_FALSE(socket.Close());
  EXPECT_FALSE(socket.Close());

  // A socket file nobody listens on any more refuses: the same sentinel.
  testutil::MustRun("python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind(\"stale.sock\")'", dir.path());
  UnixSocket stale((dir / "stale.sock").string());
  EXPECT_TRUE(base::Is(stale.Connect({}), ErrServerNotStarted));
  info = stale.DebugInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->at("exists"), "true");
  EXPECT_EQ(info->at("path"), (dir / "stale.sock").string());
  // A dash and nine rwx places make 10 characters.
  EXPECT_EQ(info->at("permissions").size(), 10u);
  EXPECT_TRUE(info->contains("modified") && info->contains("ownerID") && info->contains("created"));

  // The context is checked before the socket is touched, so cancellation wins over the refusal
  // this path would otherwise give.
  auto [ended, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_TRUE(base::Is(stale.Connect(ended), base::ErrCanceled));
}

TEST(UnixSocket, LongLineWholeAndHalfLineAtTheEnd) {
  testutil::TempDir dir;
  // The text around the padding is 31 bytes without the line feed, so the line is 10000 + 1 bytes.
  // That is more than two 4096-byte buffers, so Read has to join several receives.
  const std::string long_line = "{\"_type\":\"finished:x\",\"pad\":\"" + std::string(10000 - 31, 'a') + "\"}\n";
  ASSERT_EQ(long_line.size(), 10001u);
  // The second message has no line feed: the peer ends after it, and Read must hand over the
  // fragment together with the error.
  testutil::WriteFileOrDie(dir / "out", long_line + "{\"_identifier\":\"ha");
  fs::path path = dir / "s.sock";
  ChildProcess peer("socat -u OPEN:" + (dir / "out").string() + " UNIX-LISTEN:" + path.string());
  internal::LogRecorder log;
  UnixSocket socket(path.string());
  ASSERT_FALSE(ConnectSoon(socket));
  ReadResult first = socket.Read();
  ASSERT_FALSE(first.err) << first.err.Message();
  EXPECT_EQ(first.data, long_line);
  ReadResult second = socket.Read();
  EXPECT_TRUE(base::Is(second.err, ErrClosedConnection)) << second.err.Message();
  EXPECT_EQ(second.data, "{\"_identifier\":\"ha");
  EXPECT_NE(log.Text().find("[client][transport][unix] the server closed while sending data: [{\"_identifier\":\"ha]"),
            std::string::npos)
      << log.Text();
}

TEST(UnixSocket, VanishedPeerIsAClosedConnectionNotASignal) {
  testutil::TempDir dir;
  fs::path path = dir / "s.sock";
  ChildProcess peer("socat UNIX-LISTEN:" + path.string() + " SYSTEM:true");
  UnixSocket socket(path.string());
  ASSERT_FALSE(ConnectSoon(socket));
  // With the default action, a write without MSG_NOSIGNAL would end the test.
  auto old = signal(SIGPIPE, SIG_DFL);
  climsg::Ping ping;
  base::Error err;
  // The first sends may still succeed while the child is ending, so the test keeps writing, for
  // about 2 s at most, until one fails.
  for (int i = 0; i < 200 && !err; ++i) {
    err = socket.SendMessage({}, ping);
    std::this_thread::sleep_for(10ms);
  }
  signal(SIGPIPE, old);
  EXPECT_TRUE(base::Is(err, ErrClosedConnection)) << err.Message();
}

TEST(UnixSocket, CloseWakesTheReaderAndLaterReadsSeeAClosedConnection) {
  testutil::TempDir dir;
  fs::path path = dir / "s.sock";
  // Listens and keeps the connection open, writing nothing.
  ChildProcess peer("socat UNIX-LISTEN:" + path.string() + " SYSTEM:'sleep 30'");
  UnixSocket socket(path.string());
  ASSERT_FALSE(ConnectSoon(socket));
  ReadResult blocked;
  std::thread reader([&] { blocked = socket.Read(); });
  // Gives the reader time to block in Read. Should Close come first all the same, Read finds the
  // socket closed and returns the same error, so the expectations hold either way.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(socket.Close());
  reader.join();
  EXPECT_TRUE(base::Is(blocked.err, ErrClosedConnection)) << blocked.err.Message();
  EXPECT_TRUE(base::Is(socket.Read().err, ErrClosedConnection));
  EXPECT_TRUE(base::Is(socket.SendMessage({}, climsg::Ping()), ErrClosedConnection));
  EXPECT_FALSE(socket.Close());
}

TEST(UnixSocket, LinesArriveAsWritten) {
  testutil::TempDir dir;
  fs::path path = dir / "s.sock";
  fs::path got = dir / "got";
  ChildProcess peer("socat -u UNIX-LISTEN:" + path.string() + " CREATE:" + got.string());
  UnixSocket socket(path.string());
  ASSERT_FALSE(ConnectSoon(socket));
  climsg::OpenFile open;
  open.FilePath = std::string(20000, 'p');
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) writers.emplace_back([&] { EXPECT_FALSE(socket.SendMessage({}, open)); });
  for (auto& w : writers) w.join();
  EXPECT_FALSE(socket.Close());
  ASSERT_TRUE(internal::WaitForFile(got, 3s));
  std::string want = *open.MarshalJSON() + "\n";
  std::string text;
  // socat writes the file while the test looks at it, so wait up to about 3 s for the full size of
  // four lines. The lines are equal, so the order of the writers does not matter.
  for (int i = 0; i < 300 && text.size() < 4 * want.size(); ++i) {
    std::this_thread::sleep_for(10ms);
    text = testutil::ReadFileOrDie(got);
  }
  EXPECT_EQ(text, want + want + want + want) << "whole lines, never interleaved";
}

}  // namespace
}  // namespace plugin::client::transport

/*
 * Runs Build and Serve on real loopback ports with a temporary home directory. One test makes
 * Build fail at the store and at the bind; the other drives a live server with a gRPC client and
 * curl, shuts it down and checks that the port no longer accepts connections.
 */
#include "varneld/server/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "testutil/testutil.h"

namespace varneld::server {
namespace {

namespace fs = std::filesystem;

// A listener on a loopback port of its own, or a connection to one.
int Socket(int port, bool listen) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bitwise | runs both calls and gives a non-zero result if either fails.
  int rc = listen ? ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) | ::listen(fd, 1)
                  : ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("HOME", dir_.path().c_str(), 1); }
  std::unique_ptr<config::Config> Config(const fs::path& store, int port) {
    return config::NewWithVarnelDir("", dir_ / "app", store.string(), "DEV", port);
  }
  testutil::TempDir dir_;
};

TEST_F(BuildTest, Failures) {
  int port = testutil::FreePort();
  // Held open until the cases are done: a live listener blocks the bind in Build even with
  // SO_REUSEADDR.
  int taken = Socket(port, true);
  ASSERT_GE(taken, 0);
  // With a plain file as its parent, the second case's store directory cannot be created.
  testutil::WriteFileOrDie(dir_ / "file", "x");
  struct Case {
    std::string name;
    fs::path store;
    int port;
    std::string want;
  } cases[] = {
      {"port taken", dir_ / "store", port, fmt::format("listen tcp 127.0.0.1:{}: bind: ", port)},
      {"store below a file", dir_ / "file/store", testutil::FreePort(), "failed to open store: "},
  };
  for (const auto& c : cases) {
    auto built = Build(*Config(c.store, c.port));
    ASSERT_FALSE(built) << c.name;
    // Compares the start alone, as the rest comes from the system's or the store's own message.
    EXPECT_TRUE(built.error().Message().starts_with(c.want)) << c.name << ": " << built.error().Message();
  }
  ::close(taken);
}

TEST_F(BuildTest, ServesUntilShutdown) {
  int port = testutil::FreePort();
  auto built = Build(*Config(dir_ / "store", port));
  ASSERT_TRUE(built) << built.error().Message();
  Server& server = **built;
  // No wait for the thread is needed: Build has already put the port into the listening state.
  std::thread serving([&] { server.Serve(); });
  // A registered service answers, an unregistered one is unimplemented.
  EXPECT_EQ(testutil::MustRun(fmt::format(
                "/usr/bin/python3 -c 'import grpc; ch=grpc.insecure_channel(\"127.0.0.1:{}\")\n"
                "for m in (\"/varneld.MetaService/Ping\", \"/grpc.health.v1.Health/Check\"):\n"
                "  try:\n"
                "    print(ch.unary_unary(m, request_serializer=lambda x: b\"\", "
                "response_deserializer=lambda b: b)(None, timeout=30))\n"
                "  except grpc.RpcError as e:\n"
                "    print(e.code().name)'",
                port)),
            "b'\\x08\\x01'\nUNIMPLEMENTED\n");
  EXPECT_EQ(testutil::MustRun(fmt::format("curl -s http://127.0.0.1:{}/healthz", port)), "alive");
  // Has to precede the join, since Serve keeps its thread until the Mux is closed.
  server.Shutdown();
  serving.join();
  // Checked after the join, because the listener is closed by the Mux as its loop ends and not by
  // Shutdown itself.
  EXPECT_LT(Socket(port, false), 0);
}

}  // namespace
}  // namespace varneld::server

/*
 * Runs the address, signal and polling helpers against real sockets, child processes and the
 * steady clock.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "testutil/testutil.h"
#include "varneld/pkg/netutil/netutil.h"
#include "varneld/pkg/sig/sig.h"
#include "varneld/pkg/wait/wait.h"

namespace varneld::pkg {
namespace {

using namespace std::chrono_literals;

TEST(AddrInUse, ListenerOfAnotherProcessAndFreePort) {
  // A python3 listener in a child process prints its port once it listens.
  FILE* child = ::popen(
      "exec /usr/bin/python3 -c 'import os,socket,time\n"
      "s=socket.socket(); s.bind((\"127.0.0.1\",0)); s.listen(1)\n"
      "print(os.getpid(), s.getsockname()[1], flush=True); time.sleep(60)'",
      "r");
  ASSERT_NE(child, nullptr);
  int pid = 0, port = 0;
  // Reading the line blocks until the child listens, so the check cannot run too early.
  ASSERT_EQ(std::fscanf(child, "%d %d", &pid, &port), 2);
  EXPECT_TRUE(netutil::AddrInUse("127.0.0.1:" + std::to_string(port)));
  ::kill(pid, SIGTERM);
  ::pclose(child);

  const std::string free = "127.0.0.1:" + std::to_string(testutil::FreePort());
  EXPECT_FALSE(netutil::AddrInUse(free));
  // Still free: the check closed its listener.
  EXPECT_FALSE(netutil::AddrInUse(free));
  // Python binds without SO_REUSEADDR here, a stricter test that the port was left free.
  testutil::MustRun("/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\"," +
                    free.substr(free.find(':') + 1) + ")); s.listen(1)'");
  // An address of no local interface cannot be assigned.
  EXPECT_TRUE(netutil::AddrInUse("192.0.2.1:" + free.substr(free.find(':') + 1)));
  EXPECT_FALSE(netutil::AddrInUse("no-port"));
}

TEST(SendSig, LiveAndFinishedProcesses) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_FALSE(sig::SendSig(child, SIGTERM));
  int status = 0;
  // Until it is reaped, the killed child remains a zombie that kill still accepts; only after this
  // does the next SendSig meet ESRCH.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Exited and reaped: already finished counts as success.
  EXPECT_FALSE(sig::SendSig(child, SIGTERM));
  // Never a process group.
  EXPECT_TRUE(sig::SendSig(0, SIGTERM));
}

TEST(PollImmediate, CallsAndSleeps) {
  int calls = 0;
  // A zero timeout still gives one call, made before the deadline is even computed.
  wait::PollImmediate(1ms, 0ms, [&] { ++calls; return false; });
  EXPECT_EQ(calls, 1);

  calls = 0;
  auto start = std::chrono::steady_clock::now();
  // A condition that holds at once must return without sleeping the 10s interval.
  wait::PollImmediate(10s, 10s, [&] { ++calls; return true; });
  EXPECT_EQ(calls, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  calls = 0;
  wait::PollImmediate(1ms, 10s, [&] { return ++calls == 3; });
  EXPECT_EQ(calls, 3);

  calls = 0;
  wait::PollImmediate(1ms, 30ms, [&] { ++calls; return false; });
  // Only a lower bound, as the number of calls within 30ms depends on how long the sleeps really
  // take.
  EXPECT_GT(calls, 2);
}

}  // namespace
}  // namespace varneld::pkg

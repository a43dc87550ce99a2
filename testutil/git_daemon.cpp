/*
 * Runs "git daemon" as a child process on a port chosen beforehand. The constructor returns once a
 * trial connection succeeds or after 500 tries 10 ms apart, about 5 s, and the destructor ends the
 * child.
 */
#include "testutil/git_daemon.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "testutil/testutil.h"

extern char** environ;

namespace testutil {

namespace {

bool Accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // The connection is only a probe, so it is closed at once without sending a request.
  close(fd);
  return ok;
}

}  // namespace

GitDaemon::GitDaemon(const std::filesystem::path& base_path, bool receive_pack) : port_(FreePort()) {
  std::vector<std::string> args = {"git",
                                   "daemon",
                                   "--listen=127.0.0.1",
                                   "--port=" + std::to_string(port_),
                                   "--export-all",
                                   "--reuseaddr",
                                   "--base-path=" + base_path.string()};
  if (receive_pack) args.push_back("--enable=receive-pack");
  // The folder as a plain argument limits the daemon to repositories below it.
  args.push_back(base_path.string());
  std::vector<char*> argv;
  // These pointers borrow the strings' buffers, so args must not change until the spawn is done.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawnp(&pid_, "git", nullptr, nullptr, argv.data(), environ);
  // Ready once it accepts connections.
  for (int i = 0; i < 500 && !Accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

GitDaemon::~GitDaemon() {
  // kill with pid 0 would signal the whole process group of the test.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  // Reaps the child, so no zombie stays behind.
  waitpid(pid_, &status, 0);
}

std::string GitDaemon::URL(const std::string& repo) const {
  return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo;
}

}  // namespace testutil

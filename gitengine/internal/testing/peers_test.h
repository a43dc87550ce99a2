// For tests of the command transports: real peers on 127.0.0.1 (a git
// daemon, an SSH server with an SSH agent), and a round trip that fetches a
// repository through a URL and pushes it all through another.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>

#include "gitengine/repository.h"
#include "gitengine/remote.h"
#include "testutil/testutil.h"

extern char** environ;

namespace gitengine::testing {

// Whether something accepts connections on the port.
inline bool Listening(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A program run in the background until the object goes; ready once it
// accepts connections on `port`.
class Peer {
 public:
  Peer(std::vector<std::string> args, int port) : port_(port) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0) << args[0];
    for (int i = 0; i < 1000 && !Listening(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(Listening(port)) << args[0] << " does not listen on " << port;
  }
  ~Peer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = 0;
  int port_;
};

// git daemon serving every repository below `base` (pushes allowed).
class GitDaemon : public Peer {
 public:
  explicit GitDaemon(const std::filesystem::path& base, int port = testutil::FreePort())
      : Peer({"git", "daemon", "--listen=127.0.0.1", fmt::format("--port={}", port), "--export-all", "--reuseaddr",
              "--enable=receive-pack", "--base-path=" + base.string(), base.string()},
             port) {}
};

// Sets an environment variable for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// An OpenSSH server on 127.0.0.1 with a host key of its own, accepting the
// key that an SSH agent of its own holds; HOME points at a folder whose
// .ssh/known_hosts lists the server, and SSH_AUTH_SOCK at the agent.
class Sshd {
 public:
  Sshd() {
    const auto& d = dir.path();
    testutil::MustRun("ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f client_key "
                      "&& ssh-keygen -q -t ed25519 -N '' -f other_key && cp client_key.pub authorized_keys && "
                      "mkdir -p home/.ssh",
                      d);
    testutil::WriteFileOrDie(d / "sshd_config",
                             fmt::format("Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\n"
                                         "PidFile {}\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                                         "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                                         "PermitRootLogin yes\nLogLevel ERROR\n",
                                         port, (d / "host_key").string(), (d / "authorized_keys").string(),
                                         (d / "sshd.pid").string()));
    // The privilege-separation folder that sshd wants when run as root.
    if (::geteuid() == 0) std::filesystem::create_directories("/run/sshd");
    sshd_.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (d / "sshd_config").string()}, port);
    agent_sock = (d / "agent.sock").string();
    agent_.emplace(std::vector<std::string>{"ssh-agent", "-D", "-a", agent_sock}, agent_sock);
    testutil::MustRun("SSH_AUTH_SOCK='" + agent_sock + "' ssh-add -q client_key", d);
    home_.emplace("HOME", (d / "home").string());
    sock_env_.emplace("SSH_AUTH_SOCK", agent_sock);
    known_hosts_.emplace("SSH_KNOWN_HOSTS", std::nullopt);
    KnowHostKey("host_key.pub");
  }

  // Lists the key in `pub_file` (of this folder) as the server's.
  void KnowHostKey(const std::string& pub_file) const {
    std::string pub = testutil::ReadFileOrDie(dir / pub_file);
    pub = pub.substr(0, pub.find(' ', pub.find(' ') + 1));  // type and key, no comment
    testutil::WriteFileOrDie(dir / "home/.ssh/known_hosts", fmt::format("[127.0.0.1]:{} {}\n", port, pub));
  }
  std::string URL(const std::filesystem::path& repo) const {
    return fmt::format("ssh://127.0.0.1:{}{}", port, repo.string());
  }

  testutil::TempDir dir;
  int port = testutil::FreePort();
  std::string agent_sock;

 private:
  // ssh-agent answers on a Unix socket: ready once that exists.
  struct Agent {
    Agent(std::vector<std::string> args, const std::string& sock) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      EXPECT_EQ(::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
      for (int i = 0; i < 500 && !std::filesystem::exists(sock); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ~Agent() {
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
    pid_t pid = 0;
  };
  std::optional<Peer> sshd_;
  std::optional<Agent> agent_;
  std::optional<ScopedEnv> home_, sock_env_, known_hosts_;
};

// A bare repository `name` in `dir` with two branches and an annotated tag,
// made by git.
inline std::filesystem::path MakeServedRepo(const std::filesystem::path& dir, const std::string& name) {
  testutil::TempRepo src;
  src.Git("echo a > a && git add a && git commit -qm one && git tag -a v1 -m v1 && git checkout -qb side && "
          "mkdir d && echo b > d/b && git add d && git commit -qm two && git checkout -q main && echo c > a && "
          "git commit -qam three");
  const std::filesystem::path bare = dir / name;
  testutil::MustRun("git clone -q --bare \"" + src.path().string() + "\" \"" + bare.string() + "\"");
  return bare;
}

// The references of a repository, as git lists them.
inline std::string Refs(const std::filesystem::path& repo) {
  return testutil::MustRun("git -C \"" + repo.string() + "\" for-each-ref --format='%(objectname) %(refname)'");
}

// Fetches every branch and tag of `fetch_url` into a new engine repository
// in `work`, then, unless `push_url` is empty, pushes them all through it;
// the first failure.
inline base::Error FetchAndPush(const std::filesystem::path& work, const std::string& fetch_url,
                                const std::string& push_url, std::shared_ptr<AuthMethod> auth = nullptr) {
  ASSIGN_OR_RETURN(auto r, PlainInit(work / "local.git", true));
  auto [origin, err] = r->CreateRemote(
      {.Name = "origin", .URLs = {fetch_url}, .Fetch = {config::RefSpec("+refs/heads/*:refs/heads/*")}});
  RETURN_IF_ERROR(err);
  FetchOptions fo{.Auth = auth, .Tags = TagsAll};
  RETURN_IF_ERROR(origin->Fetch(fo));
  if (push_url.empty()) return {};
  auto [dst, dst_err] = r->CreateRemote({.Name = "dst", .URLs = {push_url}});
  RETURN_IF_ERROR(dst_err);
  PushOptions po{.RemoteName = "dst",
                 .RefSpecs = {config::RefSpec("refs/heads/*:refs/heads/*"), config::RefSpec("refs/tags/*:refs/tags/*")},
                 .Auth = auth};
  return dst->Push(po);
}

// A round trip from `served` to an empty bare repository `target`: the
// target holds the same references and passes git fsck.
inline void ExpectRoundTrip(const std::filesystem::path& work, const std::filesystem::path& served,
                            const std::filesystem::path& target, const std::string& fetch_url,
                            const std::string& push_url, std::shared_ptr<AuthMethod> auth = nullptr) {
  testutil::MustRun("git init -q --bare \"" + target.string() + "\"");
  base::Error err = FetchAndPush(work, fetch_url, push_url, std::move(auth));
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Refs(target), Refs(served));
  EXPECT_EQ(testutil::Run("git -C \"" + target.string() + "\" fsck --strict --no-dangling").exit_code, 0);
}

}  // namespace gitengine::testing

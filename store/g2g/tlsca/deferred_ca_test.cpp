#include "store/g2g/tlsca/deferred_ca.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr const char* kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

// `openssl s_server` on a free port with a certificate for localhost that no
// authority signed.
class SelfSignedServer {
 public:
  explicit SelfSignedServer(const fs::path& dir) {
    cert_ = dir / "cert.pem";
    const fs::path key = dir / "key.pem";
    const std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert_.string() + "' 2>/dev/null";
    if (std::system(make.c_str()) != 0) return;
    int out[2];
    if (pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execlp("openssl", "openssl", "s_server", "-www", "-accept", "0", "-cert", cert_.c_str(), "-key", key.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    // "ACCEPT [::]:<port>"
    // Kept open until the server ends, which writes more as it serves.
    in_ = fdopen(out[0], "r");
    FILE* in = in_;
    char line[256];
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
      const std::string text = line;
      if (text.rfind("ACCEPT", 0) == 0) {
        port_ = std::atoi(text.substr(text.rfind(':') + 1).c_str());
        break;
      }
    }
  }
  ~SelfSignedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (in_ != nullptr) fclose(in_);
  }
  int Port() const { return port_; }
  const fs::path& Cert() const { return cert_; }

 private:
  fs::path cert_;
  FILE* in_ = nullptr;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Connects to the server for a fetch and gives what libgit2 made of its
// certificate: 1 verified, 0 not (-1: never asked).
int CertificateValid(int port) {
  git_remote* remote = nullptr;
  const std::string url = "https://localhost:" + std::to_string(port) + "/project.git";
  if (git_remote_create_detached(&remote, url.c_str()) != 0) return -1;
  int valid = -1;
  git_remote_callbacks callbacks;
  git_remote_init_callbacks(&callbacks, GIT_REMOTE_CALLBACKS_VERSION);
  callbacks.payload = &valid;
  callbacks.certificate_check = [](git_cert*, int is_valid, const char*, void* payload) {
    *static_cast<int*>(payload) = is_valid;
    return -1;  // the test learns the verdict and goes no further
  };
  git_remote_connect(remote, GIT_DIRECTION_FETCH, &callbacks, nullptr, nullptr);
  git_remote_free(remote);
  return valid;
}

// One process, in order: what libgit2 reads at start waits, a connection
// parses it and verifies against it, and locations set later are used in
// place of it.
TEST(DeferredCertificateAuthorities, ParsedAtTheFirstConnectionAndVerifiedAgainst) {
  if (!fs::exists(kSystemBundle)) GTEST_SKIP() << "no system bundle at " << kSystemBundle;
  const fs::path dir = fs::temp_directory_path() / ("varnel-tlsca-" + std::to_string(getpid()));
  fs::create_directories(dir);
  {
    SelfSignedServer server(dir);
    ASSERT_GT(server.Port(), 0) << "openssl s_server did not start";

    ASSERT_GT(git_libgit2_init(), 0);
    EXPECT_EQ(store::g2g::tlsca::Parsed(), 0u);
    EXPECT_EQ(store::g2g::tlsca::Waiting(), 1u);
    EXPECT_FALSE(store::g2g::tlsca::RandomSeeded());

    // The system's authorities did not sign the server's certificate; the
    // handshake that found it out ran on the generator seeded for it.
    EXPECT_EQ(CertificateValid(server.Port()), 0);
    EXPECT_EQ(store::g2g::tlsca::Waiting(), 0u);
    EXPECT_EQ(store::g2g::tlsca::Parsed(), 1u);
    EXPECT_TRUE(store::g2g::tlsca::RandomSeeded());

    // Trusting the certificate itself: the chain noted now replaces the old
    // one and is what the next connection verifies against.
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, server.Cert().c_str(), nullptr), 0);
    EXPECT_EQ(store::g2g::tlsca::Waiting(), 1u);
    EXPECT_EQ(CertificateValid(server.Port()), 1);
    EXPECT_EQ(store::g2g::tlsca::Parsed(), 2u);

    // A path that is not there is refused at once and the chain stays; a
    // bundle that is there but holds no certificate trusts nothing.
    EXPECT_LT(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, (dir / "missing.pem").c_str(), nullptr), 0);
    EXPECT_EQ(CertificateValid(server.Port()), 1);
    const fs::path garbage = dir / "garbage.pem";
    ASSERT_EQ(std::system(("echo not a certificate > '" + garbage.string() + "'").c_str()), 0);
    ASSERT_EQ(git_libgit2_opts(GIT_OPT_SET_SSL_CERT_LOCATIONS, garbage.c_str(), nullptr), 0);
    EXPECT_EQ(CertificateValid(server.Port()), 0);
    git_libgit2_shutdown();
  }
  fs::remove_all(dir);
}

}  // namespace

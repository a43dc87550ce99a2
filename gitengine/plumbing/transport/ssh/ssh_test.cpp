/*
 * Tests the SSH transport in two layers. The first tests call single functions with tables of
 * input: command quoting, the address taken from endpoint and configuration, the no-proxy list and
 * the known-hosts lookup. The later ones share a fixture that runs a real SSH server on the
 * loopback address and fetch from it, or push to it, over real sessions. They steer the transport
 * through environment variables and files in the server's directory, so a change made for one
 * check has to end before the next check starts.
 */
#include "gitengine/plumbing/transport/ssh/ssh.h"

#include <gtest/gtest.h>

#include "gitengine/internal/testing/peers_test.h"
#include "gitengine/plumbing/transport/http/http.h"
#include "gitengine/plumbing/transport/internal/dial/dial.h"

namespace gitengine::plumbing::transport::ssh {
namespace {

namespace fs = std::filesystem;

TEST(SSHTransportTest, RemoteCommandQuotesThePathForTheShell) {
  // A plain path is quoted as well, so quoting does not depend on what the path holds.
  EXPECT_EQ(RemoteCommand("git-upload-pack", "/srv/repo.git"), "git-upload-pack '/srv/repo.git'");
  // The three quotes in the path each turn into '\'': close the string, add an escaped quote, open
  // it again. The semicolons and the tilde thus stay inside quotes, and the shell sees one
  // argument.
  EXPECT_EQ(RemoteCommand("git-receive-pack", "/srv/it's'; rm -rf ~; '.git"),
            "git-receive-pack '/srv/it'\\''s'\\''; rm -rf ~; '\\''.git'");
}

TEST(SSHTransportTest, AddressFromEndpointAndConfiguration) {
  // The text mixes spellings on purpose: "Hostname", and "HostName=" with an equals sign, have to
  // be read as the same keyword.
  const ConfigFile config = ConfigFile::Parse(
      "# comment\n"
      "Host alias\n"
      "  Hostname real.example.com\n"
      "  Port 2222\n"
      "Host noport\n"
      "  HostName=other.example.com\n"
      "Host badport\n"
      "  Hostname third.example.com\n"
      "  Port twenty\n"
      "Host *.internal !skip.internal\n"
      "  Hostname gateway\n"
      "  Port 2200\n"
      "Host portonly\n"
      "  Port 2022\n");
  struct Case {
    const char* url;
    const char* want;
  };
  // A configured host name decides whether the configuration counts at all. For alias both values
  // come from it, giving real.example.com:2222. For portonly the port 2022 goes unused because no
  // host name stands beside it. The negated pattern keeps skip.internal out of the *.internal
  // block, so it stays itself on port 22.
  const Case kCases[] = {
      {"git@github.com:org/repo.git", "github.com:22"},       // scp-like, nothing configured
      {"ssh://host.example.com/repo.git", "host.example.com:22"},
      {"ssh://host.example.com:2022/repo.git", "host.example.com:2022"},
      {"git@alias:org/repo.git", "real.example.com:2222"},
      {"ssh://git@noport:2022/repo.git", "other.example.com:22"},  // the configuration's port, 22 by default
      {"ssh://badport:2022/repo.git", "third.example.com:2022"},    // unconvertible: the endpoint's
      {"a.internal:org/repo.git", "gateway:2200"},
      {"skip.internal:org/repo.git", "skip.internal:22"},
      {"ssh://portonly/repo.git", "portonly:22"},  // no host name configured
  };
  // As the default reader answers: "22" where no port is configured.
  struct WithDefaultPort : SSHConfig {
    // Not owned; it has to be set before the first Get, which the assignment below the struct
    // does.
    const ConfigFile* f;
    std::string Get(std::string_view alias, std::string_view key) const override {
      std::string v = f->Get(alias, key);
      // Because of this answer the noport case ends at 22 although its URL says 2022: a port that
      // converts wins over the endpoint's.
      return v.empty() && key == "Port" ? "22" : v;
    }
  } with_default;
  with_default.f = &config;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto ep = NewEndpoint(c.url);
    // A URL that does not parse ends the whole test here, since the next line dereferences the
    // result.
    ASSERT_TRUE(ep) << ep.error().Message();
    EXPECT_EQ(HostWithPort(*ep, &with_default).String(), c.want);
  }
}

TEST(SSHTransportTest, NoProxyList) {
  struct Case {
    const char* list;
    const char* host;
    bool want;
  };
  const Case kCases[] = {
      {"", "a.example.com", false},
      {"a.example.com", "a.example.com", true},
      {"example.com", "a.example.com", false},
      {".example.com", "a.example.com", true},
      {"*.example.com", "example.com", true},
      {"10.0.0.0/8, 127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.list) + " " + c.host);
    EXPECT_EQ(internal::dial::Bypassed(c.list, c.host), c.want);
  }
}

TEST(SSHTransportTest, KnownHostsFilesMustExist) {
  // Two missing paths joined by a colon: the lookup fails because none of the listed files exists.
  testing::ScopedEnv files("SSH_KNOWN_HOSTS", "/nonexistent/known_hosts:/nonexistent/other");
  auto check = NewKnownHostsCallback();
  ASSERT_FALSE(check);
  EXPECT_TRUE(base::Is(check.error(), ErrNoKnownHostsFile));
  EXPECT_EQ(check.error().Message(), "unable to find any valid known_hosts file, set SSH_KNOWN_HOSTS env variable");
}

// One SSH server for the tests below, with a repository whose folder name
// holds a quote.
class SSHServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = testing::MakeServedRepo(root_.path(), "it's-served.git");
    user_ = Username().value();
  }
  // The path is absolute and brings its own slash, so it follows the port directly. Its quotes go
  // into the URL as they are.
  std::string URL(const fs::path& repo) const {
    return fmt::format("ssh://{}@127.0.0.1:{}{}", user_, sshd_.port, repo.string());
  }
  // Callers pass a fresh work directory name each time, so what one attempt leaves behind cannot
  // affect the next.
  base::Error Fetch(const std::string& url, const std::string& work) {
    return testing::FetchAndPush(root_ / work, url, "");
  }

  // Declared before sshd_ and therefore destroyed after it, so the repositories outlast the server
  // object.
  testutil::TempDir root_;
  testing::Sshd sshd_;
  fs::path served_;
  std::string user_;
};

TEST_F(SSHServerTest, FetchAndPushWithTheAgentsKey) {
  // An HTTP credential is ignored: the agent serves.
  auto auth = std::make_shared<http::BasicAuth>("", "token");
  // Both repository names hold quotes, so the fetch command and the push command each depend on
  // the quoting.
  testing::ExpectRoundTrip(root_ / "work", served_, root_ / "target'it's.git", URL(served_),
                           URL(root_ / "target'it's.git"), auth);
}

TEST_F(SSHServerTest, HostKeyAgentAndPathFailures) {
  {
    // The host stays known but under another key, which has to give a mismatch and not an unknown
    // host. The right key is put back at the end of the block because the later blocks use the
    // same server.
    sshd_.KnowHostKey("other_key.pub");
    base::Error err = Fetch(URL(served_), "changed");
    EXPECT_TRUE(base::Is(err, ErrKeyMismatch)) << err.Message();
    sshd_.KnowHostKey("host_key.pub");
  }
  {
    // An existing but empty file: the host is unknown, which is a different error from having no
    // file at all.
    testutil::WriteFileOrDie(sshd_.dir / "other_hosts", "");
    testing::ScopedEnv files("SSH_KNOWN_HOSTS", (sshd_.dir / "other_hosts").string());
    base::Error err = Fetch(URL(served_), "unknown");
    EXPECT_TRUE(base::Is(err, ErrKeyUnknown)) << err.Message();
  }
  {
    testing::ScopedEnv files("SSH_KNOWN_HOSTS", (sshd_.dir / "none").string());
    base::Error err = Fetch(URL(served_), "noknown");
    EXPECT_TRUE(base::Is(err, ErrNoKnownHostsFile)) << err.Message();
  }
  {
    // No value means the variable is unset for this block, and the agent cannot be found.
    testing::ScopedEnv agent("SSH_AUTH_SOCK", std::nullopt);
    base::Error err = Fetch(URL(served_), "noagent");
    EXPECT_NE(err.Message().find(
                  "error creating SSH agent: \"SSH agent requested but SSH_AUTH_SOCK not-specified\""),
              std::string::npos)
        << err.Message();
  }
  {
    // The session's first error line decides. The machine's login shell may
    // print a line of its own first when its start-up files race with another
    // shell's (a shared tool cache), so such a run is tried again.
    base::Error err;
    // At most three runs. The loop ends early on the expected error, or on one that does not
    // mention the tool cache, so an unrelated failure is reported at once.
    for (int attempt = 0; attempt < 3; ++attempt) {
      err = Fetch(URL(root_ / "missing.git"), "missing" + std::to_string(attempt));
      if (base::Is(err, ErrRepositoryNotFound) || err.Message().find("/.pyenv/") == std::string::npos) break;
    }
    EXPECT_TRUE(base::Is(err, ErrRepositoryNotFound)) << err.Message();
  }
  {
    // The path starts with a dash, which the remote command could take for an option, so the
    // transport has to refuse it.
    base::Error err = Fetch(fmt::format("{}@127.0.0.1:-oProxyCommand=x/y", user_), "dash");
    EXPECT_TRUE(base::Is(err, internal::common::ErrOptionLikePath)) << err.Message();
  }
}

TEST_F(SSHServerTest, ConfiguredHostnameAndPortOfAnAlias) {
  // The URL below names the alias and no port, so reaching the server proves that both configured
  // values were used.
  testutil::WriteFileOrDie(sshd_.dir / "home/.ssh/config",
                           fmt::format("Host varnel-test\n  Hostname 127.0.0.1\n  Port {}\n", sshd_.port));
  base::Error err = Fetch(fmt::format("{}@varnel-test:{}", user_, served_.string()), "alias");
  EXPECT_FALSE(err) << err.Message();
}

TEST_F(SSHServerTest, ConnectsThroughTheSocksProxyOfTheEnvironment) {
  // ssh -D is a real SOCKS5 proxy.
  const int proxy_port = testutil::FreePort();
  // BatchMode keeps ssh from prompting, and ExitOnForwardFailure makes it quit when it cannot
  // listen on the proxy port.
  testing::Peer proxy({"ssh", "-N", "-o", "BatchMode=yes", "-o", "ExitOnForwardFailure=yes", "-o",
                       "UserKnownHostsFile=" + (sshd_.dir / "home/.ssh/known_hosts").string(), "-D",
                       fmt::format("127.0.0.1:{}", proxy_port), "-p", std::to_string(sshd_.port),
                       user_ + "@127.0.0.1"},
                      proxy_port);
  {
    testing::ScopedEnv all("ALL_PROXY", fmt::format("socks5://127.0.0.1:{}", proxy_port));
    base::Error err = Fetch(URL(served_), "proxied");
    EXPECT_FALSE(err) << err.Message();
  }
  // No proxy was started on this port. The error has to name it, which shows that the fetch went
  // to the proxy and did not fall back to a direct connection.
  const int dead = testutil::FreePort();
  testing::ScopedEnv all("all_proxy", fmt::format("socks5://127.0.0.1:{}", dead));
  base::Error err = Fetch(URL(served_), "dead");
  EXPECT_NE(err.Message().find(fmt::format("127.0.0.1:{}", dead)), std::string::npos) << err.Message();
  // The dead proxy is still set here, so success means that the bypass list was honoured.
  testing::ScopedEnv bypass("NO_PROXY", "127.0.0.1");
  err = Fetch(URL(served_), "bypassed");
  EXPECT_FALSE(err) << err.Message();
}

}  // namespace
}  // namespace gitengine::plumbing::transport::ssh

/*
 * Checks the HTTP client from the outside and its proxy and root-certificate helpers directly.
 * Rules that depend only on their input, such as proxy choice, origins and credential safety, run
 * through tables of cases. The transfer tests start local servers whose Python handlers script the
 * answers, then compare what the client returns with what the servers recorded. Proxy settings and
 * trusted roots belong to the whole process, so one test changes the environment and restores it,
 * and another runs copies of this program as children in prepared folders.
 */
#include "foundation/httpclient/httpclient.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <thread>

#include "base/json/decode.h"
#include "foundation/httpclient/internal/internal.h"
#include "testutil/http_server.h"

namespace foundation::httpclient {
namespace {

// Drains the rest of the body. A read failure is recorded against the running test but does not
// stop it; the caller then gets "".
std::string Body(Response& resp) {
  auto all = base::ReadAll(*resp.Body);
  EXPECT_TRUE(all) << all.error().Message();
  return all.value_or("");
}

// The header `name` of the recorded request `line` ("" when absent).
std::string RecordedHeader(const std::string& line, std::string_view name) {
  auto parsed = base::json::Decode(line);
  // A line that does not decode gives "" as well, the same as an absent header.
  if (!parsed) return "";
  const auto& v = *parsed;
  // Each recorded header is a two-element list, name then value. Names are compared exactly, case
  // included, and the first match wins.
  for (const auto& h : v.Find("headers")->AsList()) {
    if (h.AsList()[0].AsText() == name) return h.AsList()[1].AsText();
  }
  return "";
}

// The variables come from each case's own map through the lookup argument, so the settings of the
// machine running the test play no part.
TEST(ProxyFromEnvironmentTest, FollowsTheEnvironment) {
  struct Case {
    std::string_view name;
    // The variables that are set; every other name reads as "".
    std::map<std::string, std::string> env;
    std::string url;
    // The expected proxy URL, or "" for a direct connection.
    std::string proxy;
  };
  const Case kCases[] = {
      {"https upper case", {{"HTTPS_PROXY", "http://p:3128"}}, "https://api.example.com/x", "http://p:3128"},
      {"https lower case", {{"https_proxy", "http://p:3128"}}, "https://api.example.com/x", "http://p:3128"},
      {"upper case first", {{"HTTPS_PROXY", "http://a:1"}, {"https_proxy", "http://b:2"}}, "https://h/x", "http://a:1"},
      {"http's own variable", {{"HTTPS_PROXY", "http://p:1"}}, "http://api.example.com/x", ""},
      {"http lower case", {{"http_proxy", "http://p:2"}}, "http://api.example.com/x", "http://p:2"},
      {"no scheme", {{"HTTP_PROXY", "p:3128"}}, "http://h/x", "http://p:3128"},
      {"scheme written twice", {{"HTTPS_PROXY", "http://http://p:3128"}}, "https://h/x", "http://p:3128"},
      {"twice with a backslash", {{"HTTPS_PROXY", "https://https://p:3128/a\\b"}}, "https://h/x", "https://p:3128/a%5Cb"},
      {"loopback", {{"HTTP_PROXY", "http://p:1"}}, "http://127.0.0.1:8080/x", ""},
      {"loopback v6", {{"HTTP_PROXY", "http://p:1"}}, "http://[::1]:8080/x", ""},
      {"localhost", {{"HTTP_PROXY", "http://p:1"}}, "http://localhost/x", ""},
      {"no_proxy domain", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://example.com/x", ""},
      {"no_proxy subdomain", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "example.com"}}, "http://a.example.com/", ""},
      {"no_proxy dot", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}, "http://example.com/", "http://p:1"},
      {"no_proxy other", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}}, "http://badexample.com/",
       "http://p:1"},
      {"no_proxy star", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "*"}}, "http://h/", ""},
      {"no_proxy port", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h:8080"}}, "http://h:8080/", ""},
      {"no_proxy other port", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h:8080"}}, "http://h/", "http://p:1"},
      {"no_proxy network", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "a.b, 10.0.0.0/8"}}, "http://10.1.2.3/", ""},
      {"none", {}, "https://h/x", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    auto proxy = internal::ProxyFromEnvironment(c.url, env);
    ASSERT_TRUE(proxy) << proxy.error().Message();
    EXPECT_EQ(*proxy, c.proxy);
  }
  // A proxy value that cannot be parsed, here with an unclosed bracket, must be an error and not a
  // silent direct connection.
  auto bad = internal::ProxyFromEnvironment("http://h/", [](std::string_view k) {
    return k == "HTTP_PROXY" ? std::string("http://[bad") : std::string();
  });
  EXPECT_FALSE(bad);
}

// Sets environment variables for one test and puts them back after.
class ScopedEnv {
 public:
  // Each call adds its own entry, so setting a name twice also saves the value in between.
  void Set(const std::string& name, const std::string& value) {
    const char* old = getenv(name.c_str());
    // The old value is copied before setenv runs, because the pointer from getenv may not survive
    // the change. An empty optional keeps "was unset" apart from "was set to an empty string".
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    // Undone newest first, so that a name set twice ends at its original value. With HTTP_PROXY
    // set to "" and then to a URL, the second entry restores "" and the first then restores what
    // the process started with.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        unsetenv(it->first.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(HttpClientTest, CredentialsGoOverPlainHttpOnlyToLoopback) {
  struct Case {
    const char* url;
    bool safe;
  };
  // The host is judged as an address or a whole name, not by its beginning: 127.0.0.1.example.com
  // is an ordinary remote name. The mapped IPv6 forms follow the IPv4 address inside them, and
  // neither the scheme's nor the host's case matters.
  const Case kCases[] = {
      {"https://api.example.com/x", true},      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/x", true},             {"http://[::1]:8080/x", true},
      {"http://[::ffff:127.0.0.1]/x", true},    {"http://LocalHost/x", true},
      {"http://api.example.com/x", false},      {"http://127.0.0.1.example.com/x", false},
      {"http://10.0.0.1/x", false},             {"http://[::ffff:10.0.0.1]/x", false},
      {"HTTP://api.example.com/x", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    base::Error err = CheckCredentialsSafeForURL(c.url);
    EXPECT_EQ(err.ok(), c.safe) << err.Message();
    if (!c.safe) EXPECT_TRUE(base::Is(err, ErrCredentialsInClear));
  }
}

TEST(HttpClientTest, EnvironmentProxiesReachTheRecordingProxy) {
  // The handler echoes the path, so an answer starting with "via" can only have come through this
  // proxy.
  testutil::HttpServer proxy({.handler = "def handle(req):\n    return (200, [], b'via ' + req.path.encode())\n"});
  ScopedEnv env;
  // Blanks both spellings of all three variables first, so that proxies configured on the machine
  // cannot change the outcome.
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
    env.Set(name, "");
  }
  env.Set("http_proxy", proxy.URL());
  // This one client serves the whole test while the variables change around it: the later
  // HTTPS_PROXY and NO_PROXY settings must take effect without making a new client.
  auto client = NewWithTimeout(std::chrono::seconds(20)).value();
  auto resp = client->Do({.URL = "http://varnel-made-up.example/x"}).value();
  EXPECT_EQ(Body(resp), "via /x");
  env.Set("HTTP_PROXY", "http://" + proxy.URL());  // the scheme twice
  resp = client->Do({.URL = "http://varnel-made-up.example/y"}).value();
  EXPECT_EQ(Body(resp), "via /y");
  env.Set("HTTPS_PROXY", proxy.URL().substr(7));  // no scheme
  EXPECT_FALSE(client->Do({.URL = "https://varnel-made-up.example/z"}));  // the proxy refuses the tunnel
  auto requests = proxy.Requests();
  // The refused tunnel counts too: the proxy records the CONNECT, with the default port 443 filled
  // in, before the client's request fails.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].find("\"path\": \"http://varnel-made-up.example/x\""), std::string::npos) << requests[0];
  EXPECT_NE(requests[0].find("\"proxied\": true"), std::string::npos);
  EXPECT_NE(requests[1].find("http://varnel-made-up.example/y"), std::string::npos);
  EXPECT_NE(requests[2].find("\"CONNECT\""), std::string::npos) << requests[2];
  EXPECT_NE(requests[2].find("varnel-made-up.example:443"), std::string::npos) << requests[2];

  // Excluded hosts and the local machine go directly.
  env.Set("NO_PROXY", "varnel-made-up.example");
  // The proxy would have answered this with 200, so the failure shows that it was bypassed.
  EXPECT_FALSE(client->Do({.URL = "http://varnel-made-up.example/w"}));  // no such host
  testutil::HttpServer direct({.handler = "def handle(req):\n    return (200, [], b'direct')\n"});
  resp = client->Do({.URL = direct.URL() + "/"}).value();
  EXPECT_EQ(Body(resp), "direct");
  // Still the three requests from before: neither the excluded host nor the local server was
  // reached through the proxy.
  EXPECT_EQ(proxy.Requests().size(), 3u);
}

TEST(HttpClientTest, SendsHeadersAndStreamsTheAnswer) {
  testutil::HttpServer server({.handler = R"PY(
def handle(req):
    if req.path == "/echo":
        return (201, [("X-Seen", req.headers.get("X-Mine", ""))], req.method.encode() + b" " + req.body)
    if req.path.startswith("/big/"):
        # Byte p of the body is p % 251, so that a piece out of place shows.
        mib, cycle = int(req.path[5:]), bytes(range(251)) * 4180
        return (200, [("Content-Length", str(mib * 1048576))],
                (cycle[k * 1048576 % 251:][:1048576] for k in range(mib)))
)PY"});
  // Zero means no time-out, so the large transfers below cannot be cut short on a slow machine.
  auto client = NewWithTimeout(std::chrono::milliseconds(0)).value();
  auto resp = client->Do({.Method = "POST", .URL = server.URL() + "/echo", .Headers = {{"X-Mine", "1"}}, .Body = "hi"})
                  .value();
  EXPECT_EQ(resp.StatusCode, 201);
  EXPECT_EQ(resp.Status, "Created");
  EXPECT_EQ(resp.HeaderValue("x-seen"), "1");
  EXPECT_EQ(Body(resp), "POST hi");

  // A streamed body goes out whole, in chunks of no announced length.
  const std::string sent(3 * 1048576 + 7, 'z');
  // The 3145735 bytes are 7 more than three full MiB, so the body does not end on a round
  // boundary.
  auto streamed = client->Do({.Method = "POST",
                              .URL = server.URL() + "/echo",
                              .BodyStream = std::make_shared<base::BytesReader>(std::string_view(sent))});
  ASSERT_TRUE(streamed) << streamed.error().Message();
  EXPECT_EQ(Body(*streamed), "POST " + sent);

  // A large body arrives whole and in order, read in pieces smaller and
  // larger than what the network hands over at once; its end stays the end.
  struct Case {
    int mib;
    // The buffer size offered to each Read, in bytes.
    size_t piece;
  };
  // The 7-byte case uses only 2 MiB because even that takes about 300000 reads.
  for (const Case& c : {Case{64, 10000}, Case{64, 300000}, Case{2, 7}}) {
    SCOPED_TRACE(c.piece);
    auto big = client->Do({.URL = server.URL() + "/big/" + std::to_string(c.mib)}).value();
    std::vector<std::byte> chunk(c.piece);
    int64_t total = 0, misplaced = 0;
    for (;;) {
      // The end of the body arrives as the error ErrEOF, not as a count of zero; any other error
      // fails the test.
      auto n = big.Body->Read(chunk);
      if (!n) {
        EXPECT_TRUE(base::Is(n.error(), base::ErrEOF)) << n.error().Message();
        break;
      }
      // The running total is also the position of the byte being checked. As 1048576 % 251 is 149,
      // the second MiB starts with the value 149 and the third with 47, so a lost, repeated or
      // swapped piece shifts the pattern and is counted.
      for (size_t i = 0; i < *n; ++i, ++total) misplaced += std::to_integer<int>(chunk[i]) != total % 251;
    }
    EXPECT_EQ(total, int64_t{c.mib} * 1048576);
    EXPECT_EQ(misplaced, 0);
    // Reading again after the end must give ErrEOF once more, not block or fail in another way.
    auto after = big.Body->Read(chunk);
    EXPECT_TRUE(!after && base::Is(after.error(), base::ErrEOF));
    EXPECT_FALSE(big.Body->Close());
  }

  // Closing early ends the transfer.
  std::vector<std::byte> chunk(10000);
  auto early = client->Do({.URL = server.URL() + "/big/64"}).value();
  // Takes at most 10000 bytes of the 64 MiB, so nearly all of the body is outstanding when Close
  // is called, which must still succeed.
  ASSERT_TRUE(early.Body->Read(chunk));
  EXPECT_FALSE(early.Body->Close());
}

TEST(HttpClientTest, RedirectsKeepTheCredentialsAtHome) {
  testutil::HttpServer other({.handler = "def handle(req):\n    return (200, [], b'other')\n"});
  testutil::HttpServer home({.handler = "def handle(req):\n    return (200, [], b'home')\n"});
  // The matched prefix is replaced by the target and the rest of the path is kept: "/away/p" leads
  // to "/p" on the other server and "/here/q" to "/q" on this one. "/loop" leads back to itself
  // without end.
  home.SetRules(R"([{"prefix": "/away/", "redirect": ")" + other.URL() + R"(/"},
                    {"prefix": "/here/", "redirect": "/", "status": 307},
                    {"prefix": "/loop", "redirect": "/loop"}])");
  auto client = NewWithTimeout(std::chrono::seconds(20)).value();
  const Header auth = {{"Authorization", "Bearer t0k"}};
  auto away = client->Do({.URL = home.URL() + "/away/p", .Headers = auth}).value();
  EXPECT_EQ(Body(away), "other");
  EXPECT_EQ(away.URL, other.URL() + "/p");
  auto here = client->Do({.Method = "POST", .URL = home.URL() + "/here/q", .Headers = auth, .Body = "b"}).value();
  EXPECT_EQ(Body(here), "home");
  EXPECT_EQ(here.URL, home.URL() + "/q");
  ASSERT_EQ(other.Requests().size(), 1u);
  EXPECT_EQ(RecordedHeader(other.Requests()[0], "Authorization"), "");
  auto at_home = home.Requests();
  // The three are "/away/p", "/here/q" and the followed "/q". The last one stayed on the same
  // origin, so it must still carry the credentials.
  ASSERT_EQ(at_home.size(), 3u);
  EXPECT_EQ(RecordedHeader(at_home[2], "Authorization"), "Bearer t0k");
  EXPECT_NE(at_home[2].find("\"POST\""), std::string::npos) << "307 repeats the method";
  // A streamed body read once cannot be repeated.
  auto streamed = client->Do({.Method = "POST",
                              .URL = home.URL() + "/here/q",
                              .BodyStream = std::make_shared<base::BytesReader>(std::string_view("b"))});
  EXPECT_TRUE(base::Is(streamed.error(), ErrStreamedBodyRedirect));
  EXPECT_TRUE(base::Is(client->Do({.URL = home.URL() + "/loop"}).error(), ErrTooManyRedirects));
}

TEST(HttpClientTest, TimeOutAndContextEndTheRequest) {
  // "/header" stalls before anything is sent, while other paths send the header and one of two
  // announced bytes and then stall, so that a time-out can strike in either phase.
  testutil::HttpServer slow({.handler = R"PY(
import time
def slow():
    yield b"a"
    time.sleep(30)
    yield b"b"
def handle(req):
    if req.path == "/header":
        time.sleep(30)
    return (200, [("Content-Length", "2")], slow())
)PY"});
  auto quick = NewWithTimeout(std::chrono::milliseconds(300)).value();
  // One clock covers all the waits below. They should take about 0.8 seconds together (300, 300
  // and 200 ms), and the 10-second limit at the end is well under a single 30-second stall.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Is(quick->Do({.URL = slow.URL() + "/header"}).error(), ErrTimeout));
  // The header arrives in time, so Do succeeds; the same time-out then has to end the reading of
  // the body.
  auto body = quick->Do({.URL = slow.URL() + "/body"}).value();
  auto all = base::ReadAll(*body.Body);
  EXPECT_TRUE(base::Is(all.error(), ErrTimeout)) << all.error().Message();

  // Without a time-out of its own, this client can be stopped early only by the context, and the
  // error must say so: ErrCanceled, not ErrTimeout.
  auto patient = NewWithTimeout(std::chrono::milliseconds(0)).value();
  auto [ctx, cancel] = base::WithCancel({});
  auto resp = patient->Do({.URL = slow.URL() + "/body", .Context = ctx}).value();
  // The delay gives the main thread time to be waiting inside ReadAll when the cancel comes. The
  // thread uses `cancel` by reference; declared after it, the jthread is joined before `cancel`
  // goes away.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  EXPECT_TRUE(base::Is(base::ReadAll(*resp.Body).error(), base::ErrCanceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HttpClientTest, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  // A missing port equals the scheme's default, so port 443 matches an https URL without one,
  // while 8443 does not. Two empty strings are equal as text but have no scheme, and so no common
  // origin.
  const Case kCases[] = {
      {"https://git.example.com/p/1", "https://git.example.com/p/1/info/refs?service=git-receive-pack", true},
      {"https://git.example.com/p", "https://GIT.example.com:443/q", true},
      {"http://127.0.0.1:8080/p", "http://user@127.0.0.1:8080/other", true},
      {"https://git.example.com/p", "http://git.example.com/p", false},
      {"https://git.example.com/p", "https://evil.example.net/p", false},
      {"https://git.example.com/p", "https://git.example.com.evil.net/p", false},
      {"https://git.example.com/p", "https://git.example.com:8443/p", false},
      {"https://git.example.com/p", "git.example.com:p", false},
      {"", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " " + c.b);
    EXPECT_EQ(SameOrigin(c.a, c.b), c.same);
  }
}

TEST(RootCertsTest, SearchesBesideTheProgramOnly) {
  testutil::TempDir dir;
  const auto exe = dir / "app/bin/program";
  // An empty file will do: the search uses only the program's path.
  testutil::WriteFileOrDie(exe, "");
  EXPECT_TRUE(base::Is(internal::RootCertsPath(exe).error(), ErrRootCertsNotFound));
  testutil::WriteFileOrDie(dir / "app/config/root_certs.pem", "above");
  // The path is compared as it was built, with ".." left in it.
  EXPECT_EQ(internal::RootCertsPath(exe).value(), dir / "app/bin/../config/root_certs.pem");
  // Both files exist now, and the one beside the program wins.
  testutil::WriteFileOrDie(dir / "app/bin/config/root_certs.pem", "beside");
  EXPECT_EQ(internal::RootCertsPath(exe).value(), dir / "app/bin/config/root_certs.pem");
}

TEST(RootCertsTest, TakesTheCertificatesOfTheFile) {
  testutil::TestCertificates certs;
  const std::string root = testutil::ReadFileOrDie(certs.RootPEM());
  // The private key is valid PEM but no certificate, which makes it the input that yields nothing
  // to trust.
  const std::string key = testutil::ReadFileOrDie(certs.ServerKey());
  // A certificate block whose content is no certificate is skipped.
  const std::string broken = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Only the last of the three blocks counts, so the bundle must end with exactly the root's text.
  auto bundle = internal::TrustBundle(broken + key + root);
  ASSERT_TRUE(bundle) << bundle.error().Message();
  EXPECT_TRUE(bundle->ends_with(root));
  EXPECT_GT(bundle->size(), root.size()) << "the system's roots come first";
  EXPECT_TRUE(base::Is(internal::TrustBundle(key).error(), ErrLoadingRootCerts));
  // The message is the bare sentence, with no detail added to it.
  EXPECT_EQ(internal::TrustBundle(key).error().Message(), "error loading root certificates");
}

// Run by the test below from a copy of this program.
TEST(HttpClientChild, ReachesTheTlsServer) {
  const char* url = getenv("VARNEL_TEST_URL");
  // In an ordinary run of all tests the variable is unset and there is no server to reach, so the
  // test skips itself.
  if (!url) GTEST_SKIP() << "run by HttpClientTest.TrustsTheRootsShippedBesideTheProgram";
  const std::string expect = getenv("VARNEL_TEST_EXPECT");
  auto client = NewWithTimeout(std::chrono::seconds(20));
  // Here the failure must come from making the client, before any request is sent.
  if (expect == "loading") {
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), "error loading root certificates");
    return;
  }
  ASSERT_TRUE(client) << client.error().Message();
  auto resp = (*client)->Do({.URL = std::string(url) + "/hello"});
  // The client itself is made without trouble; the request fails because the server's certificate
  // leads to no trusted root.
  if (expect == "refused") {
    EXPECT_FALSE(resp);
    return;
  }
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(Body(*resp), "hello over tls");
  // A redirect to plain http is not followed.
  EXPECT_TRUE(base::Is((*client)->Do({.URL = std::string(url) + "/down/"}).error(), ErrInsecureRedirect));
}

TEST(HttpClientTest, TrustsTheRootsShippedBesideTheProgram) {
  testutil::TestCertificates certs;
  testutil::HttpServer server({.tls = &certs, .handler = "def handle(req):\n    return (200, [], b'hello over tls')\n"});
  // The target is never contacted: the child expects the redirect itself to be refused.
  server.SetRules(R"([{"prefix": "/down/", "redirect": "http://127.0.0.1:1/"}])");
  testutil::TempDir dir;
  // The certificates are looked up from the executable's own location, so the test needs a copy of
  // this program in a folder it can fill.
  testutil::CopySelf(dir / "app/bin/program");
  std::filesystem::create_directories(dir / "link");
  // No config folder lies beside or above the link, so a run through it finds the certificates
  // only if the link is resolved to app/bin first.
  std::filesystem::create_symlink(dir / "app/bin/program", dir / "link/program");
  std::filesystem::create_directories(dir / "work/config");
  std::filesystem::copy_file(certs.RootPEM(), dir / "work/config/root_certs.pem");
  auto run = [&](const std::filesystem::path& program, const std::string& expect) {
    SCOPED_TRACE(program.string() + " " + expect);
    auto r = testutil::Run("VARNEL_TEST_URL=" + server.URL() + " VARNEL_TEST_EXPECT=" + expect + " '" +
                               program.string() + "' --gtest_filter=HttpClientChild.* 2>&1",
                           dir / "work");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // A zero exit code is not enough, since a skipped test or a filter that matches nothing also
    // gives one. This line shows that the child test really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  };
  // Only in the working folder: ignored.
  run(dir / "app/bin/program", "refused");
  // From here each step builds on the files left by the one before, so the order of the runs
  // matters.
  std::filesystem::create_directories(dir / "app/config");
  std::filesystem::copy_file(certs.RootPEM(), dir / "app/config/root_certs.pem");
  run(dir / "app/bin/program", "ok");
  run(dir / "link/program", "ok");
  // The file beside the program now holds only a key. It takes precedence over the good one above,
  // and the client must fail to load and not fall back.
  testutil::WriteFileOrDie(dir / "app/bin/config/root_certs.pem", testutil::ReadFileOrDie(certs.ServerKey()));
  run(dir / "link/program", "loading");
}

}  // namespace
}  // namespace foundation::httpclient

/*
 * Runs the HTTP transport against real local servers, mostly git http-backend behind a token
 * check, and judges it by what the client returns and by the requests the server recorded. The
 * usual path is a Remote that builds a repository, a transport from NewClient, a session for an
 * Endpoint, then the advertisement followed by a fetch or a push. Other cases replace git's
 * answers with scripted statuses, redirects or a stalled handler. The https case needs a process
 * of its own, because AddRootCAs changes which transport the "https" scheme yields; one test
 * therefore starts a copy of this program that runs only the child test.
 */
#include "gitengine/plumbing/transport/http/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "base/json/decode.h"
#include "foundation/httpclient/httpclient.h"
#include "gitengine/internal/testing/peers_test.h"
#include "gitengine/plumbing/format/packfile/parser.h"
#include "gitengine/plumbing/protocol/packp/advrefs.h"
#include "gitengine/plumbing/protocol/packp/sideband/demux.h"
#include "gitengine/plumbing/protocol/packp/ulreq.h"
#include "gitengine/plumbing/protocol/packp/updreq.h"
#include "gitengine/plumbing/protocol/packp/uppackresp.h"
#include "gitengine/plumbing/protocol/packp/wire_test.h"
#include "gitengine/plumbing/transport/client/client.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/storage/memory/object_storage.h"
#include "testutil/http_server.h"

namespace gitengine::plumbing::transport::http {
namespace {

namespace packp = protocol::packp;
namespace cap = protocol::packp::capability;

// Shared by the server's check and by Token(). The Base64 literals expected further down encode
// this value, so they have to be recomputed if it changes.
constexpr const char* kToken = "s3cret";

// A bare repository "project.git" with two commits on main, served by git
// http-backend, which wants the token.
struct Remote {
  // Without `tls` the server speaks plain http. The certificates are passed by pointer, so the
  // https test declares them before its Remote and they outlive it.
  explicit Remote(const testutil::TestCertificates* tls = nullptr)
      : server({.git_root = root.path(), .token = kToken, .tls = tls}) {
    // By default git http-backend accepts pushes only from users the web server has authenticated;
    // http.receivepack opens the repository to the pushes of these tests.
    testutil::MustRun("git init -q --bare project.git && git -C project.git config http.receivepack true",
                      root.path());
    // Both commits write the same file, so `one` is the parent of `tip`, and moving main from
    // `tip` to `one` is not a fast-forward. The push test relies on that.
    src.Git("echo a > a && git add a && git commit -qm one && echo b > a && git commit -qam two");
    src.Git("git push -q '" + (root / "project.git").string() + "' HEAD:refs/heads/main");
    one = NewHash(src.Git("git rev-parse HEAD~1"));
    tip = NewHash(src.Git("git rev-parse HEAD"));
  }
  Endpoint At(const std::string& path = "/project.git") const { return *NewEndpoint(server.URL() + path); }
  // The Authorization headers of the recorded requests whose path starts with `prefix`.
  std::vector<std::string> AuthorizationsOf(std::string_view prefix) const {
    // Gives one entry per matching request, with an empty string where the header is absent, so
    // callers can both count requests and see that nothing was sent. Recorded lines that are not
    // JSON are skipped.
    std::vector<std::string> out;
    for (const auto& line : server.Requests()) {
      auto parsed = base::json::Decode(line);
      if (!parsed) continue;
      const auto& v = *parsed;
      if (!v.Find("path")->AsText().starts_with(prefix)) continue;
      std::string auth;
      for (const auto& h : v.Find("headers")->AsList()) {
        // Each header is a [name, value] pair and the name is compared with its case. If the
        // header were repeated, the last value would be kept.
        if (h.AsList()[0].AsText() == "Authorization") auth = h.AsList()[1].AsText();
      }
      out.push_back(auth);
    }
    return out;
  }

  // Members are built in this order, and the server's initializer already reads root.path(), so
  // `root` has to stay above `server`. On destruction the server goes first, while its directory
  // still exists.
  testutil::TempDir root;
  testutil::TempRepo src;
  testutil::HttpServer server;
  Hash one, tip;
};

// The user name is empty, so the encoded text is ":s3cret". The server refuses the same token
// under another user name, as the "someone" case shows.
std::shared_ptr<BasicAuth> Token() { return std::make_shared<BasicAuth>("", kToken); }

// Fetches every advertised reference into `storage`.
base::Error FetchAll(UploadPackSession& session, storage::memory::ObjectStorage& storage) {
  ASSIGN_OR_RETURN(auto ar, session.AdvertisedReferences());
  auto req = packp::NewUploadPackRequestFromCapabilities(ar->Capabilities);
  // Two references to the same commit put its id in the list twice; nothing here removes
  // duplicates.
  for (const auto& [name, id] : ar->References) req.Wants.push_back(id);
  ASSIGN_OR_RETURN(auto resp, session.UploadPack({}, req));
  // The demuxer reads through the raw pointer, so `resp` must stay alive until the pack is stored.
  // Only then is it closed, and an error from closing becomes the result of the fetch.
  packp::sideband::Demuxer demux(packp::sideband::Type::kSideband64k, resp.get());
  RETURN_IF_ERROR(format::packfile::UpdateObjectStorage(&storage, &demux, nullptr));
  return resp->Close();
}

TEST(HttpTransportTest, FetchesFromHttpBackendWithTheCredentials) {
  Remote remote;
  auto transport = NewClient(nullptr);
  // The token as a given credential.
  {
    auto session = transport->NewUploadPackSession(remote.At(), Token()).value();
    auto ar = session->AdvertisedReferences().value();
    EXPECT_EQ(ar->References.at(ReferenceName("refs/heads/main")), remote.tip);
    // git's own upload-pack advertises both capabilities, so their absence shows that the client
    // strips them before handing the advertisement to its caller.
    EXPECT_FALSE(ar->Capabilities.Supports(cap::kMultiACKDetailed));
    EXPECT_FALSE(ar->Capabilities.Supports(cap::kThinPack));
    storage::memory::ObjectStorage storage;
    base::Error err = FetchAll(*session, storage);
    ASSERT_FALSE(err) << err.Message();
    EXPECT_FALSE(storage.HasEncodedObject(remote.one));
    EXPECT_FALSE(session->Close());
  }
  // The user information of the URL, when no credential is given.
  {
    Endpoint ep = remote.At();
    ep.User = "someone";
    ep.Password = kToken;
    auto session = transport->NewUploadPackSession(ep, nullptr).value();
    // The password is right but the server wants an empty user name. The refusal, together with
    // the "someone:s3cret" header looked up below, shows that the URL's user information was
    // really sent.
    EXPECT_TRUE(base::Is(session->AdvertisedReferences().error(), ErrAuthenticationRequired));
    auto given = transport->NewUploadPackSession(ep, Token()).value();
    EXPECT_TRUE(given->AdvertisedReferences()) << "a given credential replaces the URL's";
  }
  auto auths = remote.AuthorizationsOf("/project.git/");
  // At least four requests: the first session's advertisement and its pack request, the refused
  // advertisement for "someone", and the one with the given credential.
  ASSERT_GE(auths.size(), 4u);
  EXPECT_EQ(auths[0], "Basic OnMzY3JldA==");  // ":s3cret"
  EXPECT_NE(std::find(auths.begin(), auths.end(), "Basic c29tZW9uZTpzM2NyZXQ="), auths.end());  // "someone:s3cret"

  // Not an HTTP credential.
  struct Other : transport::AuthMethod {
    std::string Name() const override { return "other"; }
    std::string String() const override { return "other"; }
  };
  // The type derives from the general AuthMethod and has no SetAuth, so it is turned down when the
  // session is created, before any request could go out without its credential.
  EXPECT_TRUE(base::Is(transport->NewUploadPackSession(remote.At(), std::make_shared<Other>()).error(),
                       ErrInvalidAuthMethod));
  EXPECT_EQ(BasicAuth("u", "p").String(), "http-basic-auth - u:*******");
  EXPECT_EQ(BasicAuth("u", "").String(), "http-basic-auth - u:<empty>");
}

// Over plain http, credentials go only to this machine: a session for another
// host is refused before any request, whether the credential is given or is
// the URL's, while one without credentials goes out (here through the
// recording server as the proxy, which wants the token).
TEST(HttpTransportTest, CredentialsGoOverPlainHttpOnlyToThisMachine) {
  Remote remote;
  // The proxy variables are pinned in both spellings so that the settings of the machine running
  // the test can neither choose another proxy nor exempt the made-up host.
  gitengine::testing::ScopedEnv proxy("HTTP_PROXY", remote.server.URL());
  gitengine::testing::ScopedEnv lower("http_proxy", std::nullopt);
  gitengine::testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt);
  gitengine::testing::ScopedEnv no_proxy_lower("no_proxy", std::nullopt);
  auto transport = NewClient(nullptr);
  // The .example domain is reserved and does not resolve, so a request for this host can only
  // arrive by way of the proxy.
  const Endpoint elsewhere = *NewEndpoint("http://varnel-made-up.example/project.git");
  struct Case {
    const char* name;
    Endpoint ep;
    std::shared_ptr<transport::AuthMethod> auth;
    bool refused;
  };
  const Case kCases[] = {
      {"the token, another host", elsewhere, Token(), true},
      {"the URL's password, another host", *NewEndpoint("http://u:pw@varnel-made-up.example/project.git"), nullptr,
       true},
      {"the token, IPv6 loopback", *NewEndpoint("http://[::1]:1/project.git"), Token(), false},
      {"the token, this machine", remote.At(), Token(), false},
      {"no credentials, another host", elsewhere, nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, since the server keeps the requests of the earlier ones.
    const size_t before = remote.server.Requests().size();
    auto up = transport->NewUploadPackSession(c.ep, c.auth);
    auto rp = transport->NewReceivePackSession(c.ep, c.auth);
    if (c.refused) {
      ASSERT_FALSE(up);
      ASSERT_FALSE(rp);
      EXPECT_TRUE(base::Is(up.error(), foundation::httpclient::ErrCredentialsInClear)) << up.error().Message();
      EXPECT_TRUE(base::Is(rp.error(), foundation::httpclient::ErrCredentialsInClear));
      EXPECT_NE(up.error().Message().find("plain http to \"varnel-made-up.example\": use an https URL"),
                std::string::npos)
          << up.error().Message();
      EXPECT_EQ(remote.server.Requests().size(), before) << "nothing is sent";
      continue;
    }
    ASSERT_TRUE(up) << up.error().Message();
    ASSERT_TRUE(rp) << rp.error().Message();
    // The Endpoint holds the IPv6 host without its brackets. This case only proves that creating
    // the sessions is allowed.
    if (c.ep.Host == "::1") continue;  // nothing listens there
    auto ar = (*up)->AdvertisedReferences();
    // The case with the URL's password also has a null `auth`, but it was refused and left the
    // loop above, so the other branch sees only the case without credentials.
    if (c.auth) {
      EXPECT_TRUE(ar) << ar.error().Message();
    } else {
      EXPECT_TRUE(base::Is(ar.error(), ErrAuthenticationRequired));
      auto requests = remote.server.Requests();
      // Exactly one more request: creating the two sessions sent nothing, and the advertisement
      // was asked for once.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_NE(requests.back().find("\"proxied\": true"), std::string::npos) << requests.back();
      EXPECT_EQ(requests.back().find("Authorization"), std::string::npos) << requests.back();
    }
  }
}

TEST(HttpTransportTest, MapsStatusesAndEmptyAnswers) {
  Remote remote;
  auto transport = NewClient(nullptr);
  // As JSON text: the line feed escaped.
  const std::string empty_adv = packp::testing::Pkt("# service=git-upload-pack\n").replace(29, 1, "\\n") + "0000" + "0000";
  // The service line is 26 bytes and its four length digits make 30, so its line feed is at index
  // 29. Decoding the JSON turns the escape back into one byte, which keeps the length prefix
  // right. The first "0000" ends the service announcement and the second is an advertisement
  // without references. The last rule catches only the push itself: the advertisement's path
  // begins with /project.git/info/refs and still reaches git.
  remote.server.SetRules(R"([
    {"prefix": "/s401/", "status": 401}, {"prefix": "/s403/", "status": 403},
    {"prefix": "/s404/", "status": 404}, {"prefix": "/s500/", "status": 500},
    {"prefix": "/empty/", "status": 200, "body": ")" + empty_adv + R"("},
    {"prefix": "/project.git/git-receive-pack", "status": 200, "body": ""}
  ])");
  struct Case {
    std::string path;
    // Null when no sentinel fits the status; the whole message is compared instead.
    const base::Error* err;
    std::string message;
  };
  const std::string base = remote.server.URL();
  const Case kCases[] = {
      {"/s401/r.git", &ErrAuthenticationRequired, ""},
      {"/s403/r.git", &ErrAuthorizationFailed, ""},
      {"/s404/r.git", &ErrRepositoryNotFound, ""},
      {"/s500/r.git", nullptr,
       "unexpected client error: unexpected requesting \"" + base +
           "/s500/r.git/info/refs?service=git-upload-pack\" status code: 500"},
      {"/empty/r.git", &ErrEmptyRemoteRepository, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    auto session = transport->NewUploadPackSession(remote.At(c.path), Token()).value();
    base::Error err = session->AdvertisedReferences().error();
    if (c.err) {
      EXPECT_TRUE(base::Is(err, *c.err)) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.message);
      auto* unexpected = base::As<UnexpectedError>(err);
      ASSERT_NE(unexpected, nullptr);
      ASSERT_NE(base::As<Err>(unexpected->Err), nullptr);
      EXPECT_EQ(base::As<Err>(unexpected->Err)->StatusCode, 500);
    }
  }

  // Nothing to fetch: no request at all.
  const size_t before = remote.server.Requests().size();
  auto session = transport->NewUploadPackSession(remote.At(), Token()).value();
  packp::UploadPackRequest req;
  // The only commit wanted is also one the client has, so the request counts as empty. The session
  // has not read the advertisement yet, and the unchanged count shows that it does not ask for it
  // either.
  req.Wants = {remote.tip};
  req.Haves = {remote.tip};
  EXPECT_TRUE(base::Is(session->UploadPack({}, req).error(), ErrEmptyUploadPackRequest));
  EXPECT_EQ(remote.server.Requests().size(), before);

  // An empty receive-pack reply: no report and no error.
  auto push = transport->NewReceivePackSession(remote.At(), Token()).value();
  auto ar = push->AdvertisedReferences().value();
  auto update = packp::NewReferenceUpdateRequestFromCapabilities(ar->Capabilities);
  // A zero old hash means that the reference is created. The commit is already in the repository,
  // so a pack without objects is enough: a 12-byte header and a 20-byte checksum.
  update.Commands = {{ReferenceName("refs/heads/other"), ZeroHash, remote.one}};
  update.Packfile = std::make_shared<packp::testing::BytesStream>(
      remote.src.Git("git pack-objects -q --stdout < /dev/null"));
  auto result = push->ReceivePack({}, update);
  EXPECT_FALSE(result.Report);
  EXPECT_FALSE(result.Err) << result.Err.Message();
}

TEST(HttpTransportTest, PushesThroughReceivePack) {
  Remote remote;
  auto transport = NewClient(nullptr);
  auto session = transport->NewReceivePackSession(remote.At(), Token()).value();
  auto ar = session->AdvertisedReferences().value();
  auto req = packp::NewReferenceUpdateRequestFromCapabilities(ar->Capabilities);
  // With this capability git wraps its status report in the sideband, so the report has to be
  // unwrapped before it can be decoded.
  ASSERT_FALSE(req.Capabilities.Add(cap::kSideband64k));
  req.Commands = {{ReferenceName("refs/heads/main"), remote.tip, remote.one},  // not a fast-forward: refused
                  {ReferenceName("refs/heads/copy"), ZeroHash, remote.tip}};
  req.Packfile =
      std::make_shared<packp::testing::BytesStream>(remote.src.Git("git pack-objects -q --stdout < /dev/null"));
  // git accepts such a rewind by default, so the setting has to be in place before the push. The
  // receive-pack process started for that request reads it.
  testutil::MustRun("git -C project.git config receive.denyNonFastForwards true", remote.root.path());
  auto result = session->ReceivePack({}, req);
  // A refused command yields both a report and an error. Unpacking still counts as "ok", because
  // the refusal concerns one reference and not the pack.
  ASSERT_TRUE(result.Report);
  EXPECT_EQ(result.Report->UnpackStatus, "ok");
  // Only the start is compared, since the reason after the colon is git's own wording.
  EXPECT_EQ(result.Err.Message().rfind("command error on refs/heads/main: ", 0), 0u) << result.Err.Message();
  // The push is not atomic: the refusal for main does not undo the creation of copy.
  EXPECT_EQ(NewHash(testutil::MustRun("git -C project.git rev-parse refs/heads/copy", remote.root.path())),
            remote.tip);
}

TEST(HttpTransportTest, FollowsARedirectOfTheAdvertisementWithoutTheCredentials) {
  Remote target;
  testutil::HttpServer front({});
  front.SetRules(R"([{"prefix": "/old.git/", "redirect": ")" + target.server.URL() + R"(/project.git/"}])");
  auto transport = NewClient(nullptr);
  auto session = transport->NewUploadPackSession(*NewEndpoint(front.URL() + "/old.git"), Token()).value();
  // The other port never sees the token, so it refuses.
  EXPECT_TRUE(base::Is(session->AdvertisedReferences().error(), ErrAuthenticationRequired));
  // An empty entry stands for a request without the header. The loop alone would pass if nothing
  // had arrived, but the refusal above can only come from the target, as the front server asks for
  // no token.
  for (const auto& auth : target.AuthorizationsOf("/")) EXPECT_EQ(auth, "");
  ASSERT_EQ(front.Requests().size(), 1u);
  EXPECT_NE(front.Requests()[0].find("Basic OnMzY3JldA=="), std::string::npos);

  // Without credentials the move works, and the fetch goes to the new place.
  testutil::HttpServer open({.git_root = target.root.path()});
  front.SetRules(R"([{"prefix": "/old.git/", "redirect": ")" + open.URL() + R"(/project.git/"}])");
  auto anonymous = transport->NewUploadPackSession(*NewEndpoint(front.URL() + "/old.git"), nullptr).value();
  storage::memory::ObjectStorage storage;
  base::Error err = FetchAll(*anonymous, storage);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_FALSE(storage.HasEncodedObject(target.tip));
  bool posted = false;
  // The pack request is the POST of a fetch. Finding it here shows that the session kept the
  // redirected location after the advertisement instead of going back to the old URL.
  for (const auto& line : open.Requests()) posted |= line.find("\"POST\"") != std::string::npos;
  EXPECT_TRUE(posted);
}

TEST(HttpTransportTest, EveryRequestEndsWithItsContext) {
  // The handler sleeps for 30 seconds, far beyond the 300 ms deadline, so a call can only return
  // early if its context ends it.
  testutil::HttpServer stalled({.handler = "import time\ndef handle(req):\n    time.sleep(30)\n"});
  auto transport = NewClient(nullptr);
  auto session = transport->NewUploadPackSession(*NewEndpoint(stalled.URL() + "/r.git"), nullptr).value();
  auto [ctx, cancel] = base::WithTimeout({}, std::chrono::milliseconds(300));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(base::Is(session->AdvertisedReferencesContext(ctx).error(), base::ErrDeadlineExceeded));
  packp::UploadPackRequest req;
  // Any wanted id will do, as no answer is read; it only keeps the request from being rejected as
  // empty. The context has already expired by now, so this call has to fail on it as well.
  req.Wants = {ZeroHash};
  base::Error err = session->UploadPack(ctx, req).error();
  auto* unexpected = base::As<UnexpectedError>(err);
  ASSERT_NE(unexpected, nullptr) << err.Message();
  EXPECT_TRUE(base::Is(unexpected->Err, base::ErrDeadlineExceeded)) << err.Message();
  // Ten seconds leaves slow machines ample room, yet is well under the handler's 30, so waiting
  // for the server even once would fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  cancel();
}

TEST(TransportClientTest, PicksTheTransportByScheme) {
  EXPECT_EQ(client::NewClient(*NewEndpoint("ftp://example.com/r.git")).error().Message(),
            "unsupported scheme \"ftp\"");
  EXPECT_TRUE(client::NewClient(*NewEndpoint("HTTPS://example.com/r.git")));
  // Both schemes share one transport until AddRootCAs replaces the https one, which is why that
  // function is tested in another process.
  EXPECT_EQ(client::NewClient(*NewEndpoint("http://example.com/r")).value(),
            client::NewClient(*NewEndpoint("https://example.com/r")).value());
  // A scheme can be registered with a null transport; looking it up then gives a different error
  // from an unknown scheme. A made-up name leaves the real entries alone.
  client::InstallProtocol("void", nullptr);
  EXPECT_EQ(client::NewClient(*NewEndpoint("void://example.com/r")).error().Message(),
            "malformed client for scheme \"void\", client is defined as nil");
}

// Run by the test below from a copy of this program with the test root in
// config/root_certs.pem beside it.
TEST(HttpTransportChild, FetchesOverHttpsAfterAddRootCAs) {
  const char* url = std::getenv("VARNEL_TEST_REMOTE");
  if (!url) GTEST_SKIP() << "run by HttpTransportTest.FetchesOverHttpsWithTheShippedRoots";
  // Has to be fetched before AddRootCAs, since it is the reference for the comparisons below and
  // the transport that must still reject the server.
  auto before = client::NewClient(*NewEndpoint(url)).value();
  ASSERT_FALSE(AddRootCAs());
  auto after = client::NewClient(*NewEndpoint(url)).value();
  EXPECT_NE(before, after);
  EXPECT_EQ(client::NewClient(*NewEndpoint("http://example.com/r")).value(), before) << "http is left alone";
  // The default transport does not trust the test root.
  EXPECT_FALSE(before->NewUploadPackSession(*NewEndpoint(url), Token()).value()->AdvertisedReferences());
  auto session = after->NewUploadPackSession(*NewEndpoint(url), Token()).value();
  storage::memory::ObjectStorage storage;
  base::Error err = FetchAll(*session, storage);
  ASSERT_FALSE(err) << err.Message();
  // The child has no Remote of its own, so the parent passes the expected commit through the
  // environment.
  EXPECT_FALSE(storage.HasEncodedObject(NewHash(std::getenv("VARNEL_TEST_TIP"))));
}

TEST(HttpTransportTest, FetchesOverHttpsWithTheShippedRoots) {
  testutil::TestCertificates certs;
  Remote remote(&certs);
  testutil::TempDir app;
  // AddRootCAs finds the certificates relative to the running program, so a copy in a temporary
  // directory lets the test supply its own root without touching the real build directory.
  testutil::CopySelf(app / "bin/program");
  std::filesystem::create_directories(app / "bin/config");
  std::filesystem::copy_file(certs.RootPEM(), app / "bin/config/root_certs.pem");
  auto run = testutil::Run("VARNEL_TEST_REMOTE='" + remote.server.URL() + "/project.git' VARNEL_TEST_TIP=" +
                           remote.tip.String() + " " + (app / "bin/program").string() +
                           " --gtest_filter=HttpTransportChild.* 2>&1");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  // The exit code alone proves little: it is also 0 when the child test is skipped or the filter
  // matches nothing. Only a test that really ran is counted as passed.
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace gitengine::plumbing::transport::http

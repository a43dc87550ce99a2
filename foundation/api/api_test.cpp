/*
 * Runs the client against two local HTTP servers whose Python handlers check the requests
 * themselves, so a malformed request comes back as a 400 and fails the test that sent it. A test
 * that needs them builds one Services, and the layer, file or project names it passes select the
 * handler's answer. The API server counts export requests per file name for as long as it runs, so
 * within one Services a name can start an export once. Export wraps ExportFile and records its
 * progress reports. The path, sniffing and digest tests call their functions directly, without a
 * server.
 */
#include "foundation/api/api.h"

#include <gtest/gtest.h>

#include <tuple>

#include "foundation/api/internal/internal.h"
#include "testutil/http_server.h"

namespace foundation::api {
namespace {

// A stand-in of the web API and the object service. Every check that fails
// answers 400 with what was wrong, so that the client's error shows it.
constexpr const char* kStandIn = R"PY(
import email, email.policy, hashlib, json, time

class Bad(Exception):
    pass

def check(cond, why):
    if not cond:
        raise Bad(why)

META_KEYS = ["projectId", "fileId", "layerId", "sha", "nestedLayerId", "scale", "formatName", "fileFormat",
             "namingScheme", "layerName", "defaultVarnelFormat", "error"]
TYPES = {".png": "image/png", ".txt": "application/octet-stream", ".big": "text/plain"}
polls = {}

def keys(body):
    return [k for k, _ in json.loads(body, object_pairs_hook=lambda pairs: pairs)]

def common(req, closed=True, version=False):
    check(req.headers.get("Authorization") == "Bearer tok", "token")
    check((req.headers.get("Connection", "").lower() == "close") == closed, "connection header")
    check((req.headers.get("Varnel-Api-Version") == "13") == version, "version header")

def answer(obj, status=200):
    return (status, [("Content-Type", "application/json")], json.dumps(obj).encode())

def chunks(parts, pause):
    for p in parts:
        yield p
        time.sleep(pause)

def route(req):
    p = req.path
    if p == "/dqn/objects.sync":
        common(req)
        check(req.headers.get("Content-Type") == "application/json", "content type")
        body = json.loads(req.body)
        check(keys(req.body) == ["context", "scope", "digest", "metadata"], "sync keys")
        check(keys(json.dumps(body["metadata"])) == META_KEYS, "metadata keys")
        check(body["context"] == "assets" and body["scope"] == "proj", "context and scope")
        want = "1220" + hashlib.sha256(open(body["metadata"]["layerName"], "rb").read()).hexdigest()
        check(body["digest"] == want, "digest")
        layer = body["metadata"]["layerId"]
        if layer == "known":
            return answer({"uploadToken": "", "object": {"objectInstanceId": "i0"}})
        if layer == "denied":
            return (401, [], b"no entry")
        return answer({"uploadToken": "up-" + layer, "object": {"objectInstanceId": "inst-1"}, "other": 1})
    if p == "/dqn/objects.upload":
        common(req)
        ctype = req.headers.get("Content-Type")
        check(ctype.startswith("multipart/form-data; boundary="), "multipart type")
        msg = email.message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + req.body,
                                       policy=email.policy.HTTP)
        parts = list(msg.iter_parts())
        check([q.get_param("name", header="content-disposition") for q in parts] == ["file", "params"], "parts")
        f, params = parts
        name = f.get_param("filename", header="content-disposition")
        params = json.loads(params.get_payload(decode=True))
        check(list(params.keys()) == ["context", "scope", "objectInstanceId", "uploadToken", "metadata"], "params")
        check(params["objectInstanceId"] == "inst-1" and params["uploadToken"] == "up-" + params["metadata"]["layerId"],
              "upload token")
        check(f.get_payload(decode=True) == open(params["metadata"]["layerName"], "rb").read(), "file content")
        suffix = "." + name.rsplit(".", 1)[-1]
        check(f.get_content_type() == TYPES[suffix], "type " + f.get_content_type())
        check(name == params["metadata"]["layerName"], "file name " + name)
        if params["metadata"]["layerId"] == "ok200":
            return (200, [], b"fine")
        return (201, [], b"")
    if p == "/projects/proj/assets/error":
        common(req)
        check(keys(req.body) == META_KEYS, "error report keys")
        return (200, [], b"")
    if p.startswith("/projects/proj/branches/main/files/"):
        common(req)
        body = json.loads(req.body)
        file = p.split("/")[6]
        n = polls.get(file, 0)
        polls[file] = n + 1
        check(keys(req.body) == (["sha"] if n == 0 else ["sha", "export_id"]), "export keys")
        check(n == 0 or body["export_id"] == "ex-" + file, "export id")
        done = {"id": "ex-" + file, "projectId": "proj", "sha": body["sha"], "fileId": file, "status": "complete",
                "downloadUrl": DOWNLOADS + "/doc/" + file}
        running = dict(done, status="running", downloadUrl="")
        if file == "now" or file == "forbidden" or file == "short" or file == "nolength":
            return answer(done)
        if file == "poll":
            return answer(done if n == 2 else running)
        if file == "failed":
            return answer(dict(done, status="failed"))
        if file == "noid":
            return answer(dict(done, id=""))
        if file == "laterfail":
            return answer(dict(done, status="failed") if n == 1 else running)
        if file == "nourl":
            return answer(dict(done, downloadUrl=""))
        return answer(running)
    if p == "/projects/proj/commits/c0ffee/files/a%2Fb%20c/info":
        common(req)
        check(req.headers.get("Content-Type") == "application/json", "content type")
        return answer({"projectId": "proj", "sha": "c0ffee", "fileTreeSha": "t1", "fileVersion": 3,
                       "info": {"name": "x", "n": 1}})
    if p == "/projects/proj/collections" or p == "/projects/proj/collections/c%201":
        common(req, closed=False, version=True)
        check(req.query == ("branch_id=b1" if p.endswith("collections") else ""), "query " + req.query)
        return answer({"policies": {"pol": {"read": True, "write": False}},
                       "data": {"collections": [{"id": "c1"}], "files": [], "pages": [], "layers": []}})
    if p == "/projects/busy/collections":
        return (429, [], b"slow down")
    if p == "/projects":
        common(req, closed=False)
        check(req.query in ("", "organizationId=o1"), "query")
        return answer([{"id": "p1"}, {"id": "p2", "n": 2}])
    return (404, [], b"nothing here")

def handle(req):
    try:
        return route(req)
    except Bad as e:
        return (400, [], str(e).encode())
)PY";

// The object store that export downloads come from: another port, which
// must never see the token.
constexpr const char* kDownloads = R"PY(
import time
def chunks(parts, pause):
    for p in parts:
        yield p
        time.sleep(pause)
def handle(req):
    if req.headers.get("Authorization"):
        return (400, [], b"token sent to the object store")
    if req.query != "redirect=true":
        return (400, [], b"query")
    name = req.path.rsplit("/", 1)[-1]
    if name == "forbidden":
        return (403, [], b"")
    if name == "short":
        return (200, [("Content-Length", "1000"), ("Connection", "close")], chunks([b"s" * 600], 0))
    if name == "nolength":
        return (200, [("Connection", "close")], chunks([b"a" * 300, b"b" * 200], 0.2))
    return (200, [("Content-Length", "1000")], chunks([b"x" * 600, b"y" * 400], 0.3))
)PY";

// The members depend on each other in declaration order: the API's script needs the URL of
// `downloads`, and the client needs the URL of `api`. Reordering them would read a server that is
// not constructed yet.
struct Services {
  Services()
      : downloads({.handler = kDownloads}),
        api({.handler = "DOWNLOADS = '" + downloads.URL() + "'\n" + kStandIn}),
        client{api.URL(), "tok", {.request_timeout = std::chrono::seconds(20),
                                   .export_poll = std::chrono::milliseconds(50),
                                   .export_deadline = std::chrono::seconds(20)}} {}
  Asset AssetFor(const std::string& file, const std::string& layer) const {
    Asset a{file, "proj", {}};
    a.Metadata.ProjectID = "proj";
    a.Metadata.LayerID = layer;
    a.Metadata.LayerName = file;  // tells the stand-in where the content is
    return a;
  }

  // Declared first and so destroyed last, after both servers; the API's handler opens files in it.
  testutil::TempDir dir;
  testutil::HttpServer downloads;
  testutil::HttpServer api;
  Client client;
};

TEST(AssetsTest, SyncsUploadsAndReports) {
  Services s;
  const std::string png = (s.dir / "small.png").string();
  testutil::WriteFileOrDie(png, std::string("\x89PNG\r\n\x1a\n", 8) + "tiny");
  const std::string txt = (s.dir / "note \"quoted\".txt").string();
  testutil::WriteFileOrDie(txt, "just some text");
  const std::string big = (s.dir / "long.big").string();
  testutil::WriteFileOrDie(big, std::string(600, 'a'));

  base::Error err = s.client.SyncAndUploadAsset({}, s.AssetFor(png, "l1"));
  EXPECT_FALSE(err) << err.Message();
  err = s.client.SyncAndUploadAsset({}, s.AssetFor(txt, "l2"));
  EXPECT_FALSE(err) << err.Message();
  err = s.client.SyncAndUploadAsset({}, s.AssetFor(big, "l3"));
  EXPECT_FALSE(err) << err.Message();
  // An empty upload token in the sync answer means that the content is held already. The
  // comparison by identity requires this error to arrive unwrapped.
  EXPECT_EQ(s.client.SyncAndUploadAsset({}, s.AssetFor(png, "known")), ErrAssetAlreadyUploaded);

  err = s.client.SyncAndUploadAsset({}, s.AssetFor(png, "denied"));
  EXPECT_TRUE(base::Is(err, ErrUnauthorized));
  // The message is built from the step, the body of the answer and the status error, in that
  // order; "no entry" is the body sent with the 401.
  EXPECT_EQ(err.Message(), "could not sync asset: no entry: " + ErrUnauthorized.Message());
  // The upload step takes 201 as success, so even a 200 is an unexpected status here, with its
  // body "fine" in the message.
  err = s.client.SyncAndUploadAsset({}, s.AssetFor(png, "ok200"));
  EXPECT_TRUE(base::Is(err, ErrUnexpectedStatus));
  EXPECT_EQ(err.Message(), "could not upload asset: fine: " + ErrUnexpectedStatus.Message());

  const std::string empty = (s.dir / "empty.png").string();
  testutil::WriteFileOrDie(empty, "");
  err = s.client.SyncAndUploadAsset({}, s.AssetFor(empty, "l4"));
  EXPECT_TRUE(base::Is(err, base::ErrEOF)) << err.Message();

  EXPECT_FALSE(s.client.ReportAssetError({}, s.AssetFor(png, "l1")));
}


TEST(AssetsTest, DownloadsWithTheTokenOnlyAtHome) {
  Services s;
  auto missing = s.client.DownloadAsset({}, s.api.URL() + "/assets/missing");
  EXPECT_EQ(missing.error(), ErrNotFound) << "bare, not wrapped";
  // Elsewhere the token stays home, so the object store answers.
  auto resp = s.client.DownloadAsset({}, s.downloads.URL() + "/doc/x?redirect=true");
  ASSERT_TRUE(resp) << resp.error().Message();
  // The body comes as 600 and then 400 bytes with a pause between them, so reading must go on
  // until all 1000 have arrived.
  EXPECT_EQ(base::ReadAll(*resp->Body).value(), std::string(600, 'x') + std::string(400, 'y'));
  EXPECT_FALSE(resp->Body->Close());
  // The 403 comes from the other server; had the token been sent there, the answer would have been
  // a 400 and so ErrUnexpectedStatus.
  EXPECT_EQ(s.client.DownloadAsset({}, s.downloads.URL() + "/doc/forbidden?redirect=true").error(), ErrForbidden);
}

using Report = std::tuple<std::string, int64_t, int64_t, double>;

// One export and the progress it reported. The callback holds `this`, so the object has to stay in
// place while ExportFile runs.
struct Export {
  base::Result<ExportFileResponse> Run(Services& s, const std::string& file, const base::Context& ctx = {}) {
    ExportFileRequest req{"proj", "main", "5ha", file, target.string(),
                          [this](std::string_view stage, int64_t done, int64_t total, double fraction) {
                            // The stage is a view, so it is copied into a string that outlives the
                            // callback.
                            reports.emplace_back(std::string(stage), done, total, fraction);
                          }};
    return s.client.ExportFile(ctx, req);
  }
  // The path is the same for all exports of one Services, so a later one finds what an earlier one
  // wrote. The test does not create "out" before its first export, which makes the client
  // responsible for the directory.
  explicit Export(const Services& s) : target(s.dir / "out/doc.sketch") {}
  std::filesystem::path target;
  std::vector<Report> reports;
};

TEST(ExportTest, RequestsPollsAndDownloads) {
  Services s;
  {
    Export e(s);
    auto done = e.Run(s, "now");
    ASSERT_TRUE(done) << done.error().Message();
    EXPECT_EQ(done->Path, e.target.string());
    EXPECT_EQ(done->ExportID, "ex-now");
    EXPECT_EQ(testutil::ReadFileOrDie(e.target), std::string(600, 'x') + std::string(400, 'y'));
    // Both "downloading" steps depend on the pause between the chunks: 600 of 1000 bytes gives
    // 0.6, then 1000 of 1000 gives 1.0. The opening report with 0 bytes comes before any data.
    const std::vector<Report> want = {{"requesting", 0, 0, 0.0},    {"ready", 0, 0, 0.0},
                                      {"downloading", 0, 1000, 0.0}, {"downloading", 600, 1000, 0.6},
                                      {"downloading", 1000, 1000, 1.0}};
    EXPECT_EQ(e.reports, want);
  }
  {
    Export e(s);
    // The first two answers say "running" and the third "complete", so the client has to send the
    // export id back twice.
    auto polled = e.Run(s, "poll");
    ASSERT_TRUE(polled) << polled.error().Message();
    EXPECT_EQ(polled->Status, "complete");
    // "ready" directly follows "requesting", so the polls in between add no reports of their own.
    EXPECT_EQ(std::get<0>(e.reports.at(1)), "ready");
  }
  {
    Export e(s);
    auto later = e.Run(s, "laterfail");
    ASSERT_TRUE(later) << later.error().Message();
    // A failure that shows up while polling is a result with the status "failed", unlike a failure
    // in the first answer, which is an error.
    EXPECT_EQ(later->Status, "failed");
    // No "downloading" report follows, although the failed answer still carries a download URL.
    EXPECT_EQ(e.reports, (std::vector<Report>{{"requesting", 0, 0, 0.0}, {"ready", 0, 0, 0.0}}));
  }
  {
    Export e(s);
    // The exports above left a document at this path, which would make the check below fail.
    std::filesystem::remove(e.target);
    auto nourl = e.Run(s, "nourl");
    // A complete export without a download URL counts as success and writes nothing.
    ASSERT_TRUE(nourl);
    EXPECT_FALSE(std::filesystem::exists(e.target));
  }
  {
    // No usable length: every chunk is reported, with the fraction 0.
    Export e(s);
    ASSERT_TRUE(e.Run(s, "nolength"));
    // At least "requesting", "ready" and two more; the bound is a minimum because the network may
    // split the 500 bytes differently.
    ASSERT_GE(e.reports.size(), 4u);
    EXPECT_EQ(e.reports.back(), (Report{"downloading", 500, 0, 0.0}));
  }
}

// Each case starts with "old" at the target and must leave it there, whether the failure comes
// before the download or in the middle of it.
TEST(ExportTest, FailuresLeaveTheTargetAsItWas) {
  Services s;
  struct Case {
    std::string file;
    std::string message;
    // When set, the error must be this very one, unwrapped; when null, `message` is compared as a
    // prefix, so that the cause after it may vary.
    const base::Error* err;
  };
  // "forbidden" and "short" get a complete export and fail while downloading. "short" announces
  // 1000 bytes but sends 600, so a client that wrote straight to the target would leave those 600
  // there.
  const Case kCases[] = {
      {"failed", "export failed", nullptr},
      {"noid", "export id missing from response", nullptr},
      {"forbidden", "", &ErrForbidden},
      {"short", "could not download file: ", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.file);
    Export e(s);
    testutil::WriteFileOrDie(e.target, "old");
    auto r = e.Run(s, c.file);
    ASSERT_FALSE(r);
    if (c.err) {
      EXPECT_EQ(r.error(), *c.err);
    } else {
      EXPECT_EQ(r.error().Message().rfind(c.message, 0), 0u) << r.error().Message();
    }
    EXPECT_EQ(testutil::ReadFileOrDie(e.target), "old");
    // Even "requesting" is not reported when the first answer already says "failed".
    if (c.file == "failed") {
      EXPECT_TRUE(e.reports.empty());
    }
  }
  // A first request the API refuses.
  Client other = s.client;
  other.URL += "/nowhere";
  Export e(s);
  auto refused = other.ExportFile({}, {"proj", "main", "5ha", "now", e.target.string(), [](auto...) {}});
  EXPECT_TRUE(base::Is(refused.error(), ErrNotFound));
  // The body "nothing here" is not part of the message, unlike in the errors of the asset sync and
  // upload.
  EXPECT_EQ(refused.error().Message(), "error requesting file export: " + ErrNotFound.Message());

  // The deadline ends a running export.
  Client hurried = s.client;
  hurried.timing.export_deadline = std::chrono::milliseconds(300);
  Export late(s);
  auto r = hurried.ExportFile({}, {"proj", "main", "5ha", "forever", late.target.string(), [](auto...) {}});
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded)) << r.error().Message();
}

TEST(WebApiTest, FileInformationCollectionsAndProjects) {
  Services s;
  auto info = s.client.FileInfo({}, {"proj", "c0ffee", "a/b c"});
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->FileTreeSHA, "t1");
  EXPECT_EQ(info->FileVersion, 3);
  EXPECT_EQ(info->Info.Find("name")->AsText(), "x");
  EXPECT_EQ(s.client.FileInfo({}, {"proj", "c0ffee", "a/b"}).error(), ErrNotFound);

  auto all = s.client.FetchCollections("proj", "b1");
  ASSERT_TRUE(all) << all.error().Message();
  EXPECT_TRUE(all->Policies.at("pol").at("read"));
  EXPECT_FALSE(all->Policies.at("pol").at("write"));
  // Data holds what is under "data" in the answer, so the lists are looked up in it directly.
  EXPECT_EQ(all->Data.Find("collections")->AsList()[0].Find("id")->AsText(), "c1");
  auto one = s.client.FetchCollection("proj", "c 1");
  ASSERT_TRUE(one) << one.error().Message();
  EXPECT_EQ(s.client.FetchCollections("busy", "").error(), ErrTooManyRequests);
  EXPECT_EQ(s.client.FetchCollections("proj", "").error(), ErrUnexpectedStatus) << "the stand-in wants the branch";

  auto projects = s.client.GetProjects("o1");
  ASSERT_TRUE(projects) << projects.error().Message();
  ASSERT_EQ(projects->size(), 2u);
  // Projects stay maps, so a field that just one of them has, such as "n", is kept.
  EXPECT_EQ((*projects)[1].Find("n")->AsInt(), 2);
  ASSERT_TRUE(s.client.GetProjects(""));

  // Relies on nothing listening on this port, so that the request fails before there is any
  // status; the prefix alone is compared because the cause depends on the system.
  Client unreachable{"http://127.0.0.1:1", "tok", s.client.timing};
  EXPECT_EQ(unreachable.GetProjects("").error().Message().rfind("could not get response from Projects API endpoint: ", 0),
            0u);
}

TEST(WebApiTest, IdsAreSinglePathSegments) {
  EXPECT_EQ(PathSegment("abc-1_2.3~"), "abc-1_2.3~");
  EXPECT_EQ(PathSegment("a/b c?d#e%"), "a%2Fb%20c%3Fd%23e%25");
  // Dots stay as they are inside a longer id such as "abc-1_2.3~". An id that is wholly "." or
  // ".." is escaped, since URL handling would otherwise take it as a step in the path.
  EXPECT_EQ(PathSegment(".."), "%2E%2E");
  EXPECT_EQ(PathSegment("."), "%2E");
}

TEST(SniffTest, DetectsTypesTheWayBrowsersDo) {
  struct Case {
    std::string data;
    std::string type;
  };
  // Data with zero bytes is given with its length, because a string built from the bare literal
  // would end at the first zero. The MP4 literal is split after \x18, as the "f" of "ftyp" would
  // otherwise be read as a further hex digit.
  const Case kCases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png"},
      {"GIF89a...", "image/gif"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("PK\x03\x04", 4), "application/zip"},
      {"  <html><body>", "text/html"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
      {"plain words", "text/plain"},
      {std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\0\x18" "ftypmp42\0\0\0\0mp42isom", 24), "video/mp4"},
      {std::string("text\0with zero", 15), "application/octet-stream"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(internal::DetectContentType(std::as_bytes(std::span(c.data))), c.type);
  }
}

TEST(SniffTest, DigestIsASha256Multihash) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "f", "hello");
  // The expected digest comes from sha256sum rather than from the code under test. In the
  // multihash prefix, 12 names SHA-256 and 20 is the digest's length, 32 bytes in hexadecimal;
  // substr drops the newline that cut prints.
  const std::string want = "1220" + testutil::MustRun("printf hello | sha256sum | cut -c1-64").substr(0, 64);
  EXPECT_EQ(internal::ContentDigest(dir / "f").value(), want);
}

}  // namespace
}  // namespace foundation::api

/*
 * Runs the assets service's upload, export, changed-file export and downloads against a local HTTP
 * server and a scripted Sketch tool. An export case commits corpus documents, resolves the commit
 * to a descriptor and passes it to the service with two clients that both point at the same
 * server. The checks then read what was recorded on the way: the server's request log, the tool's
 * calls and the progress steps. These records grow through a test, so a case with several calls
 * clears them or compares with a count taken earlier. The download cases need no commit and look
 * at the files written and the headers sent.
 */
#include "desktop-api/assets/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "desktop-api/apiutil/errors.h"
#include "testutil/http_server.h"
#include "testutil/sketch/app.h"
#include "zub/assets/assets.h"
#include "zubapi/internal/fixture_test.h"

namespace desktopapi::assets {
namespace {

namespace fs = std::filesystem;
using zub::assets::assetapi::Asset;
using zubapi::internal::Corpus;

// The web API and the object service: syncs answer with an upload token but
// for the nested layer "known", whose content the service already holds;
// "/files/<name>" serves "content of <name>" (404 for "missing").
constexpr const char* kStandIn = R"PY(
import json
def answer(obj):
    return (200, [("Content-Type", "application/json")], json.dumps(obj).encode())
def handle(req):
    p = req.path
    if p == "/dqn/objects.sync":
        meta = json.loads(req.body)["metadata"]
        if meta["nestedLayerId"] == "known":
            return answer({"uploadToken": "", "object": {"objectInstanceId": "i0"}})
        return answer({"uploadToken": "up", "object": {"objectInstanceId": "i1"}})
    if p == "/dqn/objects.upload":
        return (201, [], b"")
    if p.endswith("/assets/error"):
        return (200, [], b"")
    if p.startswith("/files/"):
        name = p[len("/files/"):]
        if name == "missing":
            return (404, [], b"")
        return (200, [], ("content of " + name).encode())
    return (404, [], b"")
)PY";

// One call of the progress callback. Recorder fills it by position, so the fields must keep the
// order of the callback's arguments.
struct Step {
  std::string name;
  int64_t done, total;
  double percentage;
};

class AssetsTest : public zubapi::internal::ServiceTest {
 protected:
  // Network operations are skipped, so that the request logs the tests count hold what the tested
  // call sent.
  std::shared_ptr<Descriptor> Resolve(const std::string& sha) {
    auto [d, err] = assets_->ResolveDescriptor(bg_, store_, project_->ID(),
                                               {.BranchID = "master", .SHA = sha, .SkipNetworkOps = true});
    EXPECT_FALSE(err) << err.Message();
    return d;
  }
  // Has the tool write, for each layer it renders, the files that the real
  // tool names after the assets' formats.
  void NameRenders(const std::shared_ptr<files::fileapi::File>& doc) {
    zub::assets::ExportOptions options;
    options.AddDefaultAsset = true;
    auto assets = zub::assets::Read(bg_, doc, options);
    ASSERT_TRUE(assets.has_value()) << assets.error().Message();
    std::map<std::string, std::vector<std::string>> names;
    // Assets that share an ExportID come from one render, so their file names are grouped under it
    // and handed to the tool together.
    for (const Asset& a : *assets) names[a.ExportID].push_back(a.ExportedFilename());
    ASSERT_FALSE(names.empty());
    for (const auto& [id, files] : names) sketch_.Names(id, files);
  }
  // The callback holds this fixture's address and must not outlive it. Steps are appended over
  // several calls until a test clears steps_.
  progress::Export Recorder() {
    return [this](const std::string& step, int64_t done, int64_t total, double pct) {
      steps_.push_back({step, done, total, pct});
    };
  }
  // The requests of a server whose path starts with `prefix`.
  std::vector<std::string> RequestsTo(const testutil::HttpServer& server, const std::string& prefix = "") {
    std::vector<std::string> out;
    for (const std::string& r : server.Requests()) {
      // The log is searched as text, with and without a space after the colon. The prefix must
      // follow the opening quote directly, so a path that merely contains it further on does not
      // match; an empty prefix takes any entry with a path.
      if (r.find("\"path\": \"" + prefix) != std::string::npos || r.find("\"path\":\"" + prefix) != std::string::npos) {
        out.push_back(r);
      }
    }
    return out;
  }
  // Checks the steps: generation within 0-25, then one upload step per asset
  // ending at 100.
  void ExpectSteps(size_t uploads) {
    size_t seen_uploads = 0;
    bool uploading = false;
    for (const Step& s : steps_) {
      if (s.name == "generate-assets") {
        // Once an upload step has been seen, a later generation step is an error: the two phases
        // must not interleave.
        EXPECT_FALSE(uploading);
        EXPECT_GE(s.percentage, 0);
        EXPECT_LE(s.percentage, 25);
      } else {
        EXPECT_EQ(s.name, "upload-assets");
        uploading = true;
        ++seen_uploads;
        // Uploading covers the last 75 points after generation's 25. With 2 of 4 done, 2 / 4 * 75
        // + 25 gives 62.5.
        EXPECT_DOUBLE_EQ(s.percentage, static_cast<double>(s.done) / static_cast<double>(s.total) * 75 + 25);
      }
    }
    EXPECT_EQ(seen_uploads, uploads);
    // Has to stop the function here, since back() on an empty vector is undefined.
    ASSERT_FALSE(steps_.empty());
    EXPECT_DOUBLE_EQ(steps_.back().percentage, 100);
  }

  testutil::sketch::StandInSketch sketch_{tmp_.path() / "apps"};
  testutil::HttpServer service_{{.handler = kStandIn}};
  // Neither client is built for this server, which lets the download tests check that the token is
  // not sent to a foreign host.
  testutil::HttpServer other_host_{{.handler = kStandIn}};
  // Reads service_.URL() while the fixture is being built, so service_ has to stay declared above
  // both clients.
  foundation::api::Client objects_{service_.URL(), "tok", {}};
  foundation::api::Client web_{service_.URL(), "tok", {}};
  const std::vector<std::string> bundles_{"com.bohemiancoding.sketch3"};
  std::shared_ptr<Service> assets_ = NewServiceWithOpts();
  std::vector<Step> steps_;
};

// Four assets take three different routes: "a" and "b" are synced and uploaded, "known" is synced
// and answered without an upload token, and "bad" carries an export error that is reported instead
// of synced.
TEST_F(AssetsTest, UploadReportsProgressTakesKnownAssetsAndReportsExportErrors) {
  auto doc = Read(Corpus("sketch/Geranium--icon.sketch"));
  auto commit = CommitDocs("master", {doc}, "icon");
  auto d = Resolve(commit->SHA());
  const fs::path png = tmp_ / "a.png";
  testutil::WriteFileOrDie(png, "png bytes");
  // All assets share one file on disk; the object ID and the error text are what sets them apart.
  auto asset = [&](const std::string& id, const std::string& error) {
    return Asset{.Path = png.string(), .FileID = doc->ID(), .ObjectID = id, .ObjectName = "n", .RootObjectID = "r",
                 .FormatName = "@2x", .FileFormat = "png", .NamingScheme = 0, .Scale = 2, .ExportID = id,
                 .IsDefaultVarnelFormat = true, .Error = error};
  };
  const std::vector<Asset> four = {asset("a", ""), asset("known", ""), asset("bad", "Asset too large"),
                                   asset("b", "")};
  ASSERT_FALSE(assets_->Upload(bg_, *d, four, objects_, web_, Recorder()));
  ASSERT_EQ(steps_.size(), 4u);
  // Known and failed assets count as done too, so the steps are even: 1/4 * 75 + 25 = 43.75, then
  // 62.5, 81.25 and 100.
  const double want[] = {43.75, 62.5, 81.25, 100};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(steps_[i].name, "upload-assets");
    EXPECT_EQ(steps_[i].done, static_cast<int64_t>(i + 1));
    EXPECT_EQ(steps_[i].total, 4);
    EXPECT_DOUBLE_EQ(steps_[i].percentage, want[i]);
  }
  // "a", "known" and "b" are synced, which makes 3; the empty token for "known" leaves 2 uploads.
  EXPECT_EQ(RequestsTo(service_, "/dqn/objects.sync").size(), 3u);
  EXPECT_EQ(RequestsTo(service_, "/dqn/objects.upload").size(), 2u);
  // The report takes layerId from RootObjectID and nestedLayerId from ObjectID, and sends scale
  // and naming scheme as strings. Its quotes are escaped because the log holds the body as a
  // string within JSON.
  const auto reports = RequestsTo(service_, "/projects/" + project_->ID() + "/assets/error");
  ASSERT_EQ(reports.size(), 1u);
  // The report's body as the request log quotes it.
  for (const char* part : {R"(Asset too large)", R"(\"layerId\":\"r\")", R"(\"nestedLayerId\":\"bad\")",
                           R"(\"scale\":\"2\")", R"(\"namingScheme\":\"0\")"}) {
    EXPECT_NE(reports[0].find(part), std::string::npos) << part << " in " << reports[0];
  }
  // A caller who gave up sends nothing more.
  auto [gone, cancel] = base::WithCancel(bg_);
  cancel();
  // Taken after the cancel and before the call, so a difference could come only from the cancelled
  // upload.
  const size_t requests = service_.Requests().size();
  base::Error err = assets_->Upload(gone, *d, four, objects_, web_, Recorder());
  EXPECT_TRUE(base::Is(err, base::ErrCanceled)) << err.Message();
  EXPECT_EQ(service_.Requests().size(), requests);

  steps_.clear();
  // With a total of zero there is no ratio of done to total, yet one step at 100 must come out.
  progress::Generate(0, 0, Recorder());
  ASSERT_EQ(steps_.size(), 1u);
  EXPECT_EQ(steps_[0].name, "generate-assets");
  EXPECT_DOUBLE_EQ(steps_[0].percentage, 100);
}

// One commit holds documents of three applications, and just the Sketch one leads to renders and
// uploads.
TEST_F(AssetsTest, ExportRendersThroughSketchsToolAndUploads) {
  auto doc = Read(Corpus("sketch/Geranium--icon.sketch"));
  auto xd = Read(Corpus("xd/pylodon--mockup.xd"));
  auto ai = Read(Corpus("ai/juxtapo--logo.ai"));
  auto commit = CommitDocs("master", {doc, xd, ai}, "three");
  // Must precede the export, because the tool learns here which files to write for each layer.
  NameRenders(doc);
  auto d = Resolve(commit->SHA());

  // The XD and Illustrator files go first, while the records are still empty. Their export
  // succeeds without a render, a request or a progress step, which the three checks below could
  // not show after the Sketch export.
  for (const auto& other : {xd, ai}) {
    ASSERT_FALSE(assets_->Export(bg_, *d, other->ID(), objects_, web_, false, bundles_, Recorder()));
  }
  EXPECT_TRUE(sketch_.Calls().empty());
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_TRUE(steps_.empty());

  ASSERT_FALSE(assets_->Export(bg_, *d, doc->ID(), objects_, web_, false, bundles_, Recorder()));
  EXPECT_FALSE(sketch_.Calls().empty());
  // The expected number of upload steps is taken from the server's log instead of a constant: one
  // sync request per asset has to match one upload step.
  const size_t synced = RequestsTo(service_, "/dqn/objects.sync").size();
  EXPECT_GT(synced, 0u);
  ExpectSteps(synced);
  // The folder is specific to project, commit and file, and is still there after the upload has
  // finished.
  auto folder = zub::assets::assetapi::FileAssetsPath(store_->StorePath, project_->ID(), commit->SHA(), doc->ID());
  ASSERT_TRUE(folder.has_value());
  EXPECT_TRUE(fs::is_directory(*folder));

  struct Case {
    std::string id, text;
  };
  // An empty ID and an unknown one are both refused as a validation error on "file-id", but with
  // different texts.
  for (const Case& c : {Case{"", "file id is required"}, Case{"nope", "invalid file id: nope"}}) {
    base::Error err = assets_->Export(bg_, *d, c.id, objects_, web_, false, bundles_, nullptr);
    const auto* invalid = base::As<apiutil::ValidationError>(err);
    ASSERT_NE(invalid, nullptr) << err.Message();
    EXPECT_EQ(invalid->Field, "file-id");
    EXPECT_EQ(invalid->Err.Message(), c.text);
  }
  auto has = assets_->HasChanges(bg_, *d);
  ASSERT_TRUE(has.has_value());
  EXPECT_TRUE(*has);
}

TEST_F(AssetsTest, ExportChangedRendersWhatChangedAndNothingForDeletions) {
  auto doc = Read(Corpus("sketch/Geranium--icon.sketch"));
  auto added = CommitDocs("master", {doc}, "icon");
  NameRenders(doc);
  // The descriptor returned by Resolve is a temporary; it lives until the end of this full
  // expression and so outlasts the call it is passed to.
  base::Error changed = assets_->ExportChanged(bg_, *Resolve(added->SHA()), objects_, web_, false, bundles_, Recorder());
  ASSERT_FALSE(changed) << changed.Message();
  EXPECT_FALSE(sketch_.Calls().empty());
  const size_t synced = RequestsTo(service_, "/dqn/objects.sync").size();
  EXPECT_GT(synced, 0u);
  ExpectSteps(synced);

  // Tool calls and steps are cleared, but the server's log is not. The count in synced therefore
  // stays the baseline for the last check.
  sketch_.ClearCalls();
  steps_.clear();
  auto xd = CommitDocs("master", {Read(Corpus("xd/pylodon--mockup.xd"))}, "xd");
  ASSERT_FALSE(assets_->ExportChanged(bg_, *Resolve(xd->SHA()), objects_, web_, false, bundles_, Recorder()));
  // Makes a commit whose change is the removal of the Sketch document, so there is nothing left to
  // render for it.
  auto removed = GitCommit("git rm -r -q " + doc->ID() + ".varnel");
  ASSERT_FALSE(assets_->ExportChanged(bg_, *Resolve(removed->SHA()), objects_, web_, false, bundles_, Recorder()));
  EXPECT_TRUE(sketch_.Calls().empty());
  EXPECT_TRUE(steps_.empty());
  EXPECT_EQ(RequestsTo(service_, "/dqn/objects.sync").size(), synced);
}

class DownloadTest : public AssetsTest {
 protected:
  std::string URL(const testutil::HttpServer& server, const std::string& name) {
    return server.URL() + "/files/" + name;
  }
  // Base members are built first, so service_ already has its URL here.
  foundation::api::Client client_{service_.URL(), "tok", {}};
};

// Slashes, backslashes, colons and inner dots become underscores, while a real extension stays:
// "a/b.c.png" gives "a_b_c.png". In "x:y\z.v1/w" the last dot stands before a slash and starts no
// extension, so the result is "x_y_z_v1_w". The target folder does not exist before the call.
TEST_F(DownloadTest, AsFilesFlattensNames) {
  const fs::path out = tmp_ / "out" / "deep";
  ASSERT_FALSE(assets_->DownloadAsFiles(bg_, {URL(service_, "one"), URL(other_host_, "two"), URL(service_, "3")},
                                        {"a/b.c.png", "icon", "x:y\\z.v1/w"}, out, client_));
  EXPECT_EQ(testutil::ReadFileOrDie(out / "a_b_c.png"), "content of one");
  EXPECT_EQ(testutil::ReadFileOrDie(out / "icon"), "content of two");
  EXPECT_EQ(testutil::ReadFileOrDie(out / "x_y_z_v1_w"), "content of 3");
  // Three entries in all also means that no subfolder such as "a" was made.
  EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
  // The token goes to the client's own host; the single request to the other host must carry no
  // Authorization header.
  for (const std::string& r : service_.Requests()) EXPECT_NE(r.find("Bearer tok"), std::string::npos) << r;
  ASSERT_EQ(other_host_.Requests().size(), 1u);
  EXPECT_EQ(other_host_.Requests()[0].find("Authorization"), std::string::npos) << other_host_.Requests()[0];
}

// Unlike plain files, archive entries keep their folders and dots. The target "out" has no ".zip"
// ending, so the archive is written beside it as "out.zip".
TEST_F(DownloadTest, AsArchiveWritesOneDeflatedZip) {
  const std::vector<std::string> names = {"a/b.c.png", "icon", "dir/sub/x@2x.png"};
  const std::vector<std::string> urls = {URL(service_, "one"), URL(other_host_, "two"), URL(service_, "three")};
  const fs::path out = tmp_ / "pack" / "out";
  ASSERT_FALSE(assets_->DownloadAsArchive(bg_, urls, names, out, client_));
  const fs::path zip = tmp_ / "pack" / "out.zip";
  ASSERT_TRUE(fs::exists(zip));
  testutil::MustRun("unzip -t '" + zip.string() + "'");
  const std::string info = testutil::MustRun("zipinfo '" + zip.string() + "'");
  for (const std::string& name : names) {
    // In zipinfo's listing "defN" marks an entry deflated at the normal level. Dots in the name
    // are turned into "[.]" so that the pattern takes them literally.
    EXPECT_TRUE(std::regex_search(info, std::regex("defN .* " + std::regex_replace(name, std::regex("[.]"), "[.]") +
                                                   "\n")))
        << info;
  }
  // namelist() gives the entries in archive order, so this one string checks names, contents and
  // that the order of the request is kept.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                              "print(\"|\".join(n + \"=\" + z.read(n).decode() for n in z.namelist()))' '" +
                              zip.string() + "'"),
            "a/b.c.png=content of one|icon=content of two|dir/sub/x@2x.png=content of three\n");
  EXPECT_EQ(other_host_.Requests().size(), 1u);
  for (const std::string& r : other_host_.Requests()) EXPECT_EQ(r.find("Authorization"), std::string::npos) << r;

  // A folder named like an archive gets a new archive inside.
  const fs::path folder = tmp_ / "pack.zip";
  fs::create_directories(folder);
  ASSERT_FALSE(assets_->DownloadAsArchive(bg_, {urls[0]}, {"one.png"}, folder, client_));
  std::vector<std::string> inside;
  for (const auto& entry : fs::directory_iterator(folder)) inside.push_back(entry.path().filename().string());
  ASSERT_EQ(inside.size(), 1u);
  // The name ends in a fresh UUID, so it can be matched by its shape but not predicted.
  EXPECT_TRUE(std::regex_match(inside[0], std::regex("assets_[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                                     "[0-9a-f]{12}[.]zip")))
      << inside[0];
  // A path ending in ".zip" is the archive itself.
  ASSERT_FALSE(assets_->DownloadAsArchive(bg_, {urls[0]}, {"one.png"}, tmp_ / "named.zip", client_));
  EXPECT_TRUE(fs::is_regular_file(tmp_ / "named.zip"));
}

TEST_F(DownloadTest, RefusalsComeBeforeAnyRequestAndAFailedDownloadWritesNothing) {
  const std::string one = URL(service_, "one");
  struct Case {
    std::vector<std::string> urls, names;
    // Marks names that are refused for an archive because they could lead out of the folder it is
    // unpacked in, or hold a NUL byte. The other cases are length mismatches, which both kinds of
    // download refuse.
    bool archive_only;
  };
  // The first three have 0 and 0, 2 and 1, and 1 and 2 URLs and names. In the fourth, one bad name
  // is enough to refuse a list that also holds a good one. The NUL case passes its length of 3, as
  // a plain literal would end at the NUL.
  const std::vector<Case> cases = {
      {{}, {}, false},
      {{one, one}, {"a"}, false},
      {{one}, {"a", "b"}, false},
      {{one, one}, {"fine.png", "../up.png"}, true},
      {{one}, {"/etc/passwd"}, true},
      {{one}, {"C:\\evil.png"}, true},
      {{one}, {"a/../../b.png"}, true},
      {{one}, {std::string("a\0b", 3)}, true},
  };
  const fs::path out = tmp_ / "refused";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.empty() ? "" : c.names.back());
    base::Error archive = assets_->DownloadAsArchive(bg_, c.urls, c.names, out / "a.zip", client_);
    const auto* invalid = base::As<apiutil::ValidationError>(archive);
    ASSERT_NE(invalid, nullptr) << archive.Message();
    EXPECT_EQ(invalid->Field, "urls");
    if (c.archive_only) {
      // Looks for just the first character of the refused name, so the check does not depend on
      // how a backslash or a NUL byte is written in the message.
      EXPECT_NE(archive.Message().find(c.names.back().substr(0, 1)), std::string::npos) << archive.Message();
    } else {
      EXPECT_EQ(archive.Message(), "length of urls and filenames must be equal and not zero");
      base::Error files = assets_->DownloadAsFiles(bg_, c.urls, c.names, out, client_);
      ASSERT_NE(base::As<apiutil::ValidationError>(files), nullptr) << files.Message();
      EXPECT_EQ(base::As<apiutil::ValidationError>(files)->Field, "urls");
    }
  }
  // Checked after all the cases: none of them reached the server or created the output folder.
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_FALSE(fs::exists(out));

  // The first URL is served and the second answers 404. The one good download must leave nothing
  // behind, neither an archive nor its folder.
  base::Error failed = assets_->DownloadAsArchive(bg_, {one, URL(service_, "missing")}, {"a", "b"}, out / "a.zip",
                                                  client_);
  ASSERT_TRUE(failed);
  EXPECT_NE(failed.Message().find("could not download asset from " + URL(service_, "missing")), std::string::npos)
      << failed.Message();
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace desktopapi::assets

#include "VarnelSketchPlugin/liaison/file_liaison.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

#include "VarnelSketchPlugin/api/fixtures_test.h"
#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/disassembly/corpus_test.h"
#include "VarnelSketchPlugin/host/exporter.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/liaison/previews.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "VarnelSketchPlugin/sdk/message.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "plugin/api/api.h"
#include "plugin/client/client.h"
#include "plugin/client/internal/test_peer.h"
#include "plugin/client/transport/unix_socket.h"
#include "plugin/message/climsg/climsg.h"
#include "testutil/testutil.h"

namespace sketchplugin::liaison {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// The replies of one request, in order.
class Replies {
 public:
  void Add(const std::shared_ptr<sdk::SketchMessage>& reply) {
    std::lock_guard lock(mu_);
    (reply->IsFinishedMessage() ? finished_ : progress_).push_back(reply->Info().Clone());
    cv_.notify_all();
  }
  // The finished reply's body (the envelope's keys removed); waits generously.
  json::Map Finished() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 120s, [&] { return !finished_.empty(); })) << "no finished reply";
    EXPECT_EQ(finished_.size(), 1u);
    return finished_.empty() ? json::Map() : Body(finished_.front());
  }
  std::vector<json::Map> Progress() {
    std::lock_guard lock(mu_);
    std::vector<json::Map> out;
    for (const auto& p : progress_) out.push_back(Body(p));
    return out;
  }

 private:
  static json::Map Body(const json::Map& info) {
    json::Map body = info.Clone();
    body.Erase("_type");
    body.Erase("_identifier");
    return body;
  }
  std::mutex mu_;  // guards progress_ and finished_
  std::condition_variable cv_;
  std::vector<json::Map> progress_, finished_;
};

// A home of its own with a store of the real varnel-cli holding one project,
// the stand-in Sketch and the plug-in in it.
class FileLiaisonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    auto made = testsupport::MakeRealStore(home_.path(), project_id_, file_id_);
    store_ = made.store;
    repo_ = made.repo;
    ASSERT_FALSE(repo_.empty());
    ASSERT_FALSE(sketch_.StandardUserDefaults().SetObjectForKey(
        "varnel-config", json::Map{{"cliPath", VARNEL_CLI_PATH}, {"env", "release"}}));
    InstallSketchBundle();
    sketch_.SetTerminator([this] { ++terminations_; });
    plugin_ = std::make_unique<bootstrap::VarnelPlugin>(sketch_);
    plugin_->Startup();
    log_ = std::make_unique<testsupport::KeptLog>();
  }
  void TearDown() override {
    // Every instance of the bundle this test started wrote its process id.
    std::error_code ec;
    if (fs::exists(home_ / "launches", ec)) {
      for (const auto& pid : testutil::Lines(testutil::ReadFileOrDie(home_ / "launches"))) kill(std::stoi(pid), SIGTERM);
    }
    unsetenv("VARNEL_APPLICATIONS_PATH");
    sketch_.Dispatcher().DrainMainQueue();
    plugin_.reset();
    sketch_.Dispatcher().DrainMainQueue();
    setenv("HOME", old_home_.c_str(), 1);
  }

  // A Sketch bundle under $HOME/apps, the stand-in's own: its program notes
  // each start in $HOME/launches and then stays running.
  void InstallSketchBundle() {
    fs::create_directories(app_ / "Contents/MacOS");
    testutil::WriteFileOrDie(app_ / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.bohemiancoding.sketch3</string>"
                             "<key>CFBundleExecutable</key><string>Sketch</string>"
                             "<key>CFBundleShortVersionString</key><string>95.3</string>"
                             "</dict></plist>\n");
    testutil::WriteFileOrDie(app_ / "Contents/MacOS/Sketch", "#!/bin/sh\necho $$ >> '" +
                                                                 (home_ / "launches").string() +
                                                                 "'\nwhile :; do sleep 1; done\n");
    fs::permissions(app_ / "Contents/MacOS/Sketch", fs::perms::owner_all);
    setenv("VARNEL_APPLICATIONS_PATH", (home_ / "apps").c_str(), 1);
    sketch_.SetMainBundle({"com.bohemiancoding.sketch3", app_});
  }
  // Runs the bundle, as if this were that Sketch, for the real varnel-cli's
  // clients, which talk only to a running one.
  void RunSketchBundle() {
    testutil::MustRun("'" + (app_ / "Contents/MacOS/Sketch").string() + "' >/dev/null 2>&1 &");
    ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(home_ / "launches"); }));
  }
  size_t Launches() {
    std::error_code ec;
    return fs::exists(home_ / "launches", ec) ? testutil::Lines(testutil::ReadFileOrDie(home_ / "launches")).size()
                                              : 0;
  }

  std::string Bundle() {
    return plugin_->Manager().URLManager()->VarnelDocumentsURL().filename().string();
  }
  // Opens an editing copy (editable or read-only) and waits for its bootstrap.
  std::shared_ptr<hostapi::Document> OpenCopy(bool editable) {
    const fs::path copy = testsupport::CreateEditingFile(store_, project_id_, file_id_, Bundle(), editable);
    const size_t before = plugin_->RegisteredBootstraps().size();
    auto doc = sketch_.OpenDocumentWithContentsOfURL(copy, true);
    EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    if (!doc) return nullptr;
    sketch_.BecomeCurrent(*doc);
    EXPECT_TRUE(testutil::Eventually([&] { return plugin_->RegisteredBootstraps().size() == before + 1; }));
    // Listed before it observes the document: its registration must have ended.
    plugin_->BootstrapQueue().Sync([] {});
    return *doc;
  }
  void Edit(const std::shared_ptr<hostapi::Document>& doc, const std::string& name) {
    sketch_.Dispatcher().MainQueue().Sync([&] {
      doc->DocumentDataObject()->Pages().front()->Properties().Set("name", name);
      doc->UpdateChangeCount();
    });
  }
  std::shared_ptr<Replies> Send(const json::Map& request) {
    auto replies = std::make_shared<Replies>();
    auto message = sdk::SketchMessage::FromJSONData(*json::Encode(request));
    EXPECT_TRUE(message.has_value());
    if (!message) return replies;
    plugin_->Manager().MessageReceived(*message, [replies](std::shared_ptr<sdk::SketchMessage> r) { replies->Add(r); });
    return replies;
  }
  static json::Map Request(std::string_view type, json::Map fields = {}) {
    fields.Set("_type", std::string(type));
    fields.Set("_identifier", base::NewUUID());
    return fields;
  }
  bool IsOpen(const std::shared_ptr<hostapi::Document>& doc) {
    return !std::static_pointer_cast<host::StandInDocument>(doc)->IsClosed();
  }
  // Runs the real varnel-cli against this home's plug-in socket and store.
  testutil::CommandResult Cli(const std::string& args) {
    return testutil::Run("HOME='" + home_.path().string() + "' '" VARNEL_CLI_PATH "' " + args);
  }
  bool HasChanges() { return !testsupport::Git(repo_, "git status --porcelain").empty(); }

  testutil::TempDir home_;
  fs::path app_ = home_ / "apps/Sketch.app";
  std::string old_home_;
  const std::string project_id_ = base::NewUUID(), file_id_ = base::NewUUID();
  std::shared_ptr<zub::Store> store_;
  fs::path repo_;
  host::StandInSketch sketch_;
  std::atomic<int> terminations_ = 0;
  std::unique_ptr<bootstrap::VarnelPlugin> plugin_;
  std::unique_ptr<testsupport::KeptLog> log_;
};

// "close-files" takes the documents of its project and branch (read-only
// ones only when asked, only the listed files when a list is given), saves
// them first when asked and replies once the versions are recorded.
TEST_F(FileLiaisonTest, CloseFiles) {
  struct Case {
    std::string name;
    json::Map fields;
    bool editable_closed, read_only_closed, recorded;
  };
  const Case cases[] = {
      {"no saving", json::Map{{"saveFiles", false}, {"closeReadOnly", false}, {"fileIds", json::Value()}}, true,
       false, false},
      {"read-only too", json::Map{{"saveFiles", false}, {"closeReadOnly", true}}, true, true, false},
      {"other file", json::Map{{"saveFiles", false}, {"closeReadOnly", true}, {"fileIds", json::List{"nope"}}}, false,
       false, false},
      {"other branch", json::Map{{"saveFiles", false}, {"closeReadOnly", true}, {"branchId", "dev"}}, false, false,
       false},
      {"saving", json::Map{{"saveFiles", true}, {"closeReadOnly", false}, {"fileIds", json::List{file_id_}}}, true,
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Git(repo_, "git checkout -q -- . && git clean -qfd");
    auto editable = OpenCopy(true);
    auto read_only = OpenCopy(false);
    ASSERT_TRUE(editable && read_only);
    Edit(editable, "Edited for " + c.name);
    json::Map fields = c.fields.Clone();
    if (!fields.Find("branchId")) fields.Set("branchId", "master");
    fields.Set("projectId", project_id_);
    EXPECT_EQ(json::Encode(Send(Request("close-files", fields))->Finished()).value_or(""), "{}");
    // The reply follows the recording of what was saved.
    EXPECT_EQ(HasChanges(), c.recorded);
    EXPECT_TRUE(testutil::Eventually([&] { return IsOpen(editable) != c.editable_closed; }));
    EXPECT_EQ(IsOpen(read_only), !c.read_only_closed);
    for (const auto& doc : {editable, read_only}) {
      if (IsOpen(doc)) plugin_->DocumentUtils().CloseDocument(doc);
    }
    ASSERT_TRUE(testutil::Eventually([&] { return plugin_->RegisteredBootstraps().empty(); }));
  }
}

// The real `files close` reaches the plug-in over its socket and closes the
// project's editable document after saving it.
TEST_F(FileLiaisonTest, RealFilesClose) {
  RunSketchBundle();
  auto editable = OpenCopy(true);
  ASSERT_TRUE(editable);
  Edit(editable, "Edited before close");
  auto run = Cli("files close --project-id " + project_id_ + " --branch-id master --save");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_TRUE(testutil::Eventually([&] { return !IsOpen(editable); }));
  EXPECT_TRUE(HasChanges());
  testsupport::Git(repo_, "git fsck --no-progress");
}

// A save that fails keeps the document open with its edits; the reply
// stays empty and the failure is logged.
TEST_F(FileLiaisonTest, FailedSaveKeepsTheDocumentOpen) {
  auto editable = OpenCopy(true);
  ASSERT_TRUE(editable);
  Edit(editable, "Unsaved edit");
  sketch_.SetSaveFailure([](const fs::path&) { return base::Error::New("disk is full"); });
  auto replies = Send(Request("close-files", json::Map{{"projectId", project_id_},
                                                       {"branchId", "master"},
                                                       {"saveFiles", true},
                                                       {"closeReadOnly", false}}));
  EXPECT_EQ(json::Encode(replies->Finished()).value_or(""), "{}");
  EXPECT_FALSE(log_->Await("error saving file on 'master' before closing, error (disk is full)").empty());
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(IsOpen(editable));
  EXPECT_TRUE(editable->IsDocumentEdited());
  EXPECT_EQ(editable->DocumentDataObject()->Pages().front()->Properties().Find("name")->AsText(), "Unsaved edit");

  // Quitting keeps it open too, and still quits.
  plugin_->FileLiaison().SafeTerminate();
  EXPECT_TRUE(testutil::Eventually([&] { return terminations_ == 1; }));
  EXPECT_FALSE(log_->Await("before quitting, error (disk is full)").empty());
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(IsOpen(editable));
}

// "save-open-files" saves the edited editable documents of its project and
// branch, closes nothing, and replies after the recording.
TEST_F(FileLiaisonTest, SaveOpenFiles) {
  // Nothing open: the reply comes at once.
  EXPECT_EQ(json::Encode(Send(Request("save-open-files", json::Map{{"projectId", project_id_},
                                                                    {"branchId", "master"}}))
                             ->Finished())
                .value_or(""),
            "{}");
  auto editable = OpenCopy(true);
  auto read_only = OpenCopy(false);
  ASSERT_TRUE(editable && read_only);
  Edit(editable, "Saved by request");
  Send(Request("save-open-files", json::Map{{"projectId", project_id_}, {"branchId", "master"}}))->Finished();
  EXPECT_TRUE(HasChanges());
  EXPECT_FALSE(log_->Find("saved file '" + project_id_ + "/master/").empty());
  EXPECT_EQ(log_->Count("saved file '"), 1u);
  EXPECT_TRUE(IsOpen(editable));
  EXPECT_TRUE(IsOpen(read_only));
}

// Quitting saves and closes edited tracked documents, closes read-only ones,
// leaves the rest to Sketch, and terminates; a restart relaunches the
// bundle, a client's "safe-terminate" never does.
TEST_F(FileLiaisonTest, SafeTerminateAndRestart) {

  auto editable = OpenCopy(true);
  auto read_only = OpenCopy(false);
  ASSERT_TRUE(editable && read_only);
  const fs::path other = home_ / "untracked.sketch";
  fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", other);
  auto untracked = *sketch_.OpenDocumentWithContentsOfURL(other, true);
  Edit(editable, "Saved before quitting");
  Edit(untracked, "Left to Sketch");

  // A client's quit clears an earlier restart wish.
  plugin_->Manager().SetNeedsRestart(true);
  EXPECT_EQ(json::Encode(Send(Request("safe-terminate"))->Finished()).value_or(""), "{}");
  ASSERT_TRUE(testutil::Eventually([&] { return terminations_ == 1; }));
  EXPECT_FALSE(plugin_->Manager().NeedsRestart());
  EXPECT_TRUE(HasChanges());
  EXPECT_TRUE(testutil::Eventually([&] { return !IsOpen(editable) && !IsOpen(read_only); }));
  EXPECT_TRUE(IsOpen(untracked));
  EXPECT_TRUE(untracked->IsDocumentEdited());

  plugin_->FileLiaison().RestartSketch();
  ASSERT_TRUE(testutil::Eventually([&] { return terminations_ == 2; }));
  EXPECT_TRUE(testutil::Eventually([&] { return Launches() == 1; })) << "relaunched about 3 s later";
}

// The listing as the real `plugin sketch list-open-files` reads it: twelve
// keys for each tracked document, both tree-SHA spellings alike.
TEST_F(FileLiaisonTest, ListOpenFiles) {
  auto empty = Send(Request("list-open-files"))->Finished();
  EXPECT_EQ(json::Encode(empty).value_or(""), "{\"files\":[]}");

  ASSERT_TRUE(OpenCopy(true));
  ASSERT_TRUE(OpenCopy(false));
  const fs::path other = home_ / "untracked.sketch";
  fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", other);
  ASSERT_TRUE(sketch_.OpenDocumentWithContentsOfURL(other, true).has_value());

  auto body = Send(Request("list-open-files"))->Finished();
  const json::List files = body.Find("files")->AsList();
  ASSERT_EQ(files.Size(), 2u);
  for (size_t i = 0; i < files.Size(); ++i) {
    const json::Map entry = files.At(i).AsMap();
    EXPECT_EQ(entry.Size(), 12u);
    EXPECT_EQ(entry.Find("fileTreeSha")->AsText(), entry.Find("fileTreeSHA")->AsText());
    EXPECT_EQ(entry.Find("projectId")->AsText(), project_id_);
    EXPECT_EQ(entry.Find("fileId")->AsText(), file_id_);
    EXPECT_TRUE(entry.Find("version")->IsInt());
    EXPECT_EQ(entry.Find("readOnly")->AsBool(), i == 1);
  }

  RunSketchBundle();
  auto run = Cli("plugin sketch list-open-files");
  EXPECT_EQ(run.exit_code, 0) << run.out;
  EXPECT_NE(run.out.find(file_id_), std::string::npos) << run.out;
}

// Commit notices reach the bootstraps of their project; the configuration
// request replaces only the keys it sends.
TEST_F(FileLiaisonTest, NotifyCommitAndConfigure) {
  ASSERT_TRUE(OpenCopy(true));
  auto bootstrap = plugin_->RegisteredBootstraps().front();
  Send(Request("notify-commit", json::Map{{"projectId", "other"}, {"branchId", "master"}, {"status", "committing"},
                                          {"fileIds", json::List{}}}))
      ->Finished();
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_FALSE(bootstrap->IsCommitting());
  Send(Request("notify-commit", json::Map{{"projectId", project_id_}, {"branchId", "master"},
                                          {"status", "committing"}, {"fileIds", json::List{file_id_}}}))
      ->Finished();
  EXPECT_TRUE(testutil::Eventually([&] { return bootstrap->IsCommitting(); }));
  Send(Request("notify-commit", json::Map{{"projectId", project_id_}, {"branchId", "master"}, {"status", "finished"},
                                          {"fileIds", json::List{file_id_}}}))
      ->Finished();
  EXPECT_TRUE(testutil::Eventually([&] { return !bootstrap->IsCommitting(); }));

  auto before_urls = plugin_->Manager().URLManager();
  Send(Request("configure-varnel-plugin", json::Map{{"config", json::Map{{"env", "test"}}}}))->Finished();
  auto config = plugin_->Manager().Config();
  EXPECT_EQ(config->Env(), "test");
  EXPECT_EQ(config->Dict().Find("cliPath")->AsText(), VARNEL_CLI_PATH);
  EXPECT_NE(plugin_->Manager().URLManager(), before_urls);
  EXPECT_FALSE(log_->Await("[Config] New config: ").empty());
}

// Upgrading three files whose second is missing: the first is saved again
// (a whole zip), the third is not touched, and the finished reply names the
// missing one.
TEST_F(FileLiaisonTest, UpgradeStopsAtTheFirstFailure) {
  const fs::path first = home_ / "first.sketch", missing = home_ / "missing.sketch", third = home_ / "third.sketch";
  for (const auto& p : {first, third}) {
    fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", p);
  }
  const auto third_time = fs::last_write_time(third);
  const auto first_time = fs::last_write_time(first);
  auto replies = Send(Request(
      "upgrade-files-at-paths",
      json::Map{{"filePaths", json::List{first.string(), missing.string(), third.string()}}, {"resetColorProfile", true}}));
  const json::Map body = replies->Finished();
  EXPECT_EQ(json::Encode(body).value_or(""),
            *json::Encode(json::Map{{"error", "upgrade file does not exist at path"}, {"filePath", missing.string()}}));
  const auto progress = replies->Progress();
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0].Find("filePath")->AsText(), first.string());
  EXPECT_NE(fs::last_write_time(first), first_time);
  EXPECT_EQ(fs::last_write_time(third), third_time);
  testutil::MustRun("unzip -tq '" + first.string() + "'");
  EXPECT_EQ(testutil::MustRun("unzip -p '" + first.string() + "' document.json | python3 -c "
                              "'import json,sys; print(json.load(sys.stdin)[\"colorSpace\"])'"),
            "0\n");
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(sketch_.Documents().empty());

  // No list: an empty finished reply.
  EXPECT_EQ(json::Encode(Send(Request("upgrade-files-at-paths"))->Finished()).value_or(""), "{}");
}

// Upgrading a file the user has open reads a copy of its own from disk: the
// user's unsaved edit stays in the open document and out of the file, and
// the document keeps its window, its edits and its bootstrap.
TEST_F(FileLiaisonTest, UpgradeOfAnOpenFileLeavesTheUsersEdits) {
  auto doc = OpenCopy(true);
  ASSERT_TRUE(doc);
  Edit(doc, "Unsaved page name");
  const fs::path path = doc->FileURL();
  auto replies = Send(Request("upgrade-files-at-paths", json::Map{{"filePaths", json::List{path.string()}}}));
  EXPECT_EQ(json::Encode(replies->Finished()).value_or(""), "{}");
  ASSERT_EQ(replies->Progress().size(), 1u);
  plugin_->SaveGroup().Wait();
  sketch_.Dispatcher().DrainMainQueue();
  plugin_->BootstrapQueue().Sync([] {});
  testutil::MustRun("unzip -tq '" + path.string() + "'");
  EXPECT_EQ(testutil::MustRun("unzip -p '" + path.string() + "' 'pages/*' | grep -c 'Unsaved page name' || true"),
            "0\n");
  EXPECT_TRUE(IsOpen(doc));
  EXPECT_TRUE(doc->HasWindow());
  EXPECT_NE(doc->ChangeCount(), 0);
  EXPECT_EQ(doc->DocumentDataObject()->Pages().front()->Properties().Find("name")->AsText(), "Unsaved page name");
  EXPECT_EQ(sketch_.Documents().size(), 1u);
  EXPECT_EQ(plugin_->RegisteredBootstraps().size(), 1u) << "the read copy's close leaves the user's bootstrap";
}

// The output path takes the id as text in place of its placeholder, and
// only an id that is one path segment.
TEST(PreviewOutputPath, Table) {
  struct Case {
    std::string_view format, id, path;
    bool ok;
  };
  const Case cases[] = {
      {"/tmp/p/%s.png", "A1", "/tmp/p/A1.png", true},
      {"/tmp/p/%@.png", "A1", "/tmp/p/A1.png", true},
      {"/tmp/%d/%s-%n.png", "A%s1", "/tmp/%d/A%s1-%n.png", true},
      {"/tmp/p/%s.png", "../escape", "", false},
      {"/tmp/p/%s.png", "a/b", "", false},
      {"/tmp/p/%s.png", "..", "", false},
      {"/tmp/p/%s.png", "", "", false},
      {"/tmp/p/preview.png", "A1", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + std::string(c.id));
    auto path = PreviewGenerator::OutputPath(c.format, c.id);
    ASSERT_EQ(path.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(path->string(), c.path);
    }
  }
}

class PreviewTest : public FileLiaisonTest {
 protected:
  // The two symbol masters of the corpus file's last page, and an id of nothing.
  const std::string first_ = "319A51F4-2253-43DD-8A0E-025BC3A7A9D0", second_ = "39B4C11D-4985-489A-83A3-9FFE408AB4EE";
  fs::path out_ = home_ / "previews";
  json::Map PreviewRequest(const fs::path& file, const std::vector<std::string>& ids) {
    fs::create_directories(out_);
    json::List list;
    for (const auto& id : ids) list.Append(id);
    return Request("generate-previews", json::Map{{"filePath", file.string()},
                                                  {"objectIds", list},
                                                  {"objectIdsCount", static_cast<int64_t>(ids.size())},
                                                  {"outputPathFormat", (out_ / "%s.png").string()},
                                                  {"scale", 0.5}});
  }
  fs::path CorpusCopy() {
    const fs::path file = home_ / "icons.sketch";
    if (!fs::exists(file)) fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", file);
    return file;
  }
  // PNG by `file`, and whole by python3's zlib (every IDAT inflates, IEND last).
  void ExpectPNG(const fs::path& png) {
    EXPECT_NE(testutil::MustRun("file -b '" + png.string() + "'").find("PNG image data"), std::string::npos) << png;
    EXPECT_EQ(testutil::MustRun(
                  "/usr/bin/python3 -c '\nimport sys,zlib,struct\nd=open(sys.argv[1],\"rb\").read()\n"
                  "assert d[:8]==b\"\\x89PNG\\r\\n\\x1a\\n\"\np=8;idat=b\"\";last=None\n"
                  "while p<len(d):\n n=struct.unpack(\">I\",d[p:p+4])[0];t=d[p+4:p+8]\n"
                  " if t==b\"IDAT\": idat+=d[p+8:p+8+n]\n last=t;p+=12+n\n"
                  "zlib.decompress(idat);print(last.decode())' '" +
                  png.string() + "'"),
              "IEND\n");
  }
};

// Three ids of which one names nothing: two images and their progress
// replies, an empty finished reply; the file read for it is closed again.
TEST_F(PreviewTest, RendersFoundLayers) {
  auto replies = Send(PreviewRequest(CorpusCopy(), {first_, "NO-SUCH-LAYER", second_}));
  EXPECT_EQ(json::Encode(replies->Finished()).value_or(""), "{}");
  std::set<std::string> reported;
  for (const auto& p : replies->Progress()) reported.insert(p.Find("objectId")->AsText());
  EXPECT_EQ(reported, (std::set<std::string>{first_, second_}));
  ExpectPNG(out_ / (first_ + ".png"));
  ExpectPNG(out_ / (second_ + ".png"));
  EXPECT_FALSE(fs::exists(out_ / "NO-SUCH-LAYER.png"));
  // Only the images: no temporary is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_), fs::directory_iterator()), 2);
  EXPECT_FALSE(log_->Find("[Export] could not find layer NO-SUCH-LAYER").empty());
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(testutil::Eventually([&] { return sketch_.Documents().empty(); }));
}

// A layer that cannot be rendered gets the stock image and counts as done;
// counts that disagree are an error.
TEST_F(PreviewTest, StockImageAndCountMismatch) {
  static_cast<host::StandInExporter&>(sketch_.LayerExporter()).SetFailure(second_, base::Error::New("cannot draw"));
  auto replies = Send(PreviewRequest(CorpusCopy(), {first_, second_}));
  EXPECT_EQ(json::Encode(replies->Finished()).value_or(""), "{}");
  EXPECT_EQ(replies->Progress().size(), 2u);
  EXPECT_EQ(testutil::ReadFileOrDie(out_ / (second_ + ".png")),
            testutil::ReadFileOrDie(testutil::SourceDir() / "VarnelSketchPlugin/resources/preview_not_generated.png"));
  ExpectPNG(out_ / (second_ + ".png"));
  EXPECT_FALSE(log_->Find("[Export] Another exception exporting (giving up) cannot draw").empty());

  json::Map request = PreviewRequest(CorpusCopy(), {first_, second_});
  request.Set("objectIdsCount", int64_t{3});
  const std::string id = request.Find("_identifier")->AsText();
  EXPECT_EQ(Send(request)->Finished().Find("error")->AsText(), "Object id count not equal 2 != 3, " + id);
}

// The open editable document of the file is rendered and stays open.
TEST_F(PreviewTest, UsesTheOpenDocument) {
  auto editable = OpenCopy(true);
  ASSERT_TRUE(editable);
  auto replies = Send(PreviewRequest(editable->FileURL(), {first_}));
  EXPECT_EQ(json::Encode(replies->Finished()).value_or(""), "{}");
  ExpectPNG(out_ / (first_ + ".png"));
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(IsOpen(editable));
  EXPECT_EQ(sketch_.Documents().size(), 1u);
}


// A read-only copy open in Sketch is not rendered from: the previews come
// from the file as it lies on disk, and the open document stays as it was.
TEST_F(PreviewTest, ReadOnlyOpenCopyIsReadAgain) {
  auto read_only = OpenCopy(false);
  ASSERT_TRUE(read_only);
  const fs::path png = out_ / (first_ + ".png");
  EXPECT_EQ(json::Encode(Send(PreviewRequest(read_only->FileURL(), {first_}))->Finished()).value_or(""), "{}");
  const std::string from_disk = testutil::ReadFileOrDie(png);
  fs::remove(png);
  sketch_.Dispatcher().MainQueue().Sync([&] {
    auto layer = read_only->DocumentDataObject()->LayerWithID(first_);
    ASSERT_TRUE(layer);
    layer->Properties().Find("frame")->AsMap().Set("width", 4000);
    read_only->UpdateChangeCount();
  });
  EXPECT_EQ(json::Encode(Send(PreviewRequest(read_only->FileURL(), {first_}))->Finished()).value_or(""), "{}");
  EXPECT_EQ(testutil::ReadFileOrDie(png), from_disk);
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(IsOpen(read_only));
  EXPECT_EQ(sketch_.Documents().size(), 1u);
  EXPECT_EQ(plugin_->RegisteredBootstraps().size(), 1u);
}

// The requests that the programs' own client sends ("open-file-path",
// "assemble-legacy-varnel-file"), through the plug-in's socket.
class ClientRequestTest : public FileLiaisonTest {
 protected:
  void SetUp() override {
    FileLiaisonTest::SetUp();
    const fs::path socket = home_ / ".varnel" / "com.bohemiancoding.sketch3" / "sketch.sock";
    ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(socket); }));
    client_ = plugin::client::NewClientWithNotifier(plugin::client::transport::NewUnixSocket(socket.string()),
                                                    std::make_shared<plugin::client::internal::StubApps>(),
                                                    "com.bohemiancoding.sketch3", nullptr);
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    FileLiaisonTest::TearDown();
  }
  base::Error Assemble(const std::string& tree, const std::string& output) {
    return plugin::api::AssembleLegacyVarnelFile({}, *client_, tree, output);
  }
  base::Error Open(const fs::path& path, const std::string& focused = "") {
    auto request = std::make_shared<plugin::message::climsg::OpenFilePath>();
    request->FilePath = path.string();
    request->FocusedObjectID = focused;
    return plugin::api::Open({}, *client_, request).err;
  }
  // Untitled documents left open (the assembly's own).
  size_t Untitled() {
    sketch_.Dispatcher().DrainMainQueue();
    return std::ranges::count_if(sketch_.Documents(), [](const auto& d) { return d->FileURL().empty(); });
  }

  std::shared_ptr<plugin::client::Client> client_;
};

TEST_F(ClientRequestTest, AssembleLegacyVarnelFile) {
  const fs::path source = testutil::SharedDir() / "corpus/sketch/Geranium--icon.sketch";
  const fs::path tree = home_ / "tree";
  {
    host::StandInSketch other;
    auto doc = other.OpenDocumentWithContentsOfURL(source, false);
    ASSERT_TRUE(doc.has_value());
    testsupport::WriteCorpusContainer(*doc, source, tree);
    if (HasFatalFailure()) return;
  }
  // The folders of the output are created; the file is a whole .sketch.
  const fs::path output = home_ / "out/deeper/Doc.sketch";
  base::Error err = Assemble(tree.string(), output.string());
  ASSERT_FALSE(err) << err.Message();
  testutil::MustRun("unzip -tq '" + output.string() + "'");
  EXPECT_EQ(testutil::MustRun("unzip -Z1 '" + output.string() + "' | grep -c ^pages/"), "1\n");
  EXPECT_EQ(Untitled(), 0u);

  // Failures leave the file that was there byte for byte, and no document.
  const fs::path version2 = home_ / "version2", no_info = home_ / "no-info";
  fs::copy(tree, version2, fs::copy_options::recursive);
  testutil::WriteFileOrDie(version2 / "info", R"({"id": "D", "name": "Doc", "type": "sketch", "version": 2})");
  fs::create_directories(no_info / "data");
  fs::create_directories(home_ / "a-folder");
  const std::string kept = testutil::ReadFileOrDie(output);
  struct Case {
    std::string name, tree, output, error;
  } cases[] = {
      {"empty output", tree.string(), "", "output path is required"},
      {"missing tree", (home_ / "nothing").string(), output.string(), "file tree does not exist"},
      {"container of version 2", version2.string(), output.string(), "the Varnel plugin can't read this file version"},
      {"folder without info", no_info.string(), output.string(), "file tree is not a folder holding an info file"},
      {"relative output", tree.string(), "out/Doc.sketch", "file tree and output paths must be absolute"},
      {"directory as output", tree.string(), (home_ / "a-folder").string(), "output path is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    err = Assemble(c.tree, c.output);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.error);
    EXPECT_EQ(testutil::ReadFileOrDie(output), kept);
    EXPECT_EQ(Untitled(), 0u);
  }
  EXPECT_TRUE(fs::is_directory(home_ / "a-folder"));

  // A save that fails: the old file stays, no temporary file is left beside it.
  sketch_.SetSaveFailure([](const fs::path&) { return base::Error::New("disk full"); });
  err = Assemble(tree.string(), output.string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error saving legacy document: disk full");
  EXPECT_EQ(testutil::ReadFileOrDie(output), kept);
  EXPECT_EQ(testutil::MustRun("ls -A '" + output.parent_path().string() + "'"), "Doc.sketch\n");
  EXPECT_EQ(Untitled(), 0u);
}

TEST_F(ClientRequestTest, OpenFilePath) {
  base::Error err = Open(home_ / "missing.sketch");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "Cannot open file; file does not exist.");
  EXPECT_TRUE(sketch_.Documents().empty());

  const fs::path file = home_ / "icons.sketch";
  fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", file);
  ASSERT_FALSE(Open(file));
  ASSERT_EQ(sketch_.Documents().size(), 1u);
  auto doc = sketch_.Documents().front();
  auto pages = doc->DocumentDataObject()->Pages();
  ASSERT_GE(pages.size(), 2u);
  const std::string first_page = pages.front()->ObjectID();
  auto layers = pages.back()->Children();
  ASSERT_FALSE(layers.empty());
  const std::string layer = layers.front()->ObjectID(), page = pages.back()->ObjectID();
  sketch_.Dispatcher().MainQueue().Sync([&] { doc->SetCurrentPage(first_page); });

  // The open file is shown again, its layer selected on its own page.
  ASSERT_FALSE(Open(file, layer));
  EXPECT_EQ(sketch_.Documents().size(), 1u);
  EXPECT_EQ(sketch_.CurrentDocument(), doc);
  ASSERT_TRUE(testutil::Eventually([&] { return doc->SelectedLayerIDs() == std::vector<std::string>{layer}; }));
  EXPECT_EQ(doc->CurrentPage()->ObjectID(), page);
  auto* shown = static_cast<host::StandInDocument*>(doc.get());
  ASSERT_TRUE(testutil::Eventually([&] { return shown->ZoomedSelection().has_value(); }));
  EXPECT_EQ(*shown->ZoomedSelection(), std::vector<std::string>{layer});
  EXPECT_EQ(sketch_.KeyWindowDocument(), doc);

  // JSON null is no focus, and an id of nothing changes nothing.
  sketch_.Dispatcher().MainQueue().Sync([&] { doc->SetCurrentPage(first_page); });
  auto reply = Send(Request("open-file-path", json::Map{{"filePath", file.string()}, {"focusedObjectId", nullptr}}));
  EXPECT_EQ(json::Encode(reply->Finished()).value_or(""), "{}");
  ASSERT_FALSE(Open(file, "NO-SUCH-LAYER"));
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_EQ(doc->CurrentPage()->ObjectID(), first_page);
  EXPECT_EQ(doc->SelectedLayerIDs(), std::vector<std::string>{layer});
  EXPECT_EQ(*shown->ZoomedSelection(), std::vector<std::string>{layer});

  // A page that offers neither way of selecting keeps its selection; the
  // page is still shown and the canvas zoomed to what is selected.
  sketch_.Classes().RemoveSelector("MSPage", "setSelectedLayerIDs:");
  sketch_.Classes().RemoveSelector("MSPage", "changeSelectionBySelectingLayers:");
  ASSERT_NE(layers.back()->ObjectID(), layer);
  ASSERT_FALSE(Open(file, layers.back()->ObjectID()));
  ASSERT_TRUE(testutil::Eventually([&] { return doc->CurrentPage()->ObjectID() == page; }));
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_EQ(doc->SelectedLayerIDs(), std::vector<std::string>{layer});
}

}  // namespace
}  // namespace sketchplugin::liaison

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>

#include "VarnelSketchPlugin/api/fixtures_test.h"
#include "VarnelSketchPlugin/container/user_preferences.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/panels/status_window_factory.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "testutil/testutil.h"

namespace sketchplugin::bootstrap {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// What the status windows were told, in order.
class Recorder {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  mutable std::mutex mu_;  // guards events_
  std::vector<std::string> events_;
};

class RecordingWindow : public StatusWindow {
 public:
  explicit RecordingWindow(Recorder& recorder) : recorder_(recorder) {}
  void StartSaving() override { recorder_.Add("start"); }
  void FinishedSaving(const base::Error& outcome) override {
    recorder_.Add(outcome ? (IsSaveError(outcome) ? "failed: " : "skipped: ") + outcome.Message() : "recorded");
  }
  void RefreshGitStatus(bool) override { recorder_.Add("refresh"); }

 private:
  Recorder& recorder_;
};

// A home of its own with a store of the real varnel-cli, the stand-in Sketch
// and the plug-in in it. The plug-in runs varnel-cli through a wrapper that
// counts `files save` runs, holds them while $HOME/hold exists and makes
// them fail while $HOME/fail exists.
class BootstrapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    auto made = testsupport::MakeRealStore(home_.path(), project_id_, file_id_);
    store_ = made.store;
    repo_ = made.repo;
    ASSERT_FALSE(repo_.empty());
    fs::create_directories(home_ / "bin");
    testutil::WriteFileOrDie(
        wrapper_, "#!/bin/sh\n"
                  "if [ \"$1\" = files ] && [ \"$2\" = save ]; then\n"
                  "  echo \"$3\" >> \"$HOME/saves.log\"\n"
                  "  while [ -e \"$HOME/hold\" ]; do sleep 0.05; done\n"
                  "  if [ -e \"$HOME/fail\" ]; then echo '{\"code\":\"internal\",\"message\":\"disk is full\"}' >&2; "
                  "exit 1; fi\n"
                  "fi\n"
                  "exec '" VARNEL_CLI_PATH "' \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    ASSERT_FALSE(sketch_.StandardUserDefaults().SetObjectForKey(
        "varnel-config", json::Map{{"cliPath", wrapper_.string()}, {"env", "release"}}));
  }
  void TearDown() override {
    fs::remove(home_ / "hold");
    sketch_.Dispatcher().DrainMainQueue();
    plugin_.reset();
    sketch_.Dispatcher().DrainMainQueue();
    setenv("HOME", old_home_.c_str(), 1);
  }

  void StartPlugin(PluginOptions options = {}) {
    if (!options.status_window) {
      options.status_window = [this](const sdk::SketchVarnelMetadata&) {
        return std::make_shared<RecordingWindow>(recorder_);
      };
    }
    plugin_ = std::make_unique<VarnelPlugin>(sketch_, std::move(options));
    plugin_->Startup();
    log_ = std::make_unique<testsupport::KeptLog>();
  }

  // An editing copy of the project's file (this varnel-cli has no `files
  // create-editing-file` yet).
  fs::path CreateEditingFile(bool editable) {
    const std::string bundle = plugin_->Manager().URLManager()->VarnelDocumentsURL().filename().string();
    return testsupport::CreateEditingFile(store_, project_id_, file_id_, bundle, editable);
  }

  // Opens the copy and waits until its bootstrap is registered.
  std::shared_ptr<SketchBootstrap> Open(const fs::path& copy) {
    auto doc = sketch_.OpenDocumentWithContentsOfURL(copy, true);
    EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    if (!doc) return nullptr;
    document_ = *doc;
    sketch_.BecomeCurrent(document_);
    EXPECT_TRUE(testutil::Eventually([&] { return plugin_->RegisteredBootstraps().size() == 1; }));
    // A bootstrap is listed before it observes the host's notifications: its
    // registration's task must have ended before a test posts one.
    plugin_->BootstrapQueue().Sync([] {});
    auto all = plugin_->RegisteredBootstraps();
    return all.empty() ? nullptr : all.front();
  }

  // An edit (the first page renamed) and a save of the open document.
  void EditAndSave() {
    auto pages = document_->DocumentDataObject()->Pages();
    pages.front()->Properties().Set("name", "Edited " + std::to_string(++edits_));
    document_->UpdateChangeCount();
    Save();
  }
  // A save as the host makes it, on the main queue.
  void Save() {
    sketch_.Dispatcher().MainQueue().Sync([&] {
      document_->SaveToURL(document_->FileURL(), hostapi::kSketchFileType, hostapi::SaveOperation::kSave, {});
    });
  }
  bool AwaitSaves() { return plugin_->SaveGroup().Wait(120s); }
  size_t SaveRuns() {
    std::error_code ec;
    if (!fs::exists(home_ / "saves.log", ec)) return 0;
    return testutil::Lines(testutil::ReadFileOrDie(home_ / "saves.log")).size();
  }
  // The project's working tree differs from its commit (this varnel-cli has
  // no `projects has-changes` yet).
  bool HasChanges() { return !testsupport::Git(repo_, "git status --porcelain").empty(); }
  std::vector<std::string> Events() {
    sketch_.Dispatcher().DrainMainQueue();
    return recorder_.Events();
  }

  testutil::TempDir home_;
  std::string old_home_;
  const std::string project_id_ = base::NewUUID(), file_id_ = base::NewUUID();
  std::shared_ptr<zub::Store> store_;
  fs::path repo_;
  fs::path wrapper_ = home_ / "bin" / "varnel-cli";
  host::StandInSketch sketch_;
  Recorder recorder_;
  std::unique_ptr<VarnelPlugin> plugin_;
  std::unique_ptr<testsupport::KeptLog> log_;
  std::shared_ptr<hostapi::Document> document_;
  int edits_ = 0;
};

// The main road: a copy made by the program gets one bootstrap under its key,
// and a save records the file into the project's working tree.
TEST_F(BootstrapTest, SaveRecordsAVersion) {
  StartPlugin();
  const fs::path copy = CreateEditingFile(true);
  const std::string attrs = testutil::MustRun("getfattr -d --absolute-names '" + copy.string() + "'");
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.savePath="), std::string::npos) << attrs;
  auto bootstrap = Open(copy);
  ASSERT_TRUE(bootstrap);
  EXPECT_EQ(bootstrap->DocumentKey(), bootstrap->VarnelMetadata().MetadataKey().value_or(""));
  EXPECT_TRUE(bootstrap->DocumentKey().starts_with(project_id_ + "/master/"));
  EXPECT_TRUE(bootstrap->DocumentKey().ends_with("/0")) << bootstrap->DocumentKey();
  // Becoming current again keeps the bootstrap.
  sketch_.BecomeCurrent(document_);
  EXPECT_FALSE(log_->Await("Bootstrap already registered! " + bootstrap->DocumentKey()).empty());
  EXPECT_EQ(plugin_->RegisteredBootstraps(), std::vector{bootstrap});

  EXPECT_FALSE(HasChanges());
  testutil::WriteFileOrDie(home_ / "before-save", "");
  EditAndSave();
  ASSERT_TRUE(AwaitSaves());
  EXPECT_EQ(SaveRuns(), 1u);
  // Nothing is written outside the store but the wrapper's count.
  EXPECT_EQ(testutil::MustRun("cd '" + home_.path().string() +
                              "' && find . -type f -newer before-save -not -path './Library/Application Support/Varnel/*'"
                              " | sort"),
            "./saves.log\n");
  EXPECT_EQ(Events(), (std::vector<std::string>{"start", "recorded"}));
  EXPECT_TRUE(HasChanges());
  const std::string status = testsupport::Git(repo_, "git status --porcelain");
  EXPECT_NE(status.find(file_id_ + ".varnel/"), std::string::npos) << status;
  EXPECT_EQ(bootstrap->SaveCount(), 1);
  EXPECT_TRUE(sketch_.Alerts().empty());
  testsupport::Git(repo_, "git fsck --no-progress");

  // Closing tears the bootstrap down.
  document_->Close();
  EXPECT_TRUE(testutil::Eventually([&] { return plugin_->RegisteredBootstraps().empty(); }));
}

// Three saves while the first is recorded: one records, one waits and
// records the latest state, one is dropped.
TEST_F(BootstrapTest, OneRunningOneWaiting) {
  StartPlugin();
  auto bootstrap = Open(CreateEditingFile(true));
  ASSERT_TRUE(bootstrap);
  testutil::WriteFileOrDie(home_ / "hold", "");
  EditAndSave();
  ASSERT_TRUE(testutil::Eventually([&] { return SaveRuns() == 1; }));
  EditAndSave();
  EditAndSave();
  fs::remove(home_ / "hold");
  ASSERT_TRUE(AwaitSaves());
  EXPECT_EQ(SaveRuns(), 2u);
  EXPECT_EQ(log_->Count("[Save] save already queued"), 1u);
  EXPECT_EQ(log_->Count("[Save] finished saving"), 2u);
  EXPECT_EQ(Events(), (std::vector<std::string>{"start", "recorded", "start", "recorded"}));
  EXPECT_TRUE(plugin_->SaveGroup().Wait(0ms));
  // A save without changes records nothing.
  Save();
  ASSERT_TRUE(AwaitSaves());
  EXPECT_EQ(SaveRuns(), 2u);
}

// Saves that record nothing, or fail, end as what they are; only a failure
// shows the alert, with the program's message.
TEST_F(BootstrapTest, SkippedAndFailedSaves) {
  StartPlugin();
  auto bootstrap = Open(CreateEditingFile(true));
  ASSERT_TRUE(bootstrap);

  testutil::WriteFileOrDie(home_ / "fail", "");
  EditAndSave();
  ASSERT_TRUE(AwaitSaves());
  fs::remove(home_ / "fail");
  EXPECT_EQ(Events(), (std::vector<std::string>{"start", "failed: disk is full"}));
  auto alerts = sketch_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message_text, "An error occurred while saving to Varnel");
  EXPECT_EQ(alerts[0].informative_text,
            "disk is full.\n\nIf the issue persists, please contact support at support@varnelapp.com");
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"Ok"});

  // The repository moved to another branch: nothing runs, no alert.
  testsupport::Git(repo_, "git checkout -q -b elsewhere");
  EditAndSave();
  ASSERT_TRUE(AwaitSaves());
  EXPECT_EQ(Events().back(), "skipped: " + sdk::ErrBranchMismatch.Message());
  EXPECT_EQ(SaveRuns(), 1u);
  EXPECT_EQ(sketch_.Alerts().size(), 1u);
}

// A copy of a file in the older container form, under a Sketch before 51,
// is taken apart and written as a
// container at its save path. A document that cannot be taken apart (a
// layer whose id would lead out of its folder) fails the save with the
// alert and writes nothing.
TEST_F(BootstrapTest, ContainerPathWritesTheContainer) {
  const fs::path app = home_ / "Sketch.app";
  testutil::WriteFileOrDie(app / "Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                           "<key>CFBundleShortVersionString</key><string>50.2</string>"
                           "<key>CFBuildNumber</key><string>50000</string></dict></plist>\n");
  sketch_.SetMainBundle({"com.bohemiancoding.sketch3", app});
  StartPlugin();
  const fs::path copy = CreateEditingFile(true);
  testutil::MustRun("setfattr -x user.com.varnelapp.metadata.varnelFileVersion '" + copy.string() + "'");
  auto bootstrap = Open(copy);
  ASSERT_TRUE(bootstrap);
  const auto& metadata = bootstrap->VarnelMetadata();
  ASSERT_TRUE(metadata.IsFromLegacyVarnelFile());
  ASSERT_TRUE(metadata.savePath);
  const fs::path save_path = *metadata.savePath;

  auto layer = document_->DocumentDataObject()->Pages().front()->Children().front();
  const std::string own_id = layer->ObjectID();
  layer->Properties().Set("do_objectID", "../../outside");
  EditAndSave();
  ASSERT_TRUE(AwaitSaves());
  auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[1].starts_with("failed: ")) << events[1];
  ASSERT_EQ(sketch_.Alerts().size(), 1u);
  EXPECT_EQ(sketch_.Alerts()[0].message_text, "An error occurred while saving to Varnel");
  EXPECT_FALSE(HasChanges());
  EXPECT_FALSE(fs::exists(save_path.parent_path().parent_path() / "outside"));

  layer->Properties().Set("do_objectID", own_id);
  // The view settings Sketch keeps for the document's objects become the
  // file's user preferences.
  const std::string page_id = document_->DocumentDataObject()->Pages().front()->ObjectID();
  ASSERT_TRUE(document_->SetMutableUIMetadata(
      json::Map{{page_id, json::Map{{"scrollOrigin", "{10, 20}"}, {"zoomValue", 3}}}, {"skipped", 1}}));
  EditAndSave();
  ASSERT_TRUE(AwaitSaves());
  EXPECT_EQ(Events().back(), "recorded");
  container::SketchFileUserPreferences prefs(document_->DocumentDataObject()->Root()->ObjectID());
  ASSERT_TRUE(prefs.PrefValueForKey("scrollOrigin", page_id));
  EXPECT_EQ(prefs.PrefValueForKey("scrollOrigin", page_id)->AsText(), "{10, 20}");
  EXPECT_EQ(prefs.PrefValueForKey("zoomValue", page_id)->AsNumber(), 3);
  EXPECT_EQ(SaveRuns(), 0u);
  EXPECT_EQ(sketch_.Alerts().size(), 1u);
  ASSERT_TRUE(fs::is_directory(save_path));
  for (const char* part : {"info", "manifest", "data", "shared"}) {
    EXPECT_TRUE(fs::exists(save_path / part)) << part;
  }
  const std::string info = testutil::ReadFileOrDie(save_path / "info");
  const std::string manifest = testutil::ReadFileOrDie(save_path / "manifest");
  testutil::WriteFileOrDie(home_ / "check.py",
                           "import json, sys\n"
                           "info = json.load(open(sys.argv[1] + '/info'))\n"
                           "manifest = json.load(open(sys.argv[1] + '/manifest'))\n"
                           "print(info['type'], info['name'], 'symbols' in manifest, len(manifest['pages']))\n");
  auto pages = document_->DocumentDataObject()->Pages().size();
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 check.py '" + save_path.string() + "'", home_.path()),
            "sketch " + metadata.name.value_or("") + " True " + std::to_string(pages) + "\n")
      << info << manifest;
  EXPECT_TRUE(HasChanges());
}

// A commit in progress records nothing, keeps the document edited, and ends
// by itself after the (shortened) time.
TEST_F(BootstrapTest, CommitInProgress) {
  PluginOptions options;
  options.commit_timeout = 2s;
  StartPlugin(options);
  auto bootstrap = Open(CreateEditingFile(true));
  ASSERT_TRUE(bootstrap);
  // Another project, or no status, changes nothing.
  bootstrap->NotifyCommit("other", "master", "committing", {});
  bootstrap->NotifyCommit(project_id_, "master", "", {});
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_FALSE(bootstrap->IsCommitting());
  bootstrap->NotifyCommit(project_id_, "master", "committing", {});
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(bootstrap->IsCommitting());
  EditAndSave();
  sketch_.Dispatcher().DrainMainQueue();
  EXPECT_TRUE(document_->IsDocumentEdited());
  EXPECT_EQ(SaveRuns(), 0u);
  EXPECT_EQ(Events(), std::vector<std::string>{"skipped: " + ErrCommitInProgress.Message()});
  ASSERT_TRUE(testutil::Eventually([&] { return !bootstrap->IsCommitting(); }));
  EXPECT_EQ(Events().back(), "refresh");
}

// A read-only copy: never edited in the host's eyes, a reminder on save
// until it is turned off, nothing recorded.
TEST_F(BootstrapTest, ReadOnlyCopy) {
  StartPlugin();
  auto bootstrap = Open(CreateEditingFile(false));
  ASSERT_TRUE(bootstrap);
  EXPECT_TRUE(bootstrap->DocumentKey().ends_with("/1")) << bootstrap->DocumentKey();
  document_->UpdateChangeCount();
  EXPECT_FALSE(document_->IsDocumentEdited());
  sketch_.ScriptAlertResponses({1001});
  EditAndSave();
  sketch_.Dispatcher().DrainMainQueue();
  EditAndSave();
  sketch_.Dispatcher().DrainMainQueue();
  auto alerts = sketch_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message_text, "A reminder about untracked files");
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Dismiss", "Don't remind again"}));
  EXPECT_EQ(SaveRuns(), 0u);
  EXPECT_EQ(testsupport::Git(repo_, "git status --porcelain"), "");

  // Closing resets the copy to its unchanged version, from the file cache.
  const fs::path copy = document_->FileURL();
  const auto& metadata = bootstrap->VarnelMetadata();
  auto cached = plugin_->Manager().URLManager()->CachedFileURL(*metadata.projectId, *metadata.fileTreeSHA);
  ASSERT_TRUE(cached.has_value());
  fs::create_directories(cached->parent_path());
  fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", *cached,
                fs::copy_options::overwrite_existing);
  bootstrap.reset();
  document_->Close();
  ASSERT_TRUE(testutil::Eventually([&] { return plugin_->RegisteredBootstraps().empty(); }));
  ASSERT_TRUE(plugin_->SaveGroup().Wait(120s));
  sketch_.Dispatcher().DrainMainQueue();
  ASSERT_TRUE(testutil::Eventually([&] { return fs::exists(copy); }));
  EXPECT_EQ(testutil::ReadFileOrDie(copy), testutil::ReadFileOrDie(*cached));
  const std::string attrs = testutil::MustRun("getfattr -d --absolute-names '" + copy.string() + "'");
  EXPECT_NE(attrs.find("user.com.varnelapp.metadata.baseSHA="), std::string::npos) << attrs;
}

// Termination waits for a recording under way, and for a hung one only
// within the limit; both logged.
TEST_F(BootstrapTest, Termination) {
  struct Case {
    const char* name;
    bool hung;
  };
  for (const Case& c : {Case{"finishing", false}, Case{"hung", true}}) {
    SCOPED_TRACE(c.name);
    // The gate opens from the first will-terminate observer, before the plug-in's.
    auto token = sketch_.DefaultCenter().AddObserver(hostapi::kApplicationWillTerminateNotification, nullptr,
                                                     [&](const hostapi::Notification&) {
                                                       if (!c.hung) fs::remove(home_ / "hold");
                                                     });
    PluginOptions options;
    // A finishing save gets all the time a loaded machine may need.
    options.save_group_wait_limit = c.hung ? 3s : 120s;
    StartPlugin(options);
    auto bootstrap = Open(CreateEditingFile(true));
    ASSERT_TRUE(bootstrap);
    testutil::WriteFileOrDie(home_ / "hold", "");
    EditAndSave();
    ASSERT_TRUE(testutil::Eventually([&] { return SaveRuns() == 1; }));
    sketch_.Terminate();
    EXPECT_TRUE(plugin_->IsTerminating());
    if (c.hung) {
      EXPECT_FALSE(log_->Find("app will terminate: gave up waiting for the save group after 3000 ms").empty());
      EXPECT_TRUE(log_->Find("app has taken a nap").empty());
      fs::remove(home_ / "hold");
    } else {
      EXPECT_TRUE(plugin_->SaveGroup().Wait(0ms));
      EXPECT_TRUE(HasChanges());
      EXPECT_FALSE(log_->Find("app has taken a nap").empty());
    }
    ASSERT_TRUE(AwaitSaves());
    // The main-queue steps were skipped, not waited for.
    EXPECT_FALSE(log_->Find("skipped while terminating: status window: finished saving").empty());
    sketch_.DefaultCenter().RemoveObserver(token);
    document_->Close();
    bootstrap.reset();
    plugin_.reset();
    log_.reset();
    sketch_.Dispatcher().DrainMainQueue();
    testsupport::Git(repo_, "git checkout -q . && git clean -qfdx");
    fs::remove_all(home_ / "Library/Application Support/Varnel/Documents");
    fs::remove(home_ / "saves.log");
  }
}

// An editing copy moved away by the host goes back to its place when the
// user asks for it, only into the editing folder and never over another file.
TEST_F(BootstrapTest, MovedEditingCopy) {
  struct Case {
    const char* name;
    int response;
    bool occupied;  // another file is at the copy's place by then
    bool moved_back;
  };
  const Case kCases[] = {
      {"fix", 1000, false, true},
      {"fix over another file", 1000, true, false},
      {"dismiss", 1001, false, false},
  };
  StartPlugin();
  size_t case_number = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = CreateEditingFile(true);
    auto bootstrap = Open(copy);
    ASSERT_TRUE(bootstrap);
    const fs::path away = home_ / "Cloud" / copy.filename();
    fs::create_directories(away.parent_path());
    std::promise<void> moved;
    document_->MoveToURL(away, [&](const base::Error& err) {
      EXPECT_FALSE(err) << err.Message();
      moved.set_value();
    });
    moved.get_future().wait();
    if (c.occupied) testutil::WriteFileOrDie(copy, "someone else's");
    sketch_.ScriptAlertResponses({c.response});
    sketch_.DefaultCenter().Post({std::string(kCloudUploadNotification), nullptr, {}});
    // The reopened copy may get a bootstrap of its own at once, so the log tells of the teardown.
    ASSERT_TRUE(testutil::Eventually([&] { return log_->Count("finished tearing down moved editing file") > case_number; }));
    ++case_number;
    auto alerts = sketch_.Alerts();
    ASSERT_FALSE(alerts.empty());
    EXPECT_EQ(alerts.back().message_text, "The Varnel file was moved");
    EXPECT_EQ(alerts.back().buttons, (std::vector<std::string>{"Fix", "Dismiss"}));
    if (c.moved_back) {
      ASSERT_TRUE(testutil::Eventually([&] { return !log_->Find("re-opened moved editing file").empty(); }));
      EXPECT_TRUE(fs::exists(copy));
      EXPECT_FALSE(fs::exists(away));
      testutil::MustRun("unzip -tq '" + copy.string() + "'");
      const std::string attrs = testutil::MustRun("getfattr -d --absolute-names '" + copy.string() + "'");
      EXPECT_NE(attrs.find("user.com.varnelapp.metadata.fileId=\"" + file_id_ + "\""), std::string::npos) << attrs;
    } else if (c.occupied) {
      ASSERT_TRUE(testutil::Eventually([&] { return !log_->Find("not moving editing file back").empty(); }));
      EXPECT_EQ(testutil::ReadFileOrDie(copy), "someone else's");
      EXPECT_TRUE(fs::exists(away));
    } else {
      sketch_.Dispatcher().DrainMainQueue();
      EXPECT_TRUE(fs::exists(away));
      EXPECT_FALSE(fs::exists(copy));
    }
    // A reopened copy's bootstrap, too, must observe its document's close.
    plugin_->BootstrapQueue().Sync([] {});
    for (const auto& doc : sketch_.Documents()) doc->Close();
    ASSERT_TRUE(testutil::Eventually([&] { return plugin_->RegisteredBootstraps().empty(); }));
    sketch_.Dispatcher().DrainMainQueue();
    fs::remove_all(away.parent_path());
    fs::remove(copy);
  }
}

// The document hooks: a tracked file from a newer Sketch opens without the
// host's prompt and leaves one message; others keep the host's answers.
TEST_F(BootstrapTest, DocumentHooks) {
  StartPlugin();
  auto bootstrap = Open(CreateEditingFile(true));
  ASSERT_TRUE(bootstrap);
  EXPECT_EQ(document_->AskToOpenNewerDocument(), 1000);
  EXPECT_TRUE(document_->AlertDocumentCorruptionWasDetected());
  EXPECT_TRUE(sketch_.Alerts().empty());
  auto messages = plugin_->Messages().GetMessagesForFileURL(document_->FileURL());
  ASSERT_TRUE(messages.has_value());
  EXPECT_EQ(*messages, std::vector<std::string>{document_->DisplayName() +
                                                " was last committed in Varnel with a newer version of Sketch.  It "
                                                "may display things incorrectly."});
  EXPECT_FALSE(plugin_->Messages().GetMessagesForFileURL(document_->FileURL()).has_value());
  // An editable copy answers with the host's value.
  EXPECT_FALSE(document_->IsDocumentEdited());
  document_->UpdateChangeCount();
  EXPECT_TRUE(document_->IsDocumentEdited());

  // An untracked document keeps the host's prompt.
  const fs::path other = home_ / "Desktop/Other.sketch";
  fs::create_directories(other.parent_path());
  fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", other);
  auto untracked = sketch_.OpenDocumentWithContentsOfURL(other, true);
  ASSERT_TRUE(untracked.has_value());
  (*untracked)->AskToOpenNewerDocument();
  EXPECT_EQ(sketch_.Alerts().size(), 1u);
}

// The plug-in's own status window over a real editing copy: no changes, then
// a save records one and the window offers the commit, as the host's window
// models show.
TEST_F(BootstrapTest, StatusWindowOverTheDocument) {
  PluginOptions options;
  options.status_window = panels::StatusWindowFactory([this]() -> VarnelPlugin& { return *plugin_; }, {});
  StartPlugin(std::move(options));
  auto bootstrap = Open(CreateEditingFile(true));
  ASSERT_TRUE(bootstrap);
  const std::string name = "statusWindow:" + bootstrap->DocumentKey();
  auto model = [&](const char* key) {
    json::Value v;
    sketch_.Dispatcher().MainQueue().Sync([&] {
      auto all = sketch_.PanelModels();
      if (const auto* w = all.Find(name); w && w->IsMap()) {
        if (const auto* f = w->AsMap().Find(key)) v = f->Clone();
      }
    });
    return v;
  };
  auto row = [&] {
    auto v = model("row");
    return v.IsInt() ? v.AsInt() : int64_t{-1};
  };
  ASSERT_TRUE(testutil::Eventually([&] { return row() == 8 && model("attached").IsBool() && model("attached").AsBool(); }));
  auto frame = model("frame");
  // Centred between the stand-in's 240-point sidebar and 260-point inspector.
  EXPECT_EQ(frame.AsMap().Find("x")->AsNumber(), 240 + (1440 - 500 - 280) * 0.5);
  EXPECT_EQ(frame.AsMap().Find("y")->AsNumber(), 25 + 8);
  EditAndSave();
  ASSERT_TRUE(AwaitSaves());
  ASSERT_TRUE(testutil::Eventually([&] { return row() == 6; }));
  EXPECT_TRUE(HasChanges());

  // With the quick-commit switch the button opens the panel, which saves the
  // edited document of its project first and shows the program's summary.
  ASSERT_FALSE(sketch_.StandardUserDefaults().SetObjectForKey("varnel-features",
                                                              json::Map{{"quick-commit-in-plugin", true}}));
  document_->DocumentDataObject()->Pages().front()->Properties().Set("name", "Unsaved");
  document_->UpdateChangeCount();
  plugin_->PreviewAndCommit(document_);
  auto panel = [&](const char* key) {
    std::string text;
    sketch_.Dispatcher().MainQueue().Sync([&] {
      auto all = sketch_.PanelModels();
      if (const auto* q = all.Find("quickCommit"); q && q->IsMap()) {
        if (const auto* v = q->AsMap().Find(key)) text = base::json::Encode(*v).value_or("");
      }
    });
    return text;
  };
  ASSERT_TRUE(testutil::Eventually([&] { return panel("open") == "true"; }));
  EXPECT_EQ(panel("projectName"), "\"Proj\"");
  EXPECT_TRUE(testutil::Eventually([&] { return SaveRuns() == 2; }));
  ASSERT_TRUE(AwaitSaves());
  EXPECT_TRUE(testutil::Eventually([&] { return panel("changeset").find("in 1 file") != std::string::npos; }))
      << panel("changeset");
  document_->Close();
  EXPECT_TRUE(testutil::Eventually([&] { return model("removed").IsBool() && model("removed").AsBool(); }));
}

}  // namespace
}  // namespace sketchplugin::bootstrap

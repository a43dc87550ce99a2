#include "VarnelSketchPlugin/libraries/library_manager.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "VarnelSketchPlugin/api/fixtures_test.h"
#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/hostapi/libraries.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "base/json/encode.h"
#include "base/uuid.h"
#include "testutil/testutil.h"

namespace sketchplugin::libraries {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using namespace std::chrono_literals;

// Two projects of the real varnel-cli's store: the document's, whose
// project.json lists the other's file as a library (and an XD file). The
// plug-in runs varnel-cli through a wrapper that answers `projects
// library-meta` with that list and notes `files create-editing-file` runs
// (this varnel-cli has neither; the test makes the copies with the same
// file operations beforehand).
class LibraryManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", home_.path().c_str(), 1);
    auto made = testsupport::MakeRealStore(home_.path(), project_id_, file_id_);
    ASSERT_FALSE(made.repo.empty());
    store_ = made.store;
    auto library = testsupport::MakeRealStore(home_.path(), library_project_, library_file_);
    ASSERT_FALSE(library.repo.empty());
    library_store_ = library.store;
    fs::create_directories(home_ / "bin");
    testutil::WriteFileOrDie(
        home_ / "library-meta.json",
        *json::Encode(json::Map{
            {"success", true},
            {"data", json::Map{{"libraries",
                                json::Map{{"lib", json::Map{{"fileId", library_file_},
                                                            {"name", "Icons"},
                                                            {"projectId", library_project_},
                                                            {"branchId", "master"}}},
                                          {"xd", json::Map{{"fileId", base::NewUUID()}, {"type", "xd"}}}}}}}}));
    testutil::WriteFileOrDie(wrapper_, "#!/bin/sh\n"
                                       "if [ \"$1\" = projects ] && [ \"$2\" = library-meta ]; then\n"
                                       "  echo \"$@\" >> \"$HOME/library-meta.log\"; cat \"$HOME/library-meta.json\"; "
                                       "exit 0\n"
                                       "fi\n"
                                       "if [ \"$1\" = files ] && [ \"$2\" = create-editing-file ]; then\n"
                                       "  echo \"$@\" >> \"$HOME/create.log\"; echo '{\"success\":true}'; exit 0\n"
                                       "fi\n"
                                       "exec '" VARNEL_CLI_PATH "' \"$@\"\n");
    fs::permissions(wrapper_, fs::perms::owner_all);
    ASSERT_FALSE(sketch_.StandardUserDefaults().SetObjectForKey(
        "varnel-config", json::Map{{"cliPath", wrapper_.string()}, {"env", "release"}, {"librariesEnabled", true}}));
    plugin_ = std::make_unique<bootstrap::VarnelPlugin>(sketch_);
    plugin_->Startup();
  }
  void TearDown() override {
    sketch_.Dispatcher().DrainMainQueue();
    plugin_.reset();
    sketch_.Dispatcher().DrainMainQueue();
    setenv("HOME", old_home_.c_str(), 1);
  }
  std::string Bundle() { return plugin_->Manager().URLManager()->VarnelDocumentsURL().filename().string(); }
  std::shared_ptr<hostapi::Document> Open(const fs::path& file) {
    auto doc = sketch_.OpenDocumentWithContentsOfURL(file, true);
    EXPECT_TRUE(doc.has_value()) << doc.error().Message();
    if (!doc) return nullptr;
    sketch_.BecomeCurrent(*doc);
    return *doc;
  }
  std::vector<fs::path> Listed() {
    sketch_.Dispatcher().DrainMainQueue();
    std::vector<fs::path> out;
    for (const auto& library : sketch_.Libraries().Libraries()) out.push_back(library.location_on_disk);
    return out;
  }
  size_t LibraryMetaRuns() {
    std::error_code ec;
    return fs::exists(home_ / "library-meta.log", ec)
               ? testutil::Lines(testutil::ReadFileOrDie(home_ / "library-meta.log")).size()
               : 0;
  }

  testutil::TempDir home_;
  std::string old_home_;
  const std::string project_id_ = base::NewUUID(), file_id_ = base::NewUUID();
  const std::string library_project_ = base::NewUUID(), library_file_ = base::NewUUID();
  std::shared_ptr<zub::Store> store_, library_store_;
  fs::path wrapper_ = home_ / "bin" / "varnel-cli";
  host::StandInSketch sketch_;
  std::unique_ptr<bootstrap::VarnelPlugin> plugin_;
};

// A switch to the tracked document adds its project's Sketch library (the
// XD record skipped); a switch to an untracked one removes it and keeps the
// user's own; switching back with an unchanged head lists no libraries
// again; closing the branch's last document deletes the read-only copy.
TEST_F(LibraryManagerTest, DocumentSwitches) {
  ASSERT_NE(plugin_->LibraryManager(), nullptr);
  const fs::path library_copy =
      testsupport::CreateEditingFile(library_store_, library_project_, library_file_, Bundle(), false);
  const fs::path own = home_ / "own-library.sketch";
  fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", own);
  sketch_.Dispatcher().MainQueue().Sync([&] { ASSERT_TRUE(sketch_.Libraries().AddAssetLibraryAtURL(own)); });

  auto tracked = Open(testsupport::CreateEditingFile(store_, project_id_, file_id_, Bundle(), true));
  ASSERT_TRUE(tracked);
  ASSERT_TRUE(testutil::Eventually([&] { return Listed().size() == 2; }));
  EXPECT_EQ(Listed(), (std::vector<fs::path>{own, library_copy}));
  // Listed once loaded, under the file id that the project's library list
  // names it by; a read-only copy on master is not watched for changes.
  const auto listed = sketch_.Libraries().Libraries().back();
  EXPECT_EQ(listed.library_id, library_file_);
  EXPECT_EQ(listed.name, library_copy.stem().string());
  EXPECT_TRUE(listed.loaded);
  EXPECT_FALSE(listed.watched);
  EXPECT_TRUE(sketch_.Libraries().Libraries().front().watched) << "the user's own library keeps its monitor";
  EXPECT_EQ(LibraryMetaRuns(), 1u);
  EXPECT_TRUE(testutil::ReadFileOrDie(home_ / "library-meta.log").find("projects library-meta " + project_id_) !=
              std::string::npos);

  const fs::path untracked_file = home_ / "untracked.sketch";
  fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", untracked_file);
  auto untracked = Open(untracked_file);
  ASSERT_TRUE(testutil::Eventually([&] { return Listed() == std::vector<fs::path>{own}; }));

  sketch_.BecomeCurrent(tracked);
  ASSERT_TRUE(testutil::Eventually([&] { return Listed().size() == 2; }));
  EXPECT_EQ(LibraryMetaRuns(), 1u) << "an unchanged branch head reuses the list";

  // Closing the last document: the copy nobody uses is deleted, and Sketch
  // lists only the user's own library.
  plugin_->DocumentUtils().CloseDocument(untracked);
  plugin_->DocumentUtils().CloseDocument(tracked);
  EXPECT_TRUE(testutil::Eventually([&] { return !fs::exists(library_copy); })) << "the read-only copy nobody uses is deleted";
  EXPECT_TRUE(testutil::Eventually([&] { return Listed() == std::vector<fs::path>{own}; }));
  EXPECT_TRUE(fs::exists(own));
}

// Removal looks at the configured store's Documents folder, and only below
// it: not at the default folder when another store is set, not at a
// neighbour whose name merely begins the same.
TEST_F(LibraryManagerTest, RemovesOnlyBelowTheStoresDocuments) {
  const fs::path store = home_ / "other-store";
  auto& manager = plugin_->Manager();
  manager.SetConfig(config::VarnelConfig::ConfigFromConfig(*manager.Config(), json::Map{{"storePath", store.string()}}));
  struct Case {
    fs::path path;
    bool removed;
  };
  const Case cases[] = {
      {store / "Documents/com.bohemiancoding.sketch3/Edits/a/Lib.sketch", true},
      {store / "Documents/b.sketch", true},
      {store / "Documents-old/c.sketch", false},
      {home_ / "Library/Application Support/Varnel/Documents/d.sketch", false},
      {home_ / "elsewhere/e.sketch", false},
  };
  std::vector<fs::path> kept;
  for (const auto& c : cases) {
    fs::create_directories(c.path.parent_path());
    fs::copy_file(testutil::SharedDir() / "corpus/sketch/OpenInTerminal--icons.sketch", c.path);
    sketch_.Dispatcher().MainQueue().Sync([&] { ASSERT_TRUE(sketch_.Libraries().AddAssetLibraryAtURL(c.path)); });
    if (!c.removed) kept.push_back(c.path);
  }
  sketch_.Dispatcher().MainQueue().Sync([&] { plugin_->LibraryManager()->RemoveAllVarnelLibraries(); });
  EXPECT_EQ(Listed(), kept);
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(c.path)) << "removing from the list deletes nothing";
}

}  // namespace
}  // namespace sketchplugin::libraries

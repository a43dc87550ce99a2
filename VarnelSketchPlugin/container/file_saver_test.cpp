#include "VarnelSketchPlugin/container/file_saver.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "VarnelSketchPlugin/api/varnel_api.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/container/drawing.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/sdk/json_coder.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/json/decode.h"
#include "testutil/testutil.h"

namespace sketchplugin::container {
namespace {

namespace fs = std::filesystem;

// Builds one item per id and a single resource named after the first id, so `ids` must not be
// empty. For {"A", "B"} the drawing has items A and B and the resource "r-A" holding "bytes of A".
Drawing SmallDrawing(std::vector<std::string> ids) {
  Drawing drawing;
  drawing.info.documentIdentifier = "DOC";
  drawing.info.documentType = "sketch";
  drawing.info.varnelVersion = "1";
  for (const auto& id : ids) {
    drawing.data.AddItem(DrawingItem::DrawingItemWithIdentifier(id, id, "page", base::json::Decode("{\"a\":1}").value()));
  }
  drawing.resources.AddResource({"r-" + ids.front(), "bytes of " + ids.front()});
  return drawing;
}

// A home of its own, the stand-in Sketch for the failure alert, and a
// varnel-cli that is not there.
class FileSaverTest : public ::testing::Test {
 protected:
  // Runs after the members are constructed, so `sketch_` and `saver_` are made while HOME still
  // has its old value.
  void SetUp() override {
    if (const char* home = getenv("HOME")) old_home_ = home;
    setenv("HOME", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    // Queued alerts hold a pointer to `sketch_`, so they are run while it is still alive.
    sketch_.Dispatcher().DrainMainQueue();
    setenv("HOME", old_home_.c_str(), 1);
  }
  // The lambda holds its own copy of the configuration, because the returned API outlives the
  // local variable.
  api::VarnelAPI API() {
    auto config = config::VarnelConfig::ConfigFromConfig(
        *config::VarnelConfig::ConfigFromUserDefaults(sketch_.StandardUserDefaults()),
        {{"cliPath", (dir_ / "absent/varnel-cli").string()}, {"env", "release"}});
    return api::VarnelAPI(sketch_, [config] { return config; }, {});
  }
  // Runs a save and gives what reached the completion; fails the test when
  // it was not called exactly once.
  base::Error Saved(const std::function<void(const RotamoFileSaver::Finished&)>& save) {
    // The completion writes to these locals by reference, so it must run before `save` returns.
    // The saver does call it on the same stack. If it were called twice, the last error would be
    // returned along with the test failure.
    int calls = 0;
    base::Error outcome;
    save([&](base::Error err) {
      ++calls;
      outcome = std::move(err);
    });
    EXPECT_EQ(calls, 1);
    return outcome;
  }
  // `diff -r` prints nothing for equal trees, so an empty result means that names and contents
  // agree at every depth.
  std::string Diff(const fs::path& a, const fs::path& b) {
    return testutil::Run("diff -r " + a.string() + " " + b.string()).out;
  }

  testutil::TempDir dir_;
  std::string old_home_;
  // Declared before `saver_`, which takes its address, and so destroyed after it.
  host::StandInSketch sketch_;
  RotamoFileSaver saver_{&sketch_};
};

// The first save finds no container and takes the plain rename, and the second exchanges the
// trees. `fresh` gets the same drawing through the plain rename, so an empty diff shows that
// nothing of the first save was merged into the second.
TEST_F(FileSaverTest, SavingOverAContainerLeavesExactlyTheNewTree) {
  auto path = dir_ / "doc.container";
  auto fresh = dir_ / "fresh.container";
  // The inner check is on the returned error and the outer one on the completion's. Both must be
  // empty for a save that wrote.
  EXPECT_FALSE(Saved([&](auto done) { EXPECT_FALSE(saver_.Save(SmallDrawing({"A", "B"}), path, done)); }));
  EXPECT_TRUE(fs::exists(path / "data/B/meta"));
  auto drawing = SmallDrawing({"C"});
  EXPECT_FALSE(Saved([&](auto done) { EXPECT_FALSE(saver_.Save(drawing, path, done)); }));
  EXPECT_FALSE(Saved([&](auto done) { EXPECT_FALSE(saver_.Save(drawing, fresh, done)); }));
  EXPECT_EQ(Diff(path, fresh), "");
  EXPECT_FALSE(fs::exists(path / "data/A"));
  // Nothing but the two containers beside them: no temporaries left.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path())) names.push_back(entry.path().filename().string());
  // A directory is iterated in no particular order, so the names are sorted before the comparison.
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"doc.container", "fresh.container"}));
}

TEST(DrawingDocument, WritesAndReadsTreesAndRefusesAsynchronousWritesWhileTerminating) {
  testutil::TempDir dir;
  auto tree = SmallDrawing({"A"}).ToFileWrapper().value();
  // The document gets a copy, which leaves `tree` whole for the comparison at the end.
  DrawingDocument document(tree);
  EXPECT_TRUE(document.CanAsynchronouslyWrite());
  document.saveSynchronously = true;
  EXPECT_FALSE(document.CanAsynchronouslyWrite());
  ASSERT_FALSE(document.SaveToURL(dir / "c"));
  auto read = DrawingDocument::ReadFromURL(dir / "c");
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // Equality compares the kind, bytes and children of each node, so this covers the whole tree and
  // not just its top level.
  EXPECT_EQ(read->Wrapper(), tree);
}

// An item id longer than a file name may be is a safe segment, so the write
// gets halfway before the system refuses it.
TEST_F(FileSaverTest, FailedWriteLeavesTheOldContainerWholeAndReportsIt) {
  auto path = dir_ / "doc.container";
  auto copy = dir_ / "copy";
  ASSERT_FALSE(Saved([&](auto done) { EXPECT_FALSE(saver_.Save(SmallDrawing({"A"}), path, done)); }));
  // The reference copy is taken before the failing save, so that a change to the old container
  // would show in the diff.
  testutil::MustRun("cp -a " + path.string() + " " + copy.string());
  // Linux file systems commonly allow 255 bytes in a name, and this one has 300. The name check
  // lets it pass, creating its directory fails, and ReplaceContainer removes the partial temporary
  // before the error reaches the completion.
  auto err = Saved([&](auto done) { EXPECT_FALSE(saver_.Save(SmallDrawing({"A", std::string(300, 'x')}), path, done)); });
  ASSERT_TRUE(err);
  EXPECT_FALSE(base::Is(err, ErrSaveSkipped));
  EXPECT_EQ(Diff(path, copy), "");
  // The two entries are the container and its copy. A temporary left behind would make three.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()), 2);
  sketch_.Dispatcher().DrainMainQueue();
  auto alerts = sketch_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message_text, "Could not save Varnel version");
  EXPECT_EQ(alerts[0].informative_text, err.Message());
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"Got it"});
}

// A value the serializer cannot write (nesting beyond its limit) fails the
// save before anything is written, with the alert that tells the user how
// to mend the document.
TEST_F(FileSaverTest, UnwritableValueFailsWithTheMendingAlert) {
  base::json::Value deep = base::json::Map();
  // The loop runs kMaxDepth + 1 times around a map that is there already, giving kMaxDepth + 2
  // nested maps. If the limit were 3, there would be four wraps and five maps.
  for (int i = 0; i <= base::json::kMaxDepth; ++i) deep = base::json::Map{{"a", deep}};
  auto drawing = SmallDrawing({"A"});
  drawing.data.AddItem(DrawingItem::DrawingItemWithIdentifier("B", "B", "page", deep));
  const auto path = dir_ / "doc.container";
  // The tree cannot be built, so the error is the return value and the completion must stay
  // uncalled. That is why this test does not go through Saved, which demands one call.
  auto err = saver_.Save(drawing, path, [](const base::Error&) { ADD_FAILURE() << "nothing was saved"; });
  EXPECT_TRUE(base::Is(err, sdk::ErrInvalidJSONWrite)) << err.Message();
  EXPECT_FALSE(fs::exists(path));
  sketch_.Dispatcher().DrainMainQueue();
  auto alerts = sketch_.Alerts();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].message_text, "Could not save Varnel version");
  EXPECT_EQ(alerts[0].informative_text,
            "Whoops! You stumbled upon a Sketch bug that we have shared with their team and will hopefully be fixed "
            "soon! \xF0\x9F\x90\x9B\xF0\x9F\x90\x9B\n\nIn order to save your file, look to see if any text layers "
            "you added have a name with invalid characters (those funny looking rectangles) and remove them before "
            "saving again.");
  EXPECT_EQ(alerts[0].buttons, std::vector<std::string>{"Got it"});
}

TEST_F(FileSaverTest, SkipsReachTheCompletionAsSkips) {
  auto path = dir_ / "doc.container";
  auto api = API();
  // This metadata has no save path either. Getting ErrReadOnly and not ErrNoSavePath shows that
  // the read-only check comes first.
  sdk::SketchVarnelMetadata read_only;  // no save path
  auto err = Saved([&](auto done) { EXPECT_FALSE(saver_.Save(SmallDrawing({"A"}), read_only, api, false, done)); });
  EXPECT_TRUE(base::Is(err, ErrReadOnly));
  // The project's branch cannot be asked for: the copy counts as out of sync.
  sdk::SketchVarnelMetadata tracked;
  tracked.savePath = path.string();
  tracked.projectId = "p";
  tracked.branchId = "b";
  err = Saved([&](auto done) { EXPECT_FALSE(saver_.Save(SmallDrawing({"A"}), tracked, api, false, done)); });
  EXPECT_TRUE(base::Is(err, ErrRepoOutOfSync));
  // The specific reason wraps the general one, so a caller can recognise a skip without knowing
  // its reason.
  EXPECT_TRUE(base::Is(err, ErrSaveSkipped));
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace sketchplugin::container

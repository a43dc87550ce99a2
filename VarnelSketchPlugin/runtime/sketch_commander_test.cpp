/*
 * Tests the commander and the document service on a corpus document opened in host::StandInSketch:
 * identifiers across a save and reopen, renewal on copies, the outermost copied ancestor,
 * selection and search. The fixture can save, close and reopen its private copy of the file, which
 * replaces both document and commander, so that values must come back from disk. It also collects
 * the posted change notifications, which lets a test check that none was sent. Copies are imitated
 * by overwriting the stored object id with a foreign one instead of duplicating a layer.
 */
#include "VarnelSketchPlugin/runtime/sketch_commander.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "VarnelSketchPlugin/host/sketch.h"
#include "base/uuid.h"
#include "testutil/testutil.h"

namespace sketchplugin::runtime {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

constexpr std::string_view kPluginId = "com.varnelapp.sketchplugin.test";

fs::path FirstCorpusFile() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    if (entry.path().extension() == ".sketch") files.push_back(entry.path());
  }
  // Sorting fixes the choice, as the directory is listed in no particular order; an empty list
  // would make front() undefined.
  std::ranges::sort(files);
  return files.front();
}

struct SketchCommanderTest : ::testing::Test {
  SketchCommanderTest() {
    // The copy must exist before Open() reads it. The observer below sits on the host's
    // notification center, not on the document, so it is registered once and not again in Open().
    fs::copy_file(FirstCorpusFile(), url);
    Open();
    sketch.DefaultCenter().AddObserver(kPersistentIdentifierChangedNotification, nullptr,
                                       [this](const hostapi::Notification& n) { notifications.push_back(n); });
  }
  void Open() {
    document = *sketch.OpenDocumentWithContentsOfURL(url, false);
    // The new commander uses the same plug-in id, so it looks for values where the previous one
    // stored them.
    commander = std::make_unique<SketchCommander>(sketch.CommandWithSpecifier(kPluginId, "cmd"), &sketch.DefaultCenter());
  }
  // Asks the current document on each call; a page held from before SaveCloseReopen() belongs to
  // the closed document.
  std::shared_ptr<hostapi::ModelObject> Page() const { return document->DocumentDataObject()->Pages().front(); }
  void SaveCloseReopen() {
    std::promise<base::Error> saved;
    document->SaveToURL(url, hostapi::kSketchFileType, hostapi::SaveOperation::kSave,
                        [&](const base::Error& err) { saved.set_value(err); });
    // Waits for the save to complete before the close, because the completion may arrive after
    // SaveToURL has returned.
    ASSERT_FALSE(saved.get_future().get());
    document->Close();
    Open();
  }

  testutil::TempDir dir;
  fs::path url = dir / "doc.sketch";
  host::StandInSketch sketch;
  std::shared_ptr<hostapi::Document> document;
  std::unique_ptr<SketchCommander> commander;
  std::vector<hostapi::Notification> notifications;
};

// Every layer's identifier and a document value come back after a save and
// a new open; python finds the values where the host files them.
TEST_F(SketchCommanderTest, ValuesAndIdentifiersSurviveSaveAndReopen) {
  auto page = Page();
  commander->AssignPersistentIdentifiersToTree(*page);
  // Holds strings instead of layer pointers, since the layers belong to the document that is
  // closed before the comparison.
  std::vector<std::pair<std::string, std::string>> assigned;  // object id, identifier
  // A std::function lets the lambda call itself by name. It returns void, as ASSERT_TRUE requires.
  std::function<void(const hostapi::ModelObject&)> collect = [&](const hostapi::ModelObject& layer) {
    auto identifier = commander->FetchPersistentIdentifier(&layer);
    ASSERT_TRUE(identifier.has_value()) << layer.ObjectID();
    EXPECT_TRUE(base::IsUUID(*identifier));
    EXPECT_TRUE(std::ranges::none_of(*identifier, [](char c) { return c >= 'a' && c <= 'z'; }));
    assigned.emplace_back(layer.ObjectID(), *identifier);
    for (const auto& child : layer.Children()) collect(*child);
  };
  collect(*page);
  // With at least a page and two layers below it, the loop after the reopen covers nested layers
  // as well as the page.
  ASSERT_GT(assigned.size(), 2u);
  commander->SetValueOnDocument(json::Value("document value"), "metadata", document.get());
  // First assignments replace no identifier, so nothing is posted.
  EXPECT_TRUE(notifications.empty());

  SaveCloseReopen();
  for (const auto& [object_id, identifier] : assigned) {
    // The page's own id is handled separately, so LayerWithID is asked just for the layers below
    // it.
    auto layer = object_id == Page()->ObjectID() ? Page() : document->DocumentDataObject()->LayerWithID(object_id);
    ASSERT_NE(layer, nullptr);
    EXPECT_EQ(commander->FetchPersistentIdentifier(layer.get()), identifier);
    EXPECT_EQ(commander->FindLayerWithPersistentIdentifier(identifier, Page())->ObjectID(), object_id);
  }
  EXPECT_EQ(commander->ValueOnDocument("metadata", *document), json::Value("document value"));
  // Reads the saved archive without the plug-in's code, so a mistake shared by its writer and
  // reader would still show. The path is userInfo, the plug-in id, then the key; print adds the
  // line break.
  EXPECT_EQ(testutil::MustRun("/usr/bin/python3 -c 'import json,zipfile,sys; z=zipfile.ZipFile(sys.argv[1]);"
                              " print(json.loads(z.read(\"document.json\"))[\"userInfo\"][sys.argv[2]][\"metadata\"])' '" +
                              url.string() + "' " + std::string(kPluginId)),
            "document value\n");
}

TEST_F(SketchCommanderTest, CopiesGetNewIdentifiers) {
  auto layer = Page()->Children().front();
  auto first = commander->AssignPersistentIdentifier(layer.get());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(commander->AssignPersistentIdentifier(layer.get()), first);  // kept, nothing posted
  EXPECT_TRUE(notifications.empty());

  auto overridden = commander->AssignPersistentIdentifier(layer.get(), true);
  EXPECT_NE(overridden, first);
  EXPECT_TRUE(notifications.empty());  // not a copy

  // A copy: the stored object id is another layer's.
  commander->SetValueOnLayer(json::Value("SOME-OTHER-ID"), "OriginalSketchObjectID", layer.get());
  EXPECT_TRUE(commander->LayerNeedsReplacingPersistentIdentifier(*layer));
  // The old identifier is still stored at this point but reads as absent until it is replaced.
  EXPECT_FALSE(commander->FetchPersistentIdentifier(layer.get()).has_value());
  auto renewed = commander->AssignPersistentIdentifier(layer.get());
  ASSERT_TRUE(renewed.has_value());
  EXPECT_NE(renewed, overridden);
  // One for the whole test: the renewal is the sole call that replaced a copy's identifier.
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0].object, commander.get());
  // The old value is the overridden identifier, because that was the one stored when the copy was
  // renewed.
  EXPECT_EQ(*notifications[0].user_info.Find("old"), json::Value(*overridden));
  EXPECT_EQ(*notifications[0].user_info.Find("new"), json::Value(*renewed));
  EXPECT_EQ(*notifications[0].user_info.Find("layer"), json::Value(layer->ObjectID()));
  EXPECT_EQ(commander->FetchPersistentIdentifier(layer.get()), renewed);
}

// A copied group's layers are renewed from the outermost copied ancestor.
TEST_F(SketchCommanderTest, RootOfACopiedChain) {
  // Appends a group holding one rectangle to the page's own layer list, which gives a parent and
  // child with known ids.
  Page()->Properties().Find("layers")->AsList().Append(json::Map{
      {"_class", "group"}, {"do_objectID", "G"}, {"layers", json::List{json::Map{{"_class", "rectangle"}, {"do_objectID", "C"}}}}});
  auto data = document->DocumentDataObject();
  auto group = data->LayerWithID("G");
  auto child = data->LayerWithID("C");
  ASSERT_TRUE(group && child);
  commander->AssignPersistentIdentifiersToTree(*group);
  // The group matches its stored id, so the walk stops at once and the child is its own root.
  EXPECT_EQ(commander->RootLayerNeedingReplacementPersistentIdentifier(child, *data), child);
  commander->SetValueOnLayer(json::Value("SOME-OTHER-ID"), "OriginalSketchObjectID", group.get());
  // The child itself still has a valid identifier: the ancestors decide the result, not the layer
  // passed in. The page has no identifier, so the walk ends at the group.
  EXPECT_EQ(commander->RootLayerNeedingReplacementPersistentIdentifier(child, *data)->ObjectID(), group->ObjectID());
}

TEST_F(SketchCommanderTest, DocumentServiceSelection) {
  Page()->Properties().Find("layers")->AsList().Append(json::Map{{"_class", "artboard"}, {"do_objectID", "A"}});
  Page()->Properties().Find("layers")->AsList().Append(json::Map{{"_class", "rectangle"}, {"do_objectID", "R"}});
  // The order is not that of the layer list and one id has no layer, so the result must follow the
  // selection and drop the unknown id.
  document->SetSelectedLayerIDs({"R", "A", "missing"});
  // Moves the fixture's commander into shared ownership; the member is null from here on, so the
  // rest of the test goes through the service.
  SketchDocumentService service(document, std::shared_ptr<SketchCommander>(std::move(commander)));
  std::vector<std::string> ids;
  for (const auto& layer : service.SelectedLayers()) ids.push_back(layer->ObjectID());
  EXPECT_EQ(ids, (std::vector<std::string>{"R", "A"}));
  // The filter takes the host's class name, MSArtboardGroup, while the document's JSON calls the
  // same layer an artboard.
  auto kept = service.SelectedLayersExcept({"MSArtboardGroup"});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->ObjectID(), "R");
  service.EnsureConsistentIdentifiersForLayerTree(*kept[0]);
  auto identifier = service.FetchPersistentIdentifier(kept[0].get());
  ASSERT_TRUE(identifier.has_value());
  EXPECT_EQ(service.FindLayerWithPersistentIdentifier(*identifier, Page())->ObjectID(), "R");

  // Refreshing redraws the canvas of the document's window.
  auto* shown = dynamic_cast<host::StandInDocument*>(document.get());
  ASSERT_NE(shown, nullptr);
  shown->SetHasWindow(true);
  service.Refresh();
  EXPECT_EQ(shown->CurrentViewRefreshes(), 1);
}

TEST_F(SketchCommanderTest, IdentifierWithoutStoredObjectIdIsNoCopy) {
  auto layer = Page()->Children().front();
  // Stores the identifier alone, without the object id that AssignPersistentIdentifier would put
  // beside it.
  commander->SetValueOnLayer(json::Value("ABC"), "RotamoIdentifier", layer.get());
  EXPECT_FALSE(commander->LayerNeedsReplacingPersistentIdentifier(*layer));
  EXPECT_EQ(commander->FetchPersistentIdentifier(layer.get()), "ABC");

  // Nothing is stored for a missing value or target.
  commander->SetValueOnLayer(std::nullopt, "RotamoIdentifier", layer.get());
  commander->SetValueOnLayer(json::Value("x"), "RotamoIdentifier", nullptr);
  // The missing value has not erased what was stored before.
  EXPECT_EQ(commander->FetchPersistentIdentifier(layer.get()), "ABC");
}

TEST_F(SketchCommanderTest, ShapeGroupsAreNotSearchedInside) {
  auto child = std::make_shared<host::JsonModelObject>(json::Map{{"_class", "rectangle"}, {"do_objectID", "R"}}, false);
  auto shape_group = std::make_shared<host::JsonModelObject>(
      json::Map{{"_class", "shapeGroup"}, {"do_objectID", "S"}, {"layers", json::List{child->Map()}}}, false);
  auto inner = shape_group->Children().front();
  auto inner_id = commander->AssignPersistentIdentifier(inner.get());
  auto group_id = commander->AssignPersistentIdentifier(shape_group.get());
  std::shared_ptr<hostapi::ModelObject> root = shape_group;
  // The root is compared before its kind is tested, so the shape group itself can be found.
  EXPECT_EQ(commander->FindLayerWithPersistentIdentifier(*group_id, root), root);
  // The inner layer did receive an identifier, so the null result comes from not descending.
  EXPECT_EQ(commander->FindLayerWithPersistentIdentifier(*inner_id, root), nullptr);
}

}  // namespace
}  // namespace sketchplugin::runtime

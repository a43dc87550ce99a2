#include "VarnelSketchPlugin/host/sketch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "VarnelSketchPlugin/hostapi/coder.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "testutil/testutil.h"

namespace sketchplugin::host {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> CorpusFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    if (entry.path().extension() == ".sketch") files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes front(), files[0] and files[1] name
  // the same documents on every run.
  std::ranges::sort(files);
  return files;
}

// A copy of a corpus file, open in a stand-in Sketch.
struct CopyFixture {
  // The members are initialized before this body runs, so url already points into the temporary
  // directory when the copy is made. The corpus must not be empty, and the copied file must open,
  // since neither front() nor the dereference is checked.
  CopyFixture() {
    fs::copy_file(CorpusFiles().front(), url);
    doc = *sketch.OpenDocumentWithContentsOfURL(url, true);
  }
  // The order of these fields matters twice: url is built from dir, and the tests unpack the
  // fixture by position as [dir, url, sketch, doc]. Destruction runs backwards, so the document
  // and the sketch are released before the directory object.
  testutil::TempDir dir;
  fs::path url = dir / "doc.sketch";
  StandInSketch sketch;
  std::shared_ptr<hostapi::Document> doc;
};

base::Error SaveAndWait(hostapi::Document& doc, const fs::path& url, hostapi::SaveOperation op) {
  std::promise<base::Error> done;
  // The callback may hold the promise by reference because this function does not return until the
  // future is ready. A callback that never came would block the test for good, and a second call
  // would make set_value throw.
  doc.SaveToURL(url, hostapi::kSketchFileType, op, [&](const base::Error& err) { done.set_value(err); });
  return done.get_future().get();
}

// Every zip-package file of the corpus; the corpus's SQLite documents (from
// before packages) need a migration that the stand-in does not do and are
// refused with their own error.
TEST(StandInSketch, EveryCorpusFileOpensAndSavesWithEqualEntries) {
  auto files = CorpusFiles();
  ASSERT_FALSE(files.empty());
  testutil::TempDir dir;
  StandInSketch sketch;
  auto script = testutil::SourceDir() / "VarnelSketchPlugin/host/testdata/same_entries.py";
  int saved = 0;
  for (const auto& path : files) {
    SCOPED_TRACE(path.filename().string());
    auto doc = sketch.OpenDocumentWithContentsOfURL(path, true);
    // The legacy-format error is the one accepted reason to skip a file; another open failure
    // reaches the assertion below and fails the test.
    if (!doc && base::Is(doc.error(), files::sketch::ErrLegacySketchFormat)) continue;
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    ++saved;
    auto out = dir / path.filename().string();
    ASSERT_FALSE(SaveAndWait(**doc, out, hostapi::SaveOperation::kSaveTo));
    EXPECT_EQ((*doc)->FileURL(), path);  // a save-to keeps the document where it was
    EXPECT_EQ(testutil::Run("unzip -tq '" + out.string() + "' >/dev/null").exit_code, 0);
    EXPECT_EQ(testutil::Run("/usr/bin/python3 '" + script.string() + "' '" + path.string() + "' '" + out.string() + "'")
                  .exit_code,
              0);
    (*doc)->Close();
  }
  // A lower bound on files really saved, so the skip above cannot quietly leave the loop with
  // nothing checked.
  EXPECT_GE(saved, 9);
  EXPECT_TRUE(sketch.Documents().empty());
}

// Records both halves of the handover: "relinquish" when asked to let a writer in, "reacquire"
// when the writer calls back to say it has finished. One coordinated write therefore adds two
// events.
class RecordingPresenter : public hostapi::FilePresenter {
 public:
  explicit RecordingPresenter(fs::path url) : url_(std::move(url)) {}
  fs::path PresentedItemURL() const override { return url_; }
  // The join keeps this call from returning before the writer has run on the other thread. The
  // events vector has no lock, so the writer must call back before it returns.
  void RelinquishPresentedItemToWriter(std::function<void(std::function<void()>)> writer) override {
    events.push_back("relinquish");
    // The presenter answers from a thread of its own, as presenters do on their queue.
    std::thread([this, writer] { writer([this] { events.push_back("reacquire"); }); }).join();
  }
  std::vector<std::string> events;

 private:
  fs::path url_;
};

TEST(StandInSketch, SavesInsideFileCoordinationAndFailedSavesChangeNothing) {
  CopyFixture fixture;
  auto& [dir, url, sketch, doc] = fixture;
  auto presenter = std::make_shared<RecordingPresenter>(url);
  // Presents a different path, to show that a save notifies presenters by URL and not all those
  // registered.
  auto other = std::make_shared<RecordingPresenter>(dir / "other.sketch");
  sketch.Coordinator().AddFilePresenter(presenter);
  sketch.Coordinator().AddFilePresenter(other);

  auto page = doc->DocumentDataObject()->Pages().front();
  page->Properties().Set("name", std::string("Renamed"));
  // The document counts as edited after this call, and the successful autosave below sets it back
  // to unedited.
  doc->UpdateChangeCount();
  EXPECT_TRUE(doc->IsDocumentEdited());
  ASSERT_FALSE(SaveAndWait(*doc, url, hostapi::SaveOperation::kAutosaveInPlace));
  EXPECT_EQ(presenter->events, (std::vector<std::string>{"relinquish", "reacquire"}));
  EXPECT_TRUE(other->events.empty());
  EXPECT_FALSE(doc->IsDocumentEdited());
  // Reads the package back from disk, so the new name is known to have reached the file and not
  // just the model in memory.
  auto reread = files::sketch::ReadPackage(url);
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->pages.front().page["name"].AsText(), "Renamed");

  auto before = testutil::ReadFileOrDie(url);
  const auto kInjected = base::Error::New("disk full");
  // The hook hands back one particular error value, so base::Is can tell that the save failed for
  // this reason and no other.
  sketch.SetSaveFailure([&](const fs::path&) { return kInjected; });
  auto err = SaveAndWait(*doc, url, hostapi::SaveOperation::kSave);
  EXPECT_TRUE(base::Is(err, kInjected));
  EXPECT_EQ(testutil::ReadFileOrDie(url), before);
  EXPECT_EQ(presenter->events.size(), 4u);  // coordinated even when the write fails

  // With the presenter removed, the next save must leave the count at 4: two events from the
  // autosave and two from the failed save.
  sketch.Coordinator().RemoveFilePresenter(*presenter);
  // Clears the injected failure; the save and move that follow are expected to succeed.
  sketch.SetSaveFailure(nullptr);
  ASSERT_FALSE(SaveAndWait(*doc, url, hostapi::SaveOperation::kSave));
  EXPECT_EQ(presenter->events.size(), 4u);

  std::promise<base::Error> moved;
  doc->MoveToURL(dir / "moved.sketch", [&](const base::Error& err) { moved.set_value(err); });
  ASSERT_FALSE(moved.get_future().get());
  EXPECT_EQ(doc->FileURL(), dir / "moved.sketch");
  EXPECT_FALSE(fs::exists(url));
  EXPECT_EQ(testutil::ReadFileOrDie(dir / "moved.sketch").size(), before.size());
}

TEST(StandInSketch, DocumentsOpenOnceInOrderAndPostTheirNotifications) {
  auto files = CorpusFiles();
  StandInSketch sketch;
  std::vector<std::string> seen;
  sketch.DefaultCenter().AddObserver(hostapi::kDocumentDidBecomeCurrentNotification, nullptr,
                                     [&](const auto& n) { seen.push_back(n.name); });
  auto first = *sketch.OpenDocumentWithContentsOfURL(files[0], true);
  auto second = *sketch.OpenDocumentWithContentsOfURL(files[1], false);
  // Opening a path that is already open gives back the same document object, so the list below
  // holds two entries after three opens.
  EXPECT_EQ(*sketch.OpenDocumentWithContentsOfURL(files[0], true), first);
  EXPECT_EQ(sketch.Documents(), (std::vector<std::shared_ptr<hostapi::Document>>{first, second}));
  // The second document was opened with false and has no window, so opening it did not take the
  // current place from the first.
  EXPECT_EQ(sketch.CurrentDocument(), first);
  EXPECT_FALSE(second->HasWindow());
  EXPECT_EQ(first->DisplayName(), files[0].stem().string());

  int closing = 0;
  // Passing first as the sender filters the posts: both documents close below, but the counter
  // reaches 1, not 2.
  sketch.DefaultCenter().AddObserver(hostapi::kDocumentWillCloseNotification, first.get(),
                                     [&](const auto&) { ++closing; });
  second->Close();
  first->Close();
  EXPECT_EQ(closing, 1);
  EXPECT_TRUE(sketch.Documents().empty());

  const auto kRefused = base::Error::New("refused");
  sketch.SetOpenFailure([&](const fs::path&) { return kRefused; });
  auto failed = sketch.OpenDocumentWithContentsOfURL(files[0], true);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(base::Is(failed.error(), kRefused));
  EXPECT_FALSE(sketch.OpenDocumentWithContentsOfURL("/nonexistent.sketch", true).has_value());
}

TEST(StandInSketch, ModelObjectsAndPluginValues) {
  CopyFixture fixture;
  auto& [dir, url, sketch, doc] = fixture;
  auto data = doc->DocumentDataObject();
  auto page = data->Pages().front();
  EXPECT_EQ(page->ClassName(), "MSPage");
  ASSERT_FALSE(page->Children().empty());
  auto layer = page->Children().front();
  EXPECT_EQ(data->LayerWithID(layer->ObjectID())->ObjectID(), layer->ObjectID());
  EXPECT_EQ(data->ParentPage(*layer)->ObjectID(), page->ObjectID());
  EXPECT_EQ(data->LayerWithID("no such id"), nullptr);

  auto frozen = layer->ImmutableModelObject();
  EXPECT_TRUE(frozen->ClassName().starts_with("MSImmutable"));
  // On an immutable object GenerateObjectID leaves the ID alone and returns it, while on the
  // mutable copy below it gives a new one.
  EXPECT_EQ(frozen->GenerateObjectID(), layer->ObjectID());
  auto copy = frozen->NewMutableCounterpart();
  auto fresh = copy->GenerateObjectID();
  EXPECT_NE(fresh, layer->ObjectID());
  EXPECT_EQ(data->LayerWithID(fresh), nullptr);  // the copy is not in the document

  auto command = sketch.CommandWithSpecifier("com.example.plugin", "load");
  // The same command name under another plug-in identifier: stored values are kept apart by
  // identifier, so this command does not see "v1".
  auto other = sketch.CommandWithSpecifier("com.other", "load");
  command->SetValueForKeyOnLayer(std::string("v1"), "key", *layer);
  EXPECT_EQ(command->ValueForKeyOnLayer("key", *layer)->AsText(), "v1");
  EXPECT_FALSE(other->ValueForKeyOnLayer("key", *layer).has_value());
  // A write aimed at the frozen snapshot does not show up on the live layer it was taken from.
  command->SetValueForKeyOnLayer(std::string("ignored"), "key2", *frozen);
  EXPECT_FALSE(command->ValueForKeyOnLayer("key2", *layer).has_value());

  ASSERT_FALSE(SaveAndWait(*doc, url, hostapi::SaveOperation::kSave));
  doc->Close();
  // The layer object from the closed document still supplies the ID with which its saved
  // counterpart is found, and the value set before the save is read from there.
  auto reopened = *sketch.OpenDocumentWithContentsOfURL(url, true);
  auto saved = reopened->DocumentDataObject()->LayerWithID(layer->ObjectID());
  EXPECT_EQ(command->ValueForKeyOnLayer("key", *saved)->AsText(), "v1");
  sketch.Classes().RemoveClass("MSPluginManager");
  EXPECT_EQ(sketch.CommandWithSpecifier("com.example.plugin", "load"), nullptr);
}

TEST(StandInSketch, ClassesBySelectorAndReplaceableMethods) {
  StandInSketch sketch;
  auto& runtime = sketch.ClassRuntime();
  ASSERT_NE(runtime.ClassNamed("MSDocument"), nullptr);
  EXPECT_NE(runtime.ClassNamed("MSImmutableRectangleShape"), nullptr);
  EXPECT_EQ(runtime.ClassNamed("MSNoSuchThing"), nullptr);
  EXPECT_TRUE(runtime.ClassNamed("MSDocument")->RespondsTo("setSelectedLayerIDs:"));
  sketch.Classes().RemoveSelector("MSDocument", "setSelectedLayerIDs:");
  EXPECT_FALSE(runtime.ClassNamed("MSDocument")->RespondsTo("setSelectedLayerIDs:"));
  sketch.Classes().RemoveClass("MSUserAssetLibrary");
  EXPECT_EQ(runtime.ClassNamed("MSUserAssetLibrary"), nullptr);

  // Replacing a method and keeping the original under another selector.
  auto cls = runtime.ClassNamed("MSDocument");
  // Fetched before the replacement. Had it been looked up afterwards, the second selector would
  // name the replacement itself, which would then call itself without end.
  auto original = cls->MethodFor("alertDocumentCorruptionWasDetected");
  ASSERT_TRUE(cls->AddMethod("varnel_alertDocumentCorruptionWasDetected", original));
  // Adding under a selector that already exists is refused with false, where ReplaceMethod is the
  // call for overwriting one.
  EXPECT_FALSE(cls->AddMethod("varnel_alertDocumentCorruptionWasDetected", original));
  int replaced_calls = 0;
  cls->ReplaceMethod("alertDocumentCorruptionWasDetected", [&](hostapi::Document& doc) -> int64_t {
    ++replaced_calls;
    return cls->MethodFor("varnel_alertDocumentCorruptionWasDetected")(doc);
  });
  auto doc = *sketch.OpenDocumentWithContentsOfURL(CorpusFiles().front(), true);
  // Scripted responses stand in for the user: 1000 makes the corruption alert return true, and
  // 1001 further down is passed through as the result.
  sketch.ScriptAlertResponses({1000});
  EXPECT_TRUE(doc->AlertDocumentCorruptionWasDetected());
  EXPECT_EQ(replaced_calls, 1);
  ASSERT_EQ(sketch.Alerts().size(), 1u);
  EXPECT_EQ(sketch.Alerts()[0].message_text, "The document is damaged");
  sketch.ScriptAlertResponses({1001});
  EXPECT_EQ(doc->AskToOpenNewerDocument(), 1001);

  EXPECT_EQ(sketch.MetadataForNewHeader().AsMap()["version"].AsInt(), 146);
  // The metadata can be replaced by a value that is not a map, so code reading it has to check
  // IsMap before AsMap.
  sketch.SetNewHeaderMetadata(std::string("not a dictionary"));
  EXPECT_FALSE(sketch.MetadataForNewHeader().IsMap());
}

class MapCoder : public hostapi::KeyedCoder {
 public:
  void EncodeObject(std::string_view key, const base::json::Value& value) override {
    // Gets one entry per call, in encoding order, even if a key comes twice.
    keys.emplace_back(key);
    values.Set(key, value);
  }
  std::optional<base::json::Value> DecodeObjectForKey(std::string_view key) override {
    const auto* v = values.Find(key);
    return v ? std::optional<base::json::Value>(*v) : std::nullopt;
  }
  std::vector<std::string> AllKeys() const override { return keys; }
  std::vector<std::string> keys;
  base::json::Map values;
};

TEST(StandInSketch, ModelObjectsGoThroughTheKeyedCoder) {
  CopyFixture fixture;
  auto& [dir, url, sketch, doc] = fixture;
  auto layer = doc->DocumentDataObject()->Pages().front()->Children().front();
  MapCoder coder;
  layer->EncodeWithCoder(coder);
  // The class name is not among the encoded values, which is why decoding below takes it as a
  // separate argument.
  EXPECT_FALSE(coder.values.Contains("_class"));
  EXPECT_EQ(coder.values["do_objectID"].AsText(), layer->ObjectID());

  auto immutable_name = layer->ImmutableModelObject()->ClassName();
  auto decoded = sketch.InitWithUnarchiver(immutable_name, coder);
  ASSERT_NE(decoded, nullptr);
  EXPECT_EQ(decoded->ClassName(), immutable_name);
  EXPECT_EQ(decoded->Properties(), layer->Properties());
  auto migrated = sketch.InitWithUnarchiverMigrating(layer->ClassName(), coder, 97, 101);
  ASSERT_NE(migrated, nullptr);
  EXPECT_FALSE(migrated->IsImmutable());
  EXPECT_EQ(sketch.InitWithUnarchiver("MSNoSuchLayer", coder), nullptr);
  auto calls = sketch.UnarchiverCalls();
  // Three decodes were asked for but two are recorded: the one for an unknown class returned null
  // and left no entry.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[0].migrating);
  EXPECT_TRUE(calls[1].migrating);
  EXPECT_EQ(calls[1].from_version, 97);
  EXPECT_EQ(calls[1].to_version, 101);
}

TEST(StandInSketch, LibrariesAreAddedListedAndRemovedByURL) {
  StandInSketch sketch;
  auto& libraries = sketch.Libraries();
  auto file = CorpusFiles().front();
  auto added = libraries.AddAssetLibraryAtURL(file);
  ASSERT_TRUE(added.has_value()) << added.error().Message();
  EXPECT_EQ(added->name, file.stem().string());
  EXPECT_FALSE(added->library_id.empty());
  // Adding the same file again succeeds without making a second entry, whereas removing it a
  // second time returns false.
  ASSERT_TRUE(libraries.AddAssetLibraryAtURL(file).has_value());
  EXPECT_EQ(libraries.Libraries().size(), 1u);
  EXPECT_FALSE(libraries.AddAssetLibraryAtURL("/nonexistent.sketch").has_value());
  EXPECT_TRUE(libraries.RemoveAssetLibraryAtURL(file));
  EXPECT_FALSE(libraries.RemoveAssetLibraryAtURL(file));
  EXPECT_TRUE(libraries.Libraries().empty());
}

}  // namespace
}  // namespace sketchplugin::host

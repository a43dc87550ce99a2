/*
 * Drives the archiving service, its coder, the class list and the digest helpers against a test
 * host that implements the host interface in memory. The main path takes documents from the
 * corpus, archives their data to a coded graph, decodes that graph back and compares the
 * properties on both sides. Decodes run at the host's own document version and at an older one, so
 * that both the plain and the migrating initialiser are used. The host's log of unarchiver calls
 * shows which of the two ran and with which versions.
 */
#include "VarnelSketchPlugin/archiving/archiving_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "VarnelSketchPlugin/archiving/sketch_classes.h"
#include "VarnelSketchPlugin/archiving/sketch_coder.h"
#include "VarnelSketchPlugin/host/model.h"
#include "VarnelSketchPlugin/host/sketch.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/hostapi/runtime.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/sketch/package.h"
#include "testutil/testutil.h"

namespace sketchplugin::archiving {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Serves both as the test host's document version and as the build that needs no migration. The
// other build used with it, 97, has to stay different, or the migrating branch would go untested.
constexpr int64_t kHostDocumentVersion = 146;

struct CorpusDocument {
  std::string name;
  std::shared_ptr<hostapi::ModelObject> root;  // the document's data
};

// The corpus's zip-package documents open in the stand-in; the older SQLite
// ones cannot be and are left out.
std::vector<CorpusDocument> OpenCorpus(host::StandInSketch& sketch) {
  // A directory iterator promises no order, so the paths are sorted. This keeps runs repeatable
  // and fixes which document comes first, which the concurrent test picks with front().
  std::vector<fs::path> paths;
  for (const auto& entry : fs::directory_iterator(testutil::SharedDir() / "corpus" / "sketch")) {
    if (entry.path().extension() == ".sketch") paths.push_back(entry.path());
  }
  std::ranges::sort(paths);
  std::vector<CorpusDocument> documents;
  for (const auto& path : paths) {
    auto doc = sketch.OpenDocumentWithContentsOfURL(path, false);
    // Legacy documents are skipped without a failure. Another error is recorded by the EXPECT
    // below, but the loop goes on, so one bad document does not hide the results of the rest.
    if (!doc && base::Is(doc.error(), files::sketch::ErrLegacySketchFormat)) continue;
    EXPECT_TRUE(doc.has_value()) << path << ": " << doc.error().Message();
    if (doc) documents.push_back({path.filename().string(), (*doc)->DocumentDataObject()->Root()});
  }
  return documents;
}

// Walks lists and maps depth first and gathers the text found under "$class". The set drops
// repeats, so a class used by a thousand layers is checked once by the caller.
void CollectClasses(const json::Value& value, std::set<std::string>& classes) {
  if (const auto* list = value.IfList()) {
    for (const auto& element : *list) CollectClasses(element, classes);
  } else if (const auto* map = value.IfMap()) {
    for (const auto& entry : *map) {
      if (entry.key == "$class" && entry.value.IsText()) classes.insert(entry.value.AsText());
      CollectClasses(entry.value, classes);
    }
  }
}

// python3 compares the two JSON files as values and names the first place
// where they differ; numbers agree to the 16 fraction digits the coder keeps.
constexpr std::string_view kCompare = R"(
import json, math
def diff(a, b, path):
    if type(a) != type(b) and not (isinstance(a, (int, float)) and isinstance(b, (int, float))):
        return path + ": " + repr(a)[:80] + " / " + repr(b)[:80]
    if isinstance(a, dict):
        for k in sorted(set(a) | set(b)):
            if k not in a or k not in b: return path + "." + k + " only in one"
            d = diff(a[k], b[k], path + "." + k)
            if d: return d
    elif isinstance(a, list):
        if len(a) != len(b): return path + ": lengths " + str(len(a)) + " / " + str(len(b))
        for i, (x, y) in enumerate(zip(a, b)):
            d = diff(x, y, path + "." + str(i))
            if d: return d
    elif isinstance(a, float) or isinstance(b, float):
        if not math.isclose(a, b, rel_tol=0, abs_tol=1e-15): return path + ": " + repr(a) + " / " + repr(b)
    elif a != b:
        return path + ": " + repr(a)[:80] + " / " + repr(b)[:80]
    return None
print(diff(json.load(open("want.json")), json.load(open("got.json")), "$") or "same")
)";

// Python opens the files by relative name, so the script has to run with the directory as its
// working directory. File names are fixed, and each call overwrites the files of the one before.
// When the trees differ, the output is the path of the first difference, which EXPECT_EQ then
// prints.
bool SameForPython(const testutil::TempDir& dir, const json::Map& want, const json::Map& got) {
  testutil::WriteFileOrDie(dir / "want.json", json::Encode(json::Value(want)).value());
  testutil::WriteFileOrDie(dir / "got.json", json::Encode(json::Value(got)).value());
  testutil::WriteFileOrDie(dir / "compare.py", kCompare);
  auto out = testutil::MustRun("/usr/bin/python3 compare.py", dir.path());
  EXPECT_EQ(out, "same\n");
  return out == "same\n";
}

TEST(SketchArchivingService, CorpusDocumentsArchiveAndDecodeAtTwoVersions) {
  testutil::TempDir dir;
  host::StandInSketch sketch(95, kHostDocumentVersion);
  auto documents = OpenCorpus(sketch);
  ASSERT_FALSE(documents.empty());
  for (const auto& document : documents) {
    SCOPED_TRACE(document.name);
    // The graph is made once and decoded twice, so this also shows that the first decode leaves it
    // fit for the second.
    auto graph = SketchArchivingService::ArchiveDataGraphFromObject(document.root);
    ASSERT_TRUE(graph.has_value()) << graph.error().Message();
    ASSERT_TRUE(graph->IsMap());
    EXPECT_EQ(*graph->AsMap().Find("$class"), json::Value("MSImmutableDocumentData"));
    std::set<std::string> classes;
    CollectClasses(*graph, classes);
    // Archiving goes through the immutable form of the objects, so a name without that prefix
    // would mean that a mutable object slipped into the graph. The runtime must also know the
    // name, as decoding looks classes up by it.
    for (const auto& name : classes) {
      EXPECT_TRUE(name.starts_with("MSImmutable")) << name;
      EXPECT_NE(sketch.ClassRuntime().ClassNamed(name), nullptr) << name;
    }
    // The host's own version, then an older build that goes through migration.
    for (int64_t build : {kHostDocumentVersion, int64_t{97}}) {
      SCOPED_TRACE(build);
      // The host's call log keeps growing over documents and builds. Noting its length first, and
      // requiring growth later, makes sure that the last entry belongs to this decode.
      auto calls_before = sketch.UnarchiverCalls().size();
      auto decoded = SketchArchivingService::UnarchiveModelObjectFromObjectGraph(*graph, "95.3", build, sketch);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
      ASSERT_NE(*decoded, nullptr);
      EXPECT_FALSE((*decoded)->IsImmutable());
      EXPECT_EQ((*decoded)->ClassName(), "MSDocumentData");
      EXPECT_TRUE(SameForPython(dir, document.root->Properties(), (*decoded)->Properties()));
      auto calls = sketch.UnarchiverCalls();
      ASSERT_GT(calls.size(), calls_before);
      // The root's call is expected at the end of the log, after those of the objects nested in
      // it.
      const auto& last = calls.back();
      EXPECT_EQ(last.class_name, "MSImmutableDocumentData");
      EXPECT_EQ(last.migrating, build != kHostDocumentVersion);
      // The two version numbers are checked just for the migrating call: build 97 must arrive as
      // the starting version and 146 as the target.
      if (last.migrating) {
        EXPECT_EQ(last.from_version, 97);
        EXPECT_EQ(last.to_version, kHostDocumentVersion);
      }
    }
  }
}

TEST(SketchArchivingService, NormalizingAndNonModelObjects) {
  std::shared_ptr<hostapi::ModelObject> object =
      std::make_shared<host::JsonModelObject>(json::Map{{"_class", "rectangle"}, {"name", "R"}}, false);
  // Makes sure the object starts without an id; otherwise the check after normalising would pass
  // without an id having been given.
  ASSERT_EQ(object->ObjectID(), "");
  auto normalized = SketchArchivingService::NormalizedModelObject(object);
  EXPECT_NE(object->ObjectID(), "");  // given an id before archiving
  EXPECT_TRUE(normalized->IsImmutable());
  // The id is written into the object passed in as well as its immutable form, so archiving the
  // same object later keeps that id.
  EXPECT_EQ(normalized->ObjectID(), object->ObjectID());
  auto bytes = SketchArchivingService::ArchiveModelObject(object);
  ASSERT_TRUE(bytes.has_value());
  auto decoded = json::Decode(*bytes);
  ASSERT_TRUE(decoded.has_value());
  const json::Value& parsed = *decoded;
  EXPECT_EQ(*parsed.AsMap().Find("$class"), json::Value("MSImmutableRectangleShape"));

  // Twenty bytes, the length of a SHA-1 digest. In Base64 they make six full groups of three and
  // two bytes over, hence 28 characters with a single "=" at the end.
  auto data = std::make_shared<sdk::ByteData>(sdk::ByteData{std::string(20, '\x01')});
  auto graph = SketchArchivingService::ArchiveNonModelObject(sdk::GraphValue::Bytes(data));
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(*graph, json::Value(json::Map{{"$class", "NSData"}, {"$data$", "AQEBAQEBAQEBAQEBAQEBAQEBAQE="}}));
}

TEST(SketchArchivingService, HeaderThatIsNoDictionaryEndsTheDecode) {
  host::StandInSketch sketch;
  // Text in place of a map makes the coder stop at its header check, before the graph is looked
  // at. The error comes back wrapped, so it is matched with base::Is and not by comparing
  // messages.
  sketch.SetNewHeaderMetadata(json::Value("not a dictionary"));
  auto decoded = SketchArchivingService::UnarchiveModelObjectFromObjectGraph(
      json::Map{{"$class", "MSImmutablePage"}}, "95", 146, sketch);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_TRUE(base::Is(decoded.error(), ErrArchiveHeader));
}

// Before a decode the host's unarchiver defines its renames, and a name
// that older documents use decodes as the class the host gives for it.
TEST(SketchArchivingService, DecodesOlderClassNamesAsTheHostRenamesThem) {
  host::StandInSketch sketch;
  auto decoded = SketchArchivingService::UnarchiveModelObjectFromObjectGraph(
      json::Map{{"$class", "MSSharedLayerStyle"}, {"name", "Red"}}, "95", 146, sketch);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
  ASSERT_NE(*decoded, nullptr);
  EXPECT_EQ((*decoded)->ClassName(), "MSSharedStyle");
  EXPECT_EQ(*(*decoded)->Properties().Find("name"), json::Value("Red"));
  EXPECT_EQ(sketch.Classes().Find("MSKeyedUnarchiver")->ReplacementDefinitions(), 1);
}

// A stand-in that notes, while each object is initialised with migration,
// which object the coder holds as current and how deep the stack is.
class ObservingSketch : public host::StandInSketch {
 public:
  using StandInSketch::StandInSketch;
  // Notes the state before handing over to the base class, because the base call decodes the
  // nested objects and these come back through this method. An entry reads "class=current
  // object/stack depth".
  std::shared_ptr<hostapi::ModelObject> InitWithUnarchiverMigrating(std::string_view class_name,
                                                                    hostapi::KeyedCoder& coder, int64_t from,
                                                                    int64_t to) override {
    if (from < 0) return StandInSketch::InitWithUnarchiverMigrating(class_name, coder, from, to);  // plain init
    auto current = watched->currentObject();
    seen.push_back(std::string(class_name) + "=" + (current ? current->class_name : "none") + "/" +
                   std::to_string(watched->decodedObjectStack().size()));
    return StandInSketch::InitWithUnarchiverMigrating(class_name, coder, from, to);
  }
  // Has to point at the coder before a migrating decode begins, as the override reads through it.
  // The coder must outlive that decode.
  SketchCoder* watched = nullptr;
  std::vector<std::string> seen;
};

TEST(SketchCoder, MigratingInitialisationKeepsTheInnermostObjectCurrent) {
  auto decoded = json::Decode(R"({"$class":"MSImmutablePage","name":"P",
      "layers":[{"$class":"MSImmutableRectangleShape","name":"R"}]})");
  ASSERT_TRUE(decoded.has_value());
  const json::Value& graph = *decoded;
  for (int64_t build : {int64_t{97}, int64_t{101}}) {
    SCOPED_TRACE(build);
    ObservingSketch sketch(95, 101);
    SketchCoder coder(&sketch);
    sketch.watched = &coder;
    // The versions are set by hand because UnarchiveGraphObject builds its own coder inside, which
    // a test could not watch. Build 97 against 101 migrates, and 101 against 101 does not.
    coder.version = coder.archiveVersion = build;
    coder.currentVersion = 101;
    auto decoded = coder.UnarchiveRootObjectWithJSON(graph);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().Message();
    ASSERT_EQ(decoded->kind, sdk::GraphValue::Kind::kObject);
    if (build == 101) {
      // With equal versions the coder takes the plain initialiser, so nothing is noted, yet both
      // the page and its rectangle appear in the host's log.
      EXPECT_TRUE(sketch.seen.empty());
      ASSERT_EQ(sketch.UnarchiverCalls().size(), 2u);
      EXPECT_FALSE(sketch.UnarchiverCalls()[0].migrating);
    } else {
      // The rectangle is decoded while the page is initialised.
      EXPECT_EQ(sketch.seen, (std::vector<std::string>{"MSImmutablePage=MSImmutablePage/1",
                                                       "MSImmutableRectangleShape=MSImmutableRectangleShape/2"}));
      EXPECT_EQ(sketch.UnarchiverCalls().front().from_version, 97);
      EXPECT_EQ(sketch.UnarchiverCalls().front().to_version, 101);
    }
    // After the decode each level must have put back what it saved, which leaves neither a current
    // object nor a stack entry.
    EXPECT_EQ(coder.currentObject(), nullptr);
    EXPECT_TRUE(coder.decodedObjectStack().empty());
  }
}

TEST(SketchCoder, ArchiverProperties) {
  SketchCoder coder;
  EXPECT_TRUE(coder.archiveObjectIDs());
  // Equal addresses show that the accessor hands out the coder's own set and not a copy, so images
  // added through it are kept.
  EXPECT_EQ(&coder.archivedImages(), &coder.archivedImages());
  EXPECT_FALSE(coder.omitDefaultValues());
  EXPECT_EQ(&coder.archiver(), &coder);
  EXPECT_EQ(&coder.unarchiver(), &coder);
  // Covers both sides of the threshold: 42 is the last version that keeps number keys as numbers,
  // and 43 the first that reads them as strings.
  for (auto [version, as_strings] : {std::pair{42, false}, {43, true}, {100, true}}) {
    coder.currentVersion = version;
    EXPECT_EQ(coder.UnarchiveNumberKeysAsStrings(), as_strings) << version;
  }
}

TEST(SketchClasses, FixedListInCharacterCodeOrder) {
  const auto& classes = AllSketchClasses();
  EXPECT_EQ(classes.size(), 1044u);
  // The order is more than cosmetic: binary_search below gives meaningful answers only on a sorted
  // list.
  EXPECT_TRUE(std::ranges::is_sorted(classes));
  EXPECT_TRUE(std::ranges::all_of(classes, [](auto n) { return n.starts_with("MS") || n.starts_with("_MS"); }));
  for (auto name : {"MSLayerGroup", "MSImmutableLayerGroup", "_MSLayerGroup", "_MSImmutableLayerGroup"}) {
    EXPECT_TRUE(std::ranges::binary_search(classes, std::string_view(name))) << name;
  }
}

// Eight decodes at once through the one class table, at both versions.
TEST(SketchArchivingService, ConcurrentDecodes) {
  host::StandInSketch sketch(95, kHostDocumentVersion);
  auto documents = OpenCorpus(sketch);
  ASSERT_FALSE(documents.empty());
  auto archived = SketchArchivingService::ArchiveDataGraphFromObject(documents.front().root);
  ASSERT_TRUE(archived.has_value());
  const auto& graph = *archived;
  auto want = json::Encode(json::Value(documents.front().root->Properties())).value();
  // Sized before the threads start, so each thread writes its own element and the vector never
  // reallocates. A failed decode leaves its text empty, which then differs from the expected one.
  std::vector<std::string> got(8);
  {
    // The jthreads join when this inner block ends, so all eight results are complete before they
    // are compared. Odd indexes decode at the host's version and even ones at 97, four of each.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        auto decoded = SketchArchivingService::UnarchiveModelObjectFromObjectGraph(
            graph, "95.3", i % 2 ? kHostDocumentVersion : 97, sketch);
        if (decoded && *decoded) got[i] = json::Encode(json::Value((*decoded)->Properties())).value();
      });
    }
  }
  for (const auto& text : got) EXPECT_EQ(text, want);
}

TEST(SketchInternalsUtils, HexadecimalDigests) {
  struct Case {
    std::string text, bytes;
  };
  // Expected values that contain a zero byte are built with an explicit length, since a plain
  // literal would end at that byte.
  const Case cases[] = {
      {"", ""},
      {"00ff10", std::string("\x00\xff\x10", 3)},
      {"ABcd", "\xab\xcd"},
      {"abc", "\xab\x0c"},        // a final single character is read alone
      {"zz1g", std::string("\x00\x01", 2)},  // no leading digit gives 0; "1g" reads as 1
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(SketchInternalsUtils::SHA1DataFromByteString(c.text), c.bytes);
  }
  EXPECT_EQ(SketchInternalsUtils::ByteStringFromSHA1(std::string("\x00\xab\xff", 3)), "00abff");
  EXPECT_EQ(SketchInternalsUtils::ByteStringFromSHA1(""), "");
  std::string digest;
  // The values run from 0 to 247 in steps of 13. From i = 10 on (130) the high bit is set, so a
  // conversion that mishandles signed chars would break the round trip.
  for (int i = 0; i < 20; ++i) digest.push_back(static_cast<char>(i * 13));
  EXPECT_EQ(SketchInternalsUtils::SHA1DataFromByteString(SketchInternalsUtils::ByteStringFromSHA1(digest)), digest);
}

}  // namespace
}  // namespace sketchplugin::archiving

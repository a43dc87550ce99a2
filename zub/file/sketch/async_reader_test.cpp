/*
 * Checks how one layer is read together with the symbol masters it needs, through
 * ReadPageLayerWithSymbols and the asynchronous reader behind it. Small builders produce the JSON
 * of masters, instances and meta records, and SymbolsDoc joins them into one stored document whose
 * layers and masters depend on each other. The tests store that document as a commit or as a
 * folder, read a layer from it and compare the ids found in the File's tables. They cover a layer
 * whose masters lead to further masters, a broken master that must leave the tables unchanged, and
 * ids that are empty, unknown or lead out of the document.
 */
#include "zub/file/sketch/async_reader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/json/encode.h"
#include "zub/file/sketch/internal/fixture_test.h"
#include "zub/file/sketch/reader.h"

namespace zub::file::sketch {
namespace {

namespace json = base::json;

const base::Context kBg;

// The master's "do_objectID" differs from its "symbolID" on purpose: Master("M1", ...) holds
// "m-M1" and "M1", so the expected key "M1" shows that masters are indexed by symbol id.
std::string Master(std::string_view id, std::string_view layers) {
  return R"({"_class":"symbolMaster","do_objectID":"m-)" + std::string(id) + R"(","symbolID":")" + std::string(id) +
         R"(","layers":[)" + std::string(layers) + "]}";
}
// The overrides text goes into the JSON array as it is, so it must be empty or a comma-separated
// list of objects.
std::string Instance(std::string_view id, std::string_view symbol, std::string_view overrides = "") {
  return R"({"_class":"symbolInstance","do_objectID":")" + std::string(id) + R"(","symbolID":")" +
         std::string(symbol) + R"(","overrideValues":[)" + std::string(overrides) + "]}";
}
std::string Meta(std::string_view id, std::string_view type) {
  return R"({"id":")" + std::string(id) + R"(","meta":{},"type":")" + std::string(type) + R"(","version":2})";
}

// An artboard A whose group holds twenty instances of M1 and an instance of
// M2 whose overrides name M3 (and nothing); one more instance uses a library
// master that is not stored. M2 nests an instance of M4; M5 is used by
// nothing, and B is another artboard.
internal::Entries SymbolsDoc() {
  // Each of the twenty instances is followed by a comma, so J has to come last for the list to
  // stay valid JSON.
  std::string group;
  for (int i = 0; i < 20; ++i) group += Instance("I" + std::to_string(i), "M1") + ",";
  // Of J's four overrides, the first alone should cause a read. The second value is empty, the
  // third is a number, and the last names M5 under "stringValue", which is not a symbol override;
  // M5 therefore has to stay unread.
  group += Instance("J", "M2",
                    R"({"overrideName":"x_symbolID","value":"M3"},{"overrideName":"y_symbolID","value":""},)"
                    R"({"overrideName":"z_symbolID","value":7},{"overrideName":"stringValue","value":"M5"})");
  const std::string artboard = R"({"_class":"artboard","do_objectID":"A","layers":[{"_class":"group",)"
                               R"("do_objectID":"G","layers":[)" +
                               group + "]}," + Instance("K", "LIB") + "]}";
  return {
      {"info", R"({"name":"symbols","id":"D","type":"sketch","version":2})"},
      {"manifest", R"({"pages":[{"id":"P","layers":[{"id":"A"},{"id":"B"}]}],"symbols":[{"id":"M1"}]})"},
      {"data/P/data", R"({"_class":"page","do_objectID":"P","layers":[]})"},
      {"data/P/meta", Meta("P", "page")},
      {"data/A/data", artboard},
      {"data/A/meta", Meta("A", "artboard")},
      {"data/B/data", R"({"_class":"artboard","do_objectID":"B","layers":[]})"},
      {"data/B/meta", Meta("B", "artboard")},
      {"data/M1/data", Master("M1", R"({"_class":"rectangle","do_objectID":"R1"})")},
      {"data/M1/meta", Meta("M1", "symbol")},
      {"data/M2/data", Master("M2", Instance("N", "M4"))},
      {"data/M2/meta", Meta("M2", "symbol")},
      {"data/M3/data", Master("M3", "")},
      {"data/M3/meta", Meta("M3", "symbol")},
      {"data/M4/data", Master("M4", R"({"_class":"oval","do_objectID":"O4"})")},
      {"data/M4/meta", Meta("M4", "symbol")},
      {"data/M5/data", Master("M5", "")},
      {"data/M5/meta", Meta("M5", "symbol")},
  };
}

std::set<std::string> Keys(const Table& table) {
  std::set<std::string> keys;
  for (const auto& [id, object] : table) keys.insert(id);
  return keys;
}

class AsyncReaderTest : public internal::StoredDocTest {};

TEST_F(AsyncReaderTest, ReadsTheLayerAndTheMastersItNeeds) {
  auto [commit, counting] = CountingCommitDoc("D", SymbolsDoc());
  auto layer = CommitReader("D", commit);
  ASSERT_FALSE(layer->ReadPageLayerWithSymbols(kBg, "A"));
  const File& f = *layer->File;
  EXPECT_EQ(f.Info.Name, "symbols");
  EXPECT_TRUE(f.SharedIndex.contains("M1"));

  // The ids reachable from A: its group G with I0 to I19 and J, its own instance K, then M1 with
  // R1, M2 with N, M3 through J's override, and M4 with O4 through N.
  std::set<std::string> want_objects = {"A", "G", "J", "K", "M1", "R1", "M2", "N", "M3", "M4", "O4"};
  for (int i = 0; i < 20; ++i) want_objects.insert("I" + std::to_string(i));
  EXPECT_EQ(Keys(f.Objects), want_objects);
  // Data holds the ids that were queued for reading, so nested layers such as G or R1 appear in
  // Objects but not here.
  EXPECT_EQ(Keys(f.Data), (std::set<std::string>{"A", "LIB", "M1", "M2", "M3", "M4"}));
  EXPECT_EQ(f.Data.at("LIB"), nullptr);  // a library's master: an empty entry, no error
  EXPECT_EQ(f.SymbolInstances.size(), 23u);
  // The twenty instances of M1 all lie in A's data, which is read as one object; the first marks
  // M1 as seen and the other nineteen find the mark.
  EXPECT_EQ(counting->Reads("D.varnel/data/M1/data"), 1);
  EXPECT_EQ(counting->Reads("D.varnel/data/M5/data"), 0);
  EXPECT_EQ(counting->Reads("D.varnel/data/B/data"), 0);

  // Each object as the whole read gives it.
  auto whole = CommitReader("D", CommitDoc("D", SymbolsDoc()));
  // The comparison needs a second reader on its own commit, because a full read through the first
  // would fill the tables under test.
  ASSERT_TRUE(whole->ReadFile(kBg).has_value());
  for (const auto& [id, object] : f.Objects) {
    SCOPED_TRACE(id);
    const ObjectPtr& full = whole->File->Objects.at(id);
    EXPECT_EQ(json::Encode(json::Value(*object->Data)).value(), json::Encode(json::Value(*full->Data)).value());
    EXPECT_EQ(object->ChildIDs, full->ChildIDs);
    EXPECT_EQ(object->Meta.Type, full->Meta.Type);
    if (id != "A") {  // only the manifest links A to its page
      EXPECT_EQ(object->ParentID, full->ParentID);
    }
  }
}

TEST_F(AsyncReaderTest, AFailingDependencyLeavesTheDocumentAsItWas) {
  internal::Entries doc = SymbolsDoc();
  // M4 is reached late, along A, J, M2, N, so other objects have already been read and kept when
  // decoding it fails.
  doc["data/M4/data"] = "{broken";
  auto reader = CommitReader("D", CommitDoc("D", doc));
  ASSERT_FALSE(reader->ReadPageLayerWithSymbols(kBg, "B"));
  // Reading B first gives the tables known content; comparing against empty tables would not show
  // that earlier entries survive a failed read.
  const std::set<std::string> objects = Keys(reader->File->Objects), data = Keys(reader->File->Data);
  EXPECT_EQ(objects, (std::set<std::string>{"B"}));

  base::Error err = reader->ReadPageLayerWithSymbols(kBg, "A");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed reading data: ")) << err.Message();
  // Objects wait in the asynchronous reader until Finish, which skips the indexing once an error
  // is recorded, so nothing from A gets into the tables.
  EXPECT_EQ(Keys(reader->File->Objects), objects);
  EXPECT_EQ(Keys(reader->File->Data), data);
  EXPECT_TRUE(reader->File->SymbolInstances.empty());
  // The reader reads directly again afterwards.
  ASSERT_TRUE(reader->ReadFile(kBg).has_value());
  // The full read succeeds despite the broken M4 and reports it as the one entry in DataErrors.
  EXPECT_EQ(reader->DataErrors.size(), 1u);
}

TEST_F(AsyncReaderTest, EdgeIds) {
  // From a folder a missing master is an error: nothing says it is not stored.
  auto folder = FolderReader(FolderDoc("D", SymbolsDoc()));
  // A uses the master LIB, which has no file in the folder, so the same read that succeeds from a
  // commit fails here.
  base::Error err = folder->ReadPageLayerWithSymbols(kBg, "A");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("failed reading data: ")) << err.Message();
  EXPECT_TRUE(folder->File->Objects.empty());

  auto reader = CommitReader("D", CommitDoc("D", SymbolsDoc()));
  // ReadLayer ignores an empty id, so nothing is queued and Data stays empty, yet the document's
  // info is loaded.
  ASSERT_FALSE(reader->ReadPageLayerWithSymbols(kBg, ""));
  EXPECT_EQ(reader->File->Info.ID, "D");
  EXPECT_TRUE(reader->File->Data.empty());
  // An unknown id is queued and found not to be stored, which leaves a null entry in Data, as for
  // a library's master, and no object.
  ASSERT_FALSE(reader->ReadPageLayerWithSymbols(kBg, "nothing"));
  EXPECT_EQ(Keys(reader->File->Data), (std::set<std::string>{"nothing"}));
  EXPECT_TRUE(reader->File->Objects.empty());
  // An id that would lead out of the document's folder is refused.
  err = reader->ReadPageLayerWithSymbols(kBg, "../D.varnel/data/M5");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().find("leads outside the document's folder") != std::string::npos) << err.Message();
}

}  // namespace
}  // namespace zub::file::sketch

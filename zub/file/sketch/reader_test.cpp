/*
 * Checks that documents stored as commits and as folders on disk come back from the reader with
 * the same content, the right tree and the expected errors. One test writes real packages through
 * the registry, reads each back both ways and compares counts. The others build a small document
 * from a table of paths and bytes, alter single entries and look at the resulting tables or
 * messages. The fixture supplies the temporary folder, the store and the project, and a reader
 * takes its input before ReadFile runs.
 */
#include "zub/file/sketch/reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/registry/registry.h"
#include "testutil/sketch/schema.h"
#include "zub/file/sketch/internal/fixture_test.h"
#include "zub/file/varnelfile/info.h"

namespace zub::file::sketch {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

const base::Context kBg;

// Every child's data is the very map its parent's "layers" holds (a page's
// children come from the manifest).
void ExpectChildrenShareTheirMaps(const File& file) {
  // The page P of SmallDoc has an empty "layers" but one child id, so the size check below holds
  // only because pages are not in File.Layers.
  for (const auto& [id, object] : file.Layers) {
    const json::Map* container = &*object->Data;
    // A foreign symbol keeps its children one level down, in the "layers" of its nested
    // "symbolMaster", so the comparison has to look there.
    if (object->Data->Find("_class")->AsText() == "MSImmutableForeignSymbol") {
      container = object->Data->Find("symbolMaster")->IfMap();
    }
    if (object->ChildIDs.empty() || container->Find("layers") == nullptr) continue;
    const json::List& layers = container->Find("layers")->AsList();
    // Equal sizes mean that a child dropped on reading is gone from the parent's list too, which
    // keeps index i valid for both. A mismatch ends this helper but not the calling test.
    ASSERT_EQ(layers.Size(), object->ChildIDs.size()) << id;
    for (size_t i = 0; i < layers.Size(); ++i) {
      const ObjectPtr& child = file.Objects.at(object->ChildIDs[i]);
      // Identity matters, not equal content: with a copy, an edit made through the child would be
      // missing from the parent's data.
      EXPECT_TRUE(child->Data->SameAs(layers[i].AsMap())) << id << " child " << i;
      EXPECT_EQ(child->ParentID, id);
    }
  }
}

class ReaderTest : public internal::StoredDocTest {};

TEST_F(ReaderTest, CorpusDocumentsReadWholeFromCommitsAndFolders) {
  const std::vector<fs::path> packages = files::sketch::CorpusPackages(tmp_.path());
  // With an empty corpus the loop would run zero times and the test would pass without checking
  // anything.
  ASSERT_GT(packages.size(), 50u);
  // Holds the tip of the branch and moves forward with each package, so every new commit has the
  // previous one as its parent.
  std::string master = Trimmed("git rev-parse master");
  internal::Counts total;
  for (const fs::path& in : packages) {
    SCOPED_TRACE(in.filename().string());
    auto doc = files::registry::NewPathReader(in)->Read(kBg);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    // Counted from the source document before it is stored, which makes it the reference for both
    // readers below.
    const internal::Counts want = internal::CountsOf(**doc);
    // Pairs each running total with this document's count; the first element spells out std::pair
    // so the type of the list can be deduced.
    for (auto [sum, n] : {std::pair{&total.pages, want.pages}, {&total.artboards, want.artboards},
                          {&total.symbols, want.symbols}, {&total.instances, want.instances},
                          {&total.styles, want.styles}, {&total.images, want.images}}) {
      *sum += n;
    }
    const std::string id = (*doc)->ID();

    auto file_tree = files::registry::WriteTree(kBg, *doc, project_->Repo()->NewTreeBuilder());
    ASSERT_TRUE(file_tree.has_value()) << file_tree.error().Message();
    auto head = project_->GetCommit(master);
    ASSERT_TRUE(head.has_value());
    auto root = (*head)->TreeBuilder();
    // An error converts to true when something failed, so ASSERT_FALSE here demands success.
    ASSERT_FALSE(root->WriteTree(id + ".varnel", *file_tree));
    auto made = project_->Repo()->CreateCommit("refs/heads/master", store_->GitSignature(), "add", *root->Tree(),
                                              {(*head)->SHA()});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    master = (*made)->SHA();
    // The folder needs the "<id>.varnel" name because FileName is compared with it for the folder
    // reader as well.
    const fs::path folder = tmp_ / "folders" / (id + ".varnel");
    fs::create_directories(folder.parent_path());
    base::Error written = files::registry::WriteToPath(kBg, *doc, folder, false);
    ASSERT_FALSE(written) << written.Message();

    auto commit = project_->GetCommit(master);
    ASSERT_TRUE(commit.has_value());
    std::vector<std::unique_ptr<VarnelFileReader>> readers;
    readers.push_back(CommitReader(id, *commit));
    readers.push_back(FolderReader(folder.string()));
    for (const auto& reader : readers) {
      SCOPED_TRACE(reader->Commit ? "commit" : "folder");
      auto file = reader->ReadFile(kBg);
      ASSERT_TRUE(file.has_value()) << file.error().Message();
      // A skipped object does not make ReadFile fail, so the recorded errors must be looked at
      // separately; each one is reported.
      for (const base::Error& err : reader->DataErrors) ADD_FAILURE() << err.Message();
      EXPECT_EQ((*file)->ID(), id);
      EXPECT_EQ(reader->FileID, id);
      EXPECT_EQ(reader->FileName, id + ".varnel");
      EXPECT_EQ(internal::CountsOf(**file), want);
      ExpectChildrenShareTheirMaps(**file);
    }
    auto info = varnelfile::ReadInfoFromCommit(id, **commit);
    ASSERT_TRUE(info.has_value()) << info.error().Message();
    EXPECT_EQ(info->ID, id);
    EXPECT_EQ(info->Type, "sketch");
  }
  // The corpus has some of each.
  for (size_t n : {total.pages, total.artboards, total.symbols, total.instances, total.styles, total.images}) {
    // Equal counts prove nothing when both are zero, so a kind absent from the whole corpus fails
    // here.
    EXPECT_GT(n, 0u);
  }
}

// A small document: a page with one artboard holding a group, and a colours
// record.
internal::Entries SmallDoc() {
  // Keys are paths inside the document's folder, so a test can replace or erase one entry. The
  // manifest lists A twice while the page's own "layers" is empty, A's second child is a reference
  // to a page, and the colour uses the older "$class" form.
  return {
      {"info", R"({"name":"small","id":"D","type":"sketch","version":2})"},
      {"manifest", R"({"colorSpace":0,"libraries":[],"pages":[{"id":"P","layers":[{"id":"A"},{"id":"A"}]}],)"
                   R"("shared":{"colors":[{"id":"colors"}],"gradients":[],"images":[],"layer-styles":[],)"
                   R"("text-styles":[]},"symbols":[]})"},
      {"data/P/data", R"({"_class":"page","do_objectID":"P","name":"Page","layers":[]})"},
      {"data/P/meta", R"({"id":"P","meta":{},"name":"Page","type":"page","version":2})"},
      {"data/A/data", R"({"_class":"artboard","do_objectID":"A","frame":{"x":1,"y":2,"width":3,"height":4},)"
                      R"("layers":[{"_class":"group","do_objectID":"G","layers":[{"_class":"rectangle",)"
                      R"("do_objectID":"R"}]},{"_class":"rectangle","_ref_class":"MSImmutablePage"}]})"},
      {"data/A/meta", R"({"id":"A","meta":{},"name":"Art","type":"artboard","version":2})"},
      {"shared/colors/colors/data", R"([{"$class":"MSImmutableColor","red":1}])"},
      {"shared/colors/colors/meta", R"({"id":"colors","meta":{},"type":"colors","version":2})"},
      {"resources/abc", "bytes"},
  };
}

TEST_F(ReaderTest, ReadsLayersTreesPrefsAndManifest) {
  // Must exist before ReadFile. The file is named after the document id, and each key joins a
  // layer id and a property: "G.layerListExpandedType" sets that property on G.
  testutil::WriteFileOrDie(tmp_ / "store" / "UserPreferences" / "D.json",
                           R"({"G.layerListExpandedType":2,"R.layerListExpandedType":null})");
  auto reader = CommitReader("D", CommitDoc("D", SmallDoc()));
  auto file = reader->ReadFile(kBg);
  ASSERT_TRUE(file.has_value()) << file.error().Message();
  EXPECT_TRUE(reader->DataErrors.empty());
  File& f = **file;
  EXPECT_EQ(reader->StorePath, store_->StorePath);
  EXPECT_EQ(reader->FilePath, (fs::path(project_->RepoDir()) / "D.varnel").string());
  // Only objects with their own folder under "data" are listed; the nested G and R appear in
  // Objects alone.
  EXPECT_EQ((std::vector<std::string>{"A", "P"}), [&] {
    std::vector<std::string> ids;
    for (const auto& [id, o] : f.Data) ids.push_back(id);
    return ids;
  }());
  EXPECT_EQ(f.Objects.size(), 4u);  // P, A, G, R: the page reference is dropped
  EXPECT_EQ(f.Layers.size(), 3u);
  EXPECT_EQ(f.Artboards.size(), 1u);
  EXPECT_EQ(f.Pages.at("P")->ChildIDs, (std::vector<std::string>{"A"}));  // a repeated reference once
  EXPECT_EQ(f.Objects.at("A")->ParentID, "P");
  EXPECT_EQ(f.Objects.at("G")->ParentID, "A");
  EXPECT_EQ(f.Objects.at("A")->ChildIDs, (std::vector<std::string>{"G"}));
  // G has no meta record of its own, yet it carries version 2, the same as A, and an empty meta
  // map.
  EXPECT_EQ(f.Objects.at("G")->Meta.Version, 2);
  EXPECT_EQ(json::Encode(json::Value(f.Objects.at("G")->Meta.Meta)).value(), R"({})");
  EXPECT_EQ(f.Objects.at("G")->Data->Find("layerListExpandedType")->AsNumber(), 2);
  EXPECT_EQ(f.Objects.at("R")->Data->Find("layerListExpandedType"), nullptr);  // null leaves it alone
  ASSERT_TRUE(f.SharedColors.has_value());
  EXPECT_EQ(json::Encode(json::Value(*f.SharedColors)).value(), R"([{"_class":"color","red":1}])");
  EXPECT_EQ(f.Resources.at("abc").Bytes, "bytes");
  ExpectChildrenShareTheirMaps(f);
  // Changing a child through its object shows in its parent's data.
  f.Objects.at("R")->Data->Set("name", "renamed");
  // R sits two levels below A, so the new name shows up only if both A to G and G to R share their
  // maps.
  EXPECT_NE(json::Encode(json::Value(*f.Objects.at("A")->Data)).value().find("renamed"), std::string::npos);

  auto resource = reader->ReadResource("abc");
  ASSERT_TRUE(resource.has_value());
  EXPECT_EQ(resource->Bytes, "bytes");
  // The name points outside "resources" and is refused, although the document does have an "info"
  // entry.
  EXPECT_FALSE(reader->ReadResource("../info").has_value());
}

TEST_F(ReaderTest, BadObjectsAreRecordedAndLeftOut) {
  internal::Entries doc = SmallDoc();
  // From here each entry breaks one thing: unparsable data, a missing meta, a missing "_class", a
  // child that is the number 7, a numeric "symbolID" and a meta that is a list. Text style T is
  // valid and must survive.
  doc["data/bad/data"] = "{not json";
  doc["data/bad/meta"] = R"({"id":"bad","type":"layer","version":2})";
  doc["data/nometa/data"] = R"({"_class":"rectangle","do_objectID":"nometa"})";
  doc["data/.keep"] = "";
  doc["data/noclass/data"] = R"({"do_objectID":"noclass","layers":[]})";
  doc["data/noclass/meta"] = R"({"id":"noclass","version":2})";
  doc["data/badchild/data"] = R"({"_class":"group","do_objectID":"badchild","layers":[{"_class":"group"},7]})";
  doc["data/badchild/meta"] = R"({"id":"badchild","version":2})";
  doc["data/nosymbol/data"] = R"({"_class":"symbolMaster","do_objectID":"x","symbolID":5})";
  doc["data/nosymbol/meta"] = R"({"id":"nosymbol","version":2})";
  doc["shared/layer-styles/S/meta"] = "[]";
  doc["shared/text-styles/T/data"] = R"({"_class":"sharedStyle"})";
  doc["shared/text-styles/T/meta"] = R"({"id":"T","type":"text-style","version":2})";
  // Data folders come first, in name order, then shared objects. Entries ending in a colon are
  // prefixes, since the text after it depends on the underlying failure.
  const std::vector<std::string> common = {
      "failed reading object - data/bad: failed reading data: ",
      "failed reading object - data/badchild: failed reading layer: an element of \"layers\" is not an object",
      "failed reading object - data/noclass: failed reading layer: the layer has no text \"_class\"",
      "failed reading object - data/nometa: failed reading meta: ",
      "failed reading object - data/nosymbol: failed reading layer: the symbol master has no text \"symbolID\"",
      "failed reading object meta - shared/layer-styles/S: ",
  };
  for (bool from_commit : {true, false}) {
    SCOPED_TRACE(from_commit ? "commit" : "folder");
    auto reader = from_commit ? CommitReader("D", CommitDoc("D", doc)) : FolderReader(FolderDoc("D", doc));
    auto file = reader->ReadFile(kBg);
    ASSERT_TRUE(file.has_value()) << file.error().Message();
    // ".keep" goes to the front because a dot sorts before letters.
    std::vector<std::string> want = common;
    // Only a folder lists ".keep".
    if (!from_commit) want.insert(want.begin(), "failed reading object - data/.keep: failed reading data: ");
    // Fatal on purpose of the loop below, which indexes DataErrors by the positions of the
    // expected list.
    ASSERT_EQ(reader->DataErrors.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_TRUE(reader->DataErrors[i].Message().starts_with(want[i])) << reader->DataErrors[i].Message();
    }
    // The two left are A and P.
    EXPECT_EQ((*file)->Data.size(), 2u);
    // "x" is the object id inside the folder "nosymbol"; both are checked, so the object cannot
    // slip in under either key.
    for (std::string_view id : {"bad", "nometa", "noclass", "badchild", "x", "nosymbol"}) {
      EXPECT_FALSE((*file)->Data.contains(id)) << id;
    }
    EXPECT_EQ((*file)->SharedTextStyles.size(), 1u);
    EXPECT_TRUE((*file)->Objects.contains("G"));
  }
}

TEST_F(ReaderTest, ReadFailuresAndRequiredIds) {
  // Neither a commit nor a path is set, so there is nothing to read from.
  VarnelFileReader empty;
  EXPECT_TRUE(base::Is(empty.ReadFile(kBg).error(), ErrFileIDOrPathRequired));
  VarnelFileReader no_id;
  // A commit alone does not say which document in its tree is meant, so the id becomes mandatory.
  no_id.Commit = CommitDoc("D", SmallDoc());
  EXPECT_TRUE(base::Is(no_id.ReadFile(kBg).error(), ErrFileIDRequired));
  EXPECT_EQ(no_id.ReadPageLayerWithSymbols(kBg, "A"), ErrFileIDRequired);

  // Empty bytes mean that the entry at path is removed, not stored empty.
  struct Case {
    std::string_view name, path, bytes, want;
  };
  // The info is read first, then the preferences, then the manifest, so each case leaves the
  // earlier steps intact. The third keeps the folder for "D", yet the message quotes "../../x",
  // which shows that the id comes from the info.
  const Case kCases[] = {
      {"no info", "info", "", "cannot read file info: cannot get data at path "},
      {"bad info", "info", R"({"id":5})", "cannot read file info: cannot get data at path "},
      {"an id that names a path", "info", R"({"id":"../../x","type":"sketch"})",
       "cannot read file user prefs: the file id \"../../x\" cannot name a user preference file"},
      {"no manifest", "manifest", "", "cannot read file manifest: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    internal::Entries doc = SmallDoc();
    if (c.bytes.empty()) {
      doc.erase(std::string(c.path));
    } else {
      doc[std::string(c.path)] = c.bytes;
    }
    auto reader = FolderReader(FolderDoc("D", doc));
    auto file = reader->ReadFile(kBg);
    ASSERT_FALSE(file.has_value());
    EXPECT_TRUE(file.error().Message().starts_with(c.want)) << file.error().Message();
  }
  // Nothing below the preference folder was made for the refused id.
  EXPECT_FALSE(fs::exists(tmp_ / "home" / "Library" / "Application Support" / "Varnel" / "UserPreferences"));
  // Two steps up from "Varnel/UserPreferences" is "Application Support", so the id "../../x" would
  // have landed at this path.
  EXPECT_FALSE(fs::exists(tmp_ / "home" / "Library" / "Application Support" / "x.json"));
}

}  // namespace
}  // namespace zub::file::sketch

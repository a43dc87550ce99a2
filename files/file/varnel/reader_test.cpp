/*
 * Exercises the older-layout reader from a stored tree to the finished object model. One test
 * reads back what the version 3 writer produced; the others read a small hand-written document,
 * held in a git tree or, for the lazy failures, in a plain folder. Wrapping is the processor
 * through which hook order, replacement and failure are observed: it swaps objects for JSON
 * wrappers and logs its calls. Because objects and resources are read on first use, the order of
 * calls inside a test matters: Type asked before Meta and after it can give different answers.
 */
#include "files/file/varnel/reader.h"

#include <gtest/gtest.h>

#include "files/file/varnel/git_tree_test.h"
#include "files/serializer/json.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/writer.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/error_lines_test.h"
#include "store/fs/tree.h"
#include "store/g2g/g2g.h"
#include "testutil/testutil.h"

namespace files::file::varnel {
namespace {

namespace json = base::json;
namespace v3 = files::varnel::varnelv3;
using store::storeapi::TreePtr;

using foundation::logger::testing::ErrorLines;
using fixtures::Repo;

// An older Sketch document as older plug-ins stored it: JSON pages and layers
// and a shared "colors" list.
std::map<std::string, std::string> OlderSketch() {
  // Builds a meta record by joining text, without escaping, so id and type must be plain
  // characters that need none in JSON.
  auto meta = [](const std::string& id, const std::string& type) {
    return R"({"id":")" + id + R"(","meta":{},"type":")" + type + R"("})";
  };
  // Keys are paths in the tree, values the entry contents. The ids in the manifest must match the
  // folder names: layer "A" of "page-1" is found at data/A, not below its page, while a shared
  // item has its type in the path as well.
  return {
      {"info", R"({"id":"doc-1","name":"Older","type":"sketch","version":2})"},
      {"manifest", R"({"pages":[{"id":"page-1","layers":[{"id":"A"},{"id":"B"}]},)"
                   R"({"id":"page-2","layers":[{"id":"C"}]}],"shared":{"colors":[{"id":"colors-1"}]},)"
                   R"("resources":{"img":{"id":"img","name":"a.png","type":"image/png"}}})"},
      {"data/page-1/meta", meta("page-1", "page")},
      {"data/page-1/data", R"({"name":"Page 1"})"},
      {"data/page-2/meta", meta("page-2", "page")},
      {"data/page-2/data", R"({"name":"Page 2"})"},
      {"data/A/meta", meta("A", "rectangle")},
      {"data/A/data", R"({"do_objectID":"A"})"},
      {"data/B/meta", meta("B", "text")},
      {"data/B/data", R"({"do_objectID":"B"})"},
      {"data/C/meta", meta("C", "oval")},
      {"data/C/data", R"({"do_objectID":"C"})"},
      {"shared/colors/colors-1/meta", meta("colors-1", "colors")},
      {"shared/colors/colors-1/data", R"([{"red":1},{"red":0.5}])"},
      {"resources/img", "\x89PNG"},
  };
}

// Wraps as the older-Sketch processor does and records the order of calls.
class Wrapping final : public Processor {
 public:
  // One text per hook call, such as "item A". It grows over the life of the processor, so a test
  // that compares it needs a fresh one for each reading.
  std::vector<std::string> calls;
  // The call text at which the hook fails. Left empty it matches no call, as each call text has at
  // least a word in it.
  std::string fail_at;

  // The name is changed before the call is logged, so a changed name in the finished file proves
  // that the reader took over what the hook left in `info`.
  base::Error ProcessInfo(Info& info, Builder&, const TreePtr&) override {
    info.Name += " (read)";
    return Call("info");
  }
  base::Error ProcessManifest(Manifest&, Builder&, const TreePtr&) override { return Call("manifest"); }
  base::Error ProcessPage(PagePtr& page, Builder&, const TreePtr&) override {
    auto wrapped = std::make_shared<JSONPage>(std::make_shared<JSONObject>(page));
    // The layers are handed over one by one to the new page. Their own hooks have run by now, so
    // these are the JSON wrappers, not the references first read.
    for (const ObjectPtr& item : page->Items()) wrapped->AddItem(item);
    // Taken while `page` still points to the object that was read; the next line replaces it.
    const std::string id = page->ID();
    page = wrapped;
    return Call("page " + id);
  }
  base::Error ProcessPageItem(ObjectPtr& object, Builder&, const TreePtr&) override {
    object = std::make_shared<JSONObject>(object);
    return Call("item " + object->ID());
  }
  base::Error ProcessSharedItem(ObjectPtr& object, Builder&, const TreePtr&) override {
    // The stored colors data is a JSON list, which needs the array wrapper. Kind already answers
    // "colors" from the manifest's type, so the choice does not depend on the meta record.
    if (object->Kind() == "colors") {
      object = std::make_shared<JSONArray>(object);
    } else {
      object = std::make_shared<JSONObject>(object);
    }
    return Call("shared " + object->ID());
  }

 private:
  // Logs first and compares afterwards, so a failing call is also the last element of `calls`.
  base::Error Call(std::string what) {
    calls.push_back(what);
    return what == fail_at ? base::Error::New("hook failed at " + what) : base::Error();
  }
};

// Round trip between the two object models: a document built and written through version 3 must
// read the same through the older reader, with its ids, order, types, dependencies and raw bytes.
TEST(OlderReader, ReadsWhatTheVersion3WriterWrote) {
  auto doc = v3::NewFile();
  auto serializer = std::make_shared<serializer::JSONSerializer>();
  doc->SetSerializer(serializer).SetType("xd").SetName("Mobile");
  auto board = doc->NewPage();
  board->SetID("artboards").SetName("Artboards").SetData(json::Map{{"children", json::List{}}});
  auto rect = doc->NewPageItem();
  rect->SetID("rect-1").SetType("shape").SetName("Rect").SetData(json::Map{{"w", 10}});
  auto text = doc->NewPageItem();
  text->SetID("text-1").SetType("text").SetMetaExtra(json::Map{{"size", 12}}).SetData(json::Map{{"t", "hi"}});
  board->AddItem(rect).AddItem(text);
  doc->AddPage(board);
  auto image = doc->NewResource();
  image->SetBytes("\x89PNG pixels");
  doc->AddResource(image);
  const std::string image_id = image->ID();
  (*doc->Resource(image_id))->SetType("image/png").SetName("photo.png");
  auto symbol = doc->NewSharedItem();
  symbol->SetID("sym-1").SetType("symbol").SetName("Button").SetData(json::Map{{"id", "sym-1"}});
  doc->AddSharedItem(symbol);
  // The two edges form a chain: the symbol depends on the image and the rectangle on the symbol.
  // The manifest records them under the object depended on, as the expected text further down
  // shows.
  doc->AddDependencyOn(*image, "sym-1").AddDependencyOn(*symbol, "rect-1");

  Repo repo;
  auto builder = repo.repo->NewTreeBuilder();
  // An error object tests true when it holds a failure, so false is success here. The writer fills
  // the tree builder first; the builder's own Write then yields the id of the tree to read.
  ASSERT_FALSE(v3::NewWriter(doc, builder).Write());
  auto sha = builder->Write();
  ASSERT_TRUE(sha.has_value()) << sha.error().Message();

  auto read = ReadFile(repo.Tree(*sha));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  const File& file = **read;
  EXPECT_EQ(file.ID(), doc->ID());
  EXPECT_EQ(file.Name(), "Mobile");
  EXPECT_EQ(file.Type(), "xd");
  ASSERT_EQ(file.Pages.size(), 1u);
  const PagePtr& page = file.Pages[0];
  EXPECT_EQ(page->ID(), "artboards");
  ASSERT_EQ(page->Items().size(), 2u);
  EXPECT_EQ(page->Items()[0]->ID(), "rect-1");
  EXPECT_EQ(page->Items()[1]->ID(), "text-1");
  // Must stay ahead of the Meta call below: a layer's type lives in its meta record, and until
  // that is read the reference answers with the general kind "layer".
  EXPECT_EQ(page->Items()[1]->Type(), "layer") << "before the meta record is read";
  auto meta = page->Items()[1]->Meta();
  ASSERT_TRUE(meta.has_value()) << meta.error().Message();
  EXPECT_EQ(meta->Type, "text");
  EXPECT_EQ(page->Items()[1]->Type(), "text");
  EXPECT_EQ(meta->Meta.Find("size")->AsDouble(), 12);
  ASSERT_EQ(file.Shared.size(), 1u);
  EXPECT_EQ(file.Shared.at("symbol").at(0)->ID(), "sym-1");
  EXPECT_EQ(file.Shared.at("symbol").at(0)->Kind(), "symbol");
  // One page, two layers and one symbol. The image is not among them, as resources are kept in a
  // map of their own.
  EXPECT_EQ(file.Objects.size(), 4u);
  ASSERT_EQ(file.Resources.size(), 1u);
  const ResourcePtr& resource = file.Resources.at(image_id);
  EXPECT_EQ(resource->Name(), "photo.png");
  EXPECT_EQ(resource->Type(), "image/png");
  EXPECT_EQ(*resource->Bytes(), "\x89PNG pixels");
  EXPECT_EQ(*json::EncodeRecord(file.Manifest.Dependencies),
            R"({")" + image_id + R"(":{"dependentIds":["sym-1"],"id":")" + image_id +
                R"(","objectType":"resource","type":"image/png"},"sym-1":{"dependentIds":["rect-1"],)"
                R"("id":"sym-1","objectType":"shared-item","type":"symbol"}})");
  // The manifest reads back as git shows it: nothing was listed twice.
  EXPECT_EQ(*json::EncodeRecord(file.Manifest), repo.Git("git cat-file -p " + *sha + ":manifest"));

  // Compares each lazy object with the stored blob itself. The symbol lies under its type in
  // "shared"; the page and both layers lie directly under "data".
  for (const auto& [id, object] : file.Objects) {
    const std::string folder = id == "sym-1" ? "shared/symbol/" + id : "data/" + id;
    auto bytes = object->Bytes();
    ASSERT_TRUE(bytes.has_value()) << id << ": " << bytes.error().Message();
    EXPECT_EQ(*bytes, repo.Git("git cat-file -p " + *sha + ":" + folder + "/data")) << id;
  }

  // "info" alone: a tree holding nothing else reads its info, not a file.
  const std::string info_only = repo.MakeTree({{"info", repo.Git("git cat-file -p " + *sha + ":info")}});
  auto info = ReadInfo(repo.Tree(info_only));
  ASSERT_TRUE(info.has_value()) << info.error().Message();
  EXPECT_EQ(info->ID, doc->ID());
  // The same tree that was enough for the info is not enough for a file: the reading stops at the
  // absent manifest.
  auto whole = ReadFile(repo.Tree(info_only));
  ASSERT_FALSE(whole.has_value());
  EXPECT_TRUE(whole.error().Message().starts_with("could not read contents of manifest file: ")) << whole.error().Message();
}

// Checks that the reader files what the hooks put in place, not what it read before calling them.
TEST(OlderReader, HooksRunInOrderAndTheirWrappersFillTheFile) {
  Repo repo;
  auto processor = std::make_shared<Wrapping>();
  auto read = ReadFileWithProcessor(repo.Tree(repo.MakeTree(OlderSketch())), processor);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // Layers come before the page that holds them, because the page hook needs its items complete: A
  // and B, then page-1, then C, then page-2.
  EXPECT_EQ(processor->calls, (std::vector<std::string>{"info", "manifest", "item A", "item B", "page page-1",
                                                         "item C", "page page-2", "shared colors-1"}));
  const File& file = **read;
  EXPECT_EQ(file.Name(), "Older (read)");
  ASSERT_EQ(file.Pages.size(), 2u);
  for (const PagePtr& page : file.Pages) {
    auto json_page = std::dynamic_pointer_cast<JSONPage>(page);
    ASSERT_TRUE(json_page) << page->ID();
    // Shared pointers compare by address, so this demands the very same wrapper in the page list
    // and in the object map. A reader that registered the object before running its hook would
    // fail here.
    EXPECT_EQ(file.Objects.at(page->ID()), page);
    for (const ObjectPtr& item : page->Items()) {
      EXPECT_TRUE(std::dynamic_pointer_cast<JSONObject>(item)) << item->ID();
      EXPECT_EQ(file.Objects.at(item->ID()), item);
    }
  }
  // Goes through the wrapper to the reference beneath it, which shows that a replaced page can
  // still load its stored data.
  EXPECT_EQ((*std::dynamic_pointer_cast<JSONPage>(file.Pages[1])->Data())->Find("name")->AsText(), "Page 2");
  EXPECT_EQ(file.Pages[0]->Items().size(), 2u);
  auto colors = std::dynamic_pointer_cast<JSONArray>(file.Shared.at("colors").at(0));
  ASSERT_TRUE(colors);
  EXPECT_EQ(file.Objects.at("colors-1"), colors);
  EXPECT_EQ((*colors->Data())->Size(), 2u);
  // The counts equal those of the stored manifest, two pages and one colors item: adding the
  // objects to the file must not list them a second time.
  EXPECT_EQ(file.Manifest.PageRefs.size(), 2u);
  EXPECT_EQ(file.Manifest.SharedRefs.at("colors").size(), 1u);
}

// Pins the text put before a cause at each stage, first for failing hooks on a sound tree, then
// for entries that are absent or do not decode.
TEST(OlderReader, ReadingErrorsCarryTheirContext) {
  Repo repo;
  auto files = OlderSketch();
  const TreePtr good = repo.Tree(repo.MakeTree(files));
  struct Case {
    std::string fail_at;
    std::string message;
  };
  // Each message is a prefix for the stage plus the text made by Wrapping::Call. Layers and pages
  // share the "error reading pages" prefix, as they are read in the same pass.
  for (const Case& c : std::vector<Case>{
           {"info", "could not decode info file: hook failed at info"},
           {"manifest", "could not decode manifest file: hook failed at manifest"},
           {"item B", "error reading pages: hook failed at item B"},
           {"page page-2", "error reading pages: hook failed at page page-2"},
           {"shared colors-1", "error reading shared: hook failed at shared colors-1"}}) {
    auto processor = std::make_shared<Wrapping>();
    processor->fail_at = c.fail_at;
    auto read = ReadFileWithProcessor(good, processor);
    ASSERT_FALSE(read.has_value()) << c.fail_at;
    EXPECT_EQ(read.error().Message(), c.message);
    EXPECT_EQ(processor->calls.back(), c.fail_at) << "the reading ends at the failing hook";
  }

  // A broken or missing record: no hook runs.
  struct Broken {
    std::string entry;
    std::string content;  // empty: the entry is left out
    std::string prefix;
  };
  // "{" is JSON cut short, while "[1]" is valid JSON of the wrong shape, a list where a record is
  // expected. Both get the same prefix as an absent entry.
  for (const Broken& b : std::vector<Broken>{{"info", "", "could not read contents of info file: "},
                                             {"info", "{", "could not read contents of info file: "},
                                             {"manifest", "", "could not read contents of manifest file: "},
                                             {"manifest", "[1]", "could not read contents of manifest file: "}}) {
    // A copy for each case, so that one case's damage does not carry over to the next.
    auto broken = files;
    if (b.content.empty()) {
      broken.erase(b.entry);
    } else {
      broken[b.entry] = b.content;
    }
    auto processor = std::make_shared<Wrapping>();
    auto read = ReadFileWithProcessor(repo.Tree(repo.MakeTree(broken)), processor);
    ASSERT_FALSE(read.has_value()) << b.entry << " " << b.content;
    EXPECT_TRUE(read.error().Message().starts_with(b.prefix)) << read.error().Message();
    // Something must follow the prefix, or the cause of the failure was lost.
    EXPECT_GT(read.error().Message().size(), b.prefix.size());
    if (b.entry == "info") {
      EXPECT_TRUE(processor->calls.empty());
    }
  }
  // A null tree is reported with the plain constant; added context would break this equality.
  EXPECT_EQ(ReadFile(nullptr).error(), ErrNoReader);
}

// Shows that a damaged document still opens and that each defect surfaces at the object it
// concerns. A plain folder serves as the tree, which lets the test delete an entry halfway
// through.
TEST(OlderReader, MissingAndUnsafeEntriesShowOnFirstUse) {
  testutil::TempDir dir;
  auto files = OlderSketch();
  // Three kinds of damage on three layers: A has no meta, B has no data, and C has a meta entry
  // that holds JSON null.
  files.erase("data/A/meta");
  files.erase("data/B/data");
  files["data/C/meta"] = "null";
  // Joined without a check, "shared/../data/page-1" would be the existing folder of the first
  // page, and "resources/../info" the info entry. Both would read successfully, so an error for
  // them proves that the segment was refused and not just missing.
  files["manifest"] = R"({"pages":[{"id":"page-1","layers":[{"id":"A"},{"id":"B"},{"id":"C"},{"id":".."}]}],)"
                      R"("shared":{"colors":[{"id":"colors-1"}],"../data":[{"id":"page-1"}]},)"
                      R"("resources":{"img":{"id":"img"},"gone":{"id":"gone"},"../info":{"id":"../info"}}})";
  for (const auto& [path, content] : files) {
    std::filesystem::create_directories((dir / path).parent_path());
    testutil::WriteFileOrDie(dir / path, content);
  }
  // Installed before the reading starts, so that the empty text checked below covers all of
  // ReadFile.
  auto lines = ErrorLines::Install();
  auto read = ReadFile(std::make_shared<store::fs::Tree>(dir.path().string()));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  const File& file = **read;
  EXPECT_EQ(lines->Text(), "") << "nothing is read before it is used";

  const ObjectPtr& a = file.Objects.at("A");
  EXPECT_EQ(a->Type(), "layer");
  auto meta = a->Meta();
  ASSERT_FALSE(meta.has_value());
  EXPECT_TRUE(meta.error().Message().starts_with("failed to read object meta: ")) << meta.error().Message();
  EXPECT_NE(lines->Text().find("object meta A not found\n"), std::string::npos) << lines->Text();
  // A failed meta read leaves the kind as it was given.
  EXPECT_EQ(a->Type(), "layer");
  // The data entry is there, but the earlier failure stays with the object.
  auto bytes = a->Bytes();
  ASSERT_FALSE(bytes.has_value());
  // Same cause, different prefix: the substr call cuts the meta prefix off the first error so that
  // what remains can be compared under the bytes prefix.
  EXPECT_EQ(bytes.error().Message(), "failed to read object bytes: " +
                                         meta.error().Message().substr(std::string("failed to read object meta: ").size()));
  EXPECT_TRUE(std::dynamic_pointer_cast<ObjectReference>(a)->Err());

  const ObjectPtr& b = file.Objects.at("B");
  // The reverse of A: the meta read succeeds and sets the type, and the later data failure does
  // not undo it.
  ASSERT_TRUE(b->Meta().has_value());
  EXPECT_EQ(b->Type(), "text");
  ASSERT_FALSE(b->Bytes().has_value());
  EXPECT_TRUE(b->Bytes().error().Message().starts_with("failed to read object bytes: "));
  EXPECT_NE(lines->Text().find("object data B not found\n"), std::string::npos) << lines->Text();

  // A meta entry of JSON null is an empty record, read once.
  const ObjectPtr& c = file.Objects.at("C");
  auto null_meta = c->Meta();
  ASSERT_TRUE(null_meta.has_value()) << null_meta.error().Message();
  EXPECT_TRUE(null_meta->Meta.Empty());
  // The record was read and its type is empty, so "layer" is replaced by the empty text.
  EXPECT_EQ(c->Type(), "");
  // With the entry gone from disk, a second Meta can succeed only from the kept record.
  std::filesystem::remove(dir / "data/C/meta");
  EXPECT_TRUE(c->Meta().has_value());

  // Ids and types from the manifest never leave their folder.
  for (const ObjectPtr& unsafe : {file.Objects.at(".."), file.Shared.at("../data").at(0)}) {
    auto err = unsafe->Bytes();
    ASSERT_FALSE(err.has_value());
    EXPECT_TRUE(base::Is(err.error(), foundation::fileutil::ErrUnsafePathSegment)) << err.error().Message();
    // Bytes failed first, so Meta returns the failure kept from it, with the cause still
    // recognisable through the added context.
    EXPECT_TRUE(base::Is(unsafe->Meta().error(), foundation::fileutil::ErrUnsafePathSegment));
  }
  EXPECT_TRUE(base::Is(file.Resources.at("../info")->Bytes().error(), foundation::fileutil::ErrUnsafePathSegment));

  const ObjectPtr& colors = file.Shared.at("colors").at(0);
  EXPECT_EQ(colors->Kind(), "colors");
  EXPECT_EQ(std::dynamic_pointer_cast<ObjectReference>(colors)->GetObjectType(), "shared-item");
  // The manifest gives this resource nothing but an id, and that is enough to find its bytes.
  EXPECT_EQ(*file.Resources.at("img")->Bytes(), "\x89PNG");
  auto gone = file.Resources.at("gone")->Bytes();
  ASSERT_FALSE(gone.has_value());
  EXPECT_FALSE(gone.error().Message().starts_with("failed")) << "resource failures come unwrapped";
  EXPECT_NE(lines->Text().find("resource gone not found\n"), std::string::npos) << lines->Text();
  lines->Remove();

  // References without a tree return an error that names the id. The resource error stands alone,
  // while the object error carries its usual prefix.
  EXPECT_EQ(ResourceReference(nullptr, {"img", "", ""}).Bytes().error().Message(), "no resource reader for img");
  EXPECT_EQ(ObjectReference(nullptr, "x", "layer", "layer").Bytes().error().Message(),
            "failed to read object bytes: no object reader for x");
}

}  // namespace
}  // namespace files::file::varnel

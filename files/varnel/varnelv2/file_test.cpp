// The in-memory document: building, lookups, conversions, re-keying and the
// manifest record it encodes.
#include "files/varnel/varnelv2/file.h"

#include <array>
#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "base/uuid.h"
#include "files/serializer/json.h"
#include "files/varnel/varnelv2/model.h"
#include "foundation/logger/logger.h"
#include "testutil/testutil.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;
namespace logger = foundation::logger;
using Strings = std::vector<std::string>;

// Records the error lines of the default logger while it lives.
class ErrorLines final : public logger::Logger {
 public:
  ErrorLines() {
    // The deleter does nothing because this object lives on the test's stack and the logger must
    // not free it. The registration holds a bare pointer in effect, so it must end before the
    // object does.
    logger::Default()->AddLogger(std::shared_ptr<Logger>(this, [](Logger*) {}));
  }
  // Removal goes by name, so Name() must give the same text as when the object was added and must
  // not be shared with another logger.
  ~ErrorLines() override { logger::Default()->RemoveLogger(Name()); }
  base::Error Close() override { return {}; }
  void Debug(std::string_view) override {}
  void Error(std::string_view t) override { lines.emplace_back(t); }
  void Info(std::string_view) override {}
  void Log(std::string_view) override {}
  std::string Name() const override { return "varnelv2 test"; }
  Strings lines;
};

// The serializer lets maps and lists be turned into bytes and back; a plain NewFile() fails in
// Data() with ErrNoSerializer.
std::shared_ptr<fileapi::File> JSONFile() {
  auto file = NewFile();
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  return file;
}

// The item gets the type "layer" from NewPageItem and belongs to no page until it is added to one.
std::shared_ptr<fileapi::PageItem> Item(fileapi::File& file, std::string_view id) {
  auto item = file.NewPageItem();
  item->SetID(id);
  return item;
}

// The page is not yet in the document: the caller adds it. Ids may repeat in `items`, and each
// gives an item of its own.
std::shared_ptr<fileapi::Page> PageWith(fileapi::File& file, std::string_view id, const Strings& items) {
  auto page = file.NewPage();
  page->SetID(id);
  for (const std::string& item : items) page->AddItem(Item(file, item));
  return page;
}

// A failure comes back as text, so a comparison that fails prints the message instead of ending
// the test.
std::string ManifestBytes(fileapi::File& file) {
  auto manifest = file.Manifest();
  if (!manifest) return "error: " + manifest.error().Message();
  auto bytes = (*manifest)->Bytes();
  return bytes ? *bytes : "error: " + bytes.error().Message();
}

// Order and duplicates are kept, so a list can be checked for both.
Strings IDs(const auto& objects) {
  Strings ids;
  for (const auto& o : objects) ids.push_back(o->ID());
  return ids;
}

// An object of another implementation of the interfaces: it answers from an
// object of this model but is not one, so documents copy it when adding it.
template <class Iface>
class Foreign : public Iface {
 public:
  // `bytes_err` makes Bytes() fail whatever `inner` holds; by default it is no error and the call
  // goes through.
  explicit Foreign(std::shared_ptr<Iface> inner, base::Error bytes_err = {})
      : inner_(std::move(inner)), bytes_err_(std::move(bytes_err)) {}
  // The wrapper claims no document, even though `inner` was made by one. A copy that has a file
  // must therefore have got it from the document it was added to.
  std::shared_ptr<fileapi::File> GetFile() override { return nullptr; }
  std::string FileID() override { return ""; }
  std::string ID() override { return inner_->ID(); }
  fileapi::ObjectType ObjectType() override { return inner_->ObjectType(); }
  std::string Path() override { return inner_->Path(); }
  std::string Type() override { return inner_->Type(); }
  base::Result<std::string> Bytes() override {
    if (bytes_err_) return std::unexpected(bytes_err_);
    return inner_->Bytes();
  }
  base::Result<std::string> BytesSHA() override { return inner_->BytesSHA(); }
  base::Result<json::Value> Data() override { return inner_->Data(); }
  base::Result<json::Map> DataAsMap() override { return inner_->DataAsMap(); }
  base::Result<json::List> DataAsSlice() override { return inner_->DataAsSlice(); }
  std::vector<std::shared_ptr<fileapi::Dependency>> Dependencies() override { return {}; }
  std::vector<std::shared_ptr<fileapi::Dependency>> DependenciesIncludingIndirect() override { return {}; }
  bool Dirty() override { return inner_->Dirty(); }
  base::Result<std::shared_ptr<fileapi::ObjectMeta>> Meta() override { return inner_->Meta(); }
  // This setter and those below ignore their argument, so nothing a document does to the object it
  // was given can change the source.
  Iface& SetAppFileVersion(std::string_view) override { return *this; }
  Iface& SetBytes(std::string) override { return *this; }
  Iface& SetData(json::Value) override { return *this; }
  Iface& SetID(std::string_view) override { return *this; }
  Iface& SetMeta(std::shared_ptr<fileapi::ObjectMeta>) override { return *this; }
  Iface& SetMetaExtra(json::Map) override { return *this; }
  Iface& SetName(std::string_view) override { return *this; }
  Iface& SetType(std::string_view) override { return *this; }
  Iface& SetVersion(int64_t) override { return *this; }

 protected:
  std::shared_ptr<Iface> inner_;
  base::Error bytes_err_;
};

class ForeignItem final : public Foreign<fileapi::PageItem> {
 public:
  using Foreign::Foreign;
  int64_t Order() override { return 0; }
  // No page is given, so the page a copied item reports can only have been set while its page was
  // converted.
  std::shared_ptr<fileapi::Page> Page() override { return nullptr; }
};

class ForeignPage final : public Foreign<fileapi::Page> {
 public:
  // The items are passed on their own instead of being taken from `inner`, so they can be wrapped
  // as well and `inner` can stay empty.
  ForeignPage(std::shared_ptr<fileapi::Page> inner, std::vector<std::shared_ptr<fileapi::PageItem>> items)
      : Foreign(std::move(inner)), items_(std::move(items)) {}
  ForeignPage& SetItems(std::vector<std::shared_ptr<fileapi::PageItem>>) override { return *this; }
  ForeignPage& AddItem(std::shared_ptr<fileapi::PageItem>) override { return *this; }
  std::vector<std::shared_ptr<fileapi::PageItem>> Items() override { return items_; }
  int64_t ItemOrder(fileapi::PageItem&) override { return 0; }
  int64_t Order() override { return 0; }

 private:
  std::vector<std::shared_ptr<fileapi::PageItem>> items_;
};

TEST(NewFile, StartsEmptyWithAFreshIdentity) {
  auto file = NewFile();
  EXPECT_TRUE(base::IsUUID(file->ID()));
  // Index 14 is the first digit of the third group (8 digits, a dash, 4 digits, a dash), where a
  // UUID carries its version; 4 is the random kind.
  EXPECT_EQ(file->ID()[14], '4');
  EXPECT_EQ(file->Name(), "Untitled");
  EXPECT_EQ(file->Version(), 2);
  EXPECT_EQ(file->Filename(), file->ID() + ".varnel");
  EXPECT_EQ(file->Path(), file->Filename());
  EXPECT_EQ(file->ObjectType(), "file");
  EXPECT_EQ(file->GetFile(), file);
  auto pages = file->Pages();
  ASSERT_TRUE(pages.has_value());
  EXPECT_TRUE(pages->empty());
  // Making a document counts as no change, in the info as well as in the manifest.
  EXPECT_FALSE(file->Info()->Dirty());
  EXPECT_FALSE((*file->Manifest())->Dirty());
  // Empty collections are written as empty lists and not left out, so this text pins down the full
  // set of keys.
  EXPECT_EQ(ManifestBytes(*file),
            R"({"colorSpace":0,"libraries":[],"pages":[],"shared":{"colors":[],"gradients":[],"images":[],)"
            R"("layer-styles":[],"text-styles":[]},"symbols":[]})");
  // The application versions and the original id are left out while unset, but an empty type is
  // written.
  EXPECT_EQ(*file->Info()->Bytes(), R"({"name":"Untitled","id":")" + file->ID() + R"(","type":"","version":2})");
  EXPECT_EQ(file->Metadata(), nullptr);
  EXPECT_EQ(file->NewMetadata()->Version(), 2);
}

TEST(NewFile, InfoSettersAndApplicationVersions) {
  auto file = NewFile();
  struct Case {
    std::string_view text;
    std::string_view stored;
  };
  // The text is kept as a 64-bit integer. "12a" is not a number as a whole and gives 0 instead of
  // 12, "+7" loses its sign, and a value that is too large stops at 9223372036854775807.
  const Case kCases[] = {{"12", "12"}, {"12a", "0"}, {"+7", "7"},
                         {"-3", "-3"}, {"", "0"},    {"99999999999999999999", "9223372036854775807"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    file->SetAppFileVersion(c.text).SetAppCompatFileVersion(c.text);
    EXPECT_EQ(file->Info()->AppFileVersion(), c.stored);
    EXPECT_EQ(file->Info()->AppCompatFileVersion(), c.stored);
  }
  file->SetID("F").SetName("Doc").SetType("sketch").SetVersion(1).SetOriginalID("O").SetAppVersion("99.1");
  file->SetAppFileVersion("140").SetAppCompatFileVersion("99");
  EXPECT_TRUE(file->Info()->Dirty());
  // The fields come out in a fixed order, whatever the order of the setters. The document and
  // compatibility versions are numbers, while "applicationVersion" stays a text and so can hold
  // "99.1".
  EXPECT_EQ(*file->Info()->Bytes(),
            R"({"name":"Doc","applicationDocumentVersion":140,"applicationCompatibilityVersion":99,)"
            R"("applicationVersion":"99.1","id":"F","originalId":"O","type":"sketch","version":1})");
  // In the map form the number is a double, although the bytes show 140 without a fraction.
  EXPECT_EQ(file->Info()->Map().Find("applicationDocumentVersion")->Kind(), json::ValueKind::kDouble);

  auto other = NewFile();
  // The whole record is taken over, id included, so the other document becomes "F" too.
  other->SetInfo(*file->Info());
  EXPECT_EQ(*other->Info()->Bytes(), *file->Info()->Bytes());
}

TEST(File, PagesItemsOrdersAndLookups) {
  auto file = NewFile();
  // "A" is there twice on purpose, for the check of positions below.
  auto p1 = PageWith(*file, "P1", {"A", "B", "A"});
  auto p2 = PageWith(*file, "P2", {"C"});
  file->AddPage(p1).AddPage(p2);
  EXPECT_FALSE((*file->Manifest())->Dirty()) << "adding a page of this model";

  EXPECT_EQ(IDs(*file->Pages()), (Strings{"P1", "P2"}));
  EXPECT_EQ(p2->Order(), 1);
  EXPECT_EQ(p1->Items()[1]->Order(), 1);
  // Positions are kept by id: A, B, A are 0, 1, 2, and the second A overwrites the 0 of the first.
  // B keeps 1.
  EXPECT_EQ(p1->Items()[0]->Order(), 2) << "two items with one id both get the later position";
  EXPECT_EQ(p1->Items()[0]->Page(), p1);
  EXPECT_EQ(p1->Items()[0]->GetFile(), file);
  EXPECT_EQ(p1->Items()[0]->FileID(), file->ID());
  // An item without a page and a page outside the document have no position and answer 0, the same
  // as a first place.
  EXPECT_EQ(Item(*file, "loose")->Order(), 0);
  EXPECT_EQ(file->NewPage()->Order(), 0);

  // The search covers the items of all pages, not just the first; Object() finds pages as well.
  EXPECT_EQ(*file->PageItem("C"), p2->Items()[0]);
  EXPECT_EQ(*file->Object("P2"), p2);
  auto missing = file->Page("nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), fileapi::ErrObjectNotFound) << "the shared value itself";
  EXPECT_EQ(file->Object("nope").error(), fileapi::ErrObjectNotFound);
  EXPECT_EQ(file->Resource("nope").error(), fileapi::ErrObjectNotFound);
  EXPECT_EQ(file->SharedItem("colors", "nope").error(), fileapi::ErrObjectNotFound);

  // Re-keying: the item is found under its new id only; the page too.
  p2->Items()[0]->SetID("C2");
  EXPECT_EQ(*file->PageItem("C2"), p2->Items()[0]);
  EXPECT_EQ(file->PageItem("C").error(), fileapi::ErrObjectNotFound);
  p1->SetID("P1b");
  EXPECT_EQ(*file->Page("P1b"), p1);
  EXPECT_FALSE(file->Page("P1").has_value());
  // The manifest was clean after the pages were added, so the change of ids made it dirty.
  EXPECT_TRUE((*file->Manifest())->Dirty());

  // The same page twice is listed twice and takes the later position.
  file->AddPage(p2);
  EXPECT_EQ(IDs(*file->Pages()), (Strings{"P1b", "P2", "P2"}));
  EXPECT_EQ(p2->Order(), 2);

  // SetItems marks an attached document's manifest dirty; AddItem does not.
  auto fresh = NewFile();
  auto page = PageWith(*fresh, "P", {});
  fresh->AddPage(page);
  page->AddItem(Item(*fresh, "X"));
  EXPECT_FALSE((*fresh->Manifest())->Dirty());
  page->SetItems({Item(*fresh, "Y"), Item(*fresh, "Z")});
  EXPECT_TRUE((*fresh->Manifest())->Dirty());
  // "X" was replaced, not added to: "Y" is at 0 and "Z" at 1.
  EXPECT_EQ(page->ItemOrder(*page->Items()[1]), 1);
}

TEST(File, LibraryPagesBuiltThroughTheInterfaces) {
  ErrorLines log;
  auto file = JSONFile();
  file->AddPage(PageWith(*file, "P", {"L"}));
  auto lib = PageWith(*file, "Lib", {"S1", "S2"});
  // Setting the type does not change the class: `lib` is still a Page. AddPage builds a Library
  // from it, so the object in the document is not `lib`, and the checks below use pages[1].
  lib->SetType("library");
  // Of the four swatch entries, 5 and {"x":1} have no text id and are dropped, leaving "a" and
  // "b". The empty "text-style" is kept, and "layer-style" is not given at all.
  lib->SetData(json::Map{
      {"swatch", json::List{json::Map{{"id", "a"}}, 5, json::Map{{"x", 1}}, json::Map{{"id", "b"}}}},
      {"text-style", json::List{}},
  });
  file->AddPage(lib);
  EXPECT_TRUE((*file->Manifest())->Dirty()) << "through SetItems of the new library";

  auto pages = *file->Pages();
  ASSERT_EQ(IDs(pages), (Strings{"P", "Lib"}));
  auto library = pages[1];
  EXPECT_NE(std::dynamic_pointer_cast<Library>(library), nullptr);
  // A library reports this fixed order and not its index in the list, which is 1.
  EXPECT_EQ(library->Order(), 999999);
  // Items of a library are found like those of a page, though Page() does not find the library
  // itself.
  EXPECT_EQ((*file->PageItem("S2"))->Page(), library);
  EXPECT_FALSE(file->Page("Lib").has_value()) << "libraries are not pages for Page";

  auto data = library->DataAsMap();
  ASSERT_TRUE(data.has_value());
  // "layer-style" is missing here because the source had none, while the manifest below writes it
  // as an empty list.
  EXPECT_EQ(*json::Encode(json::Value(*data)), R"({"swatch":[{"id":"a"},{"id":"b"}],"text-style":[]})");
  EXPECT_EQ(library->DataAsSlice().error(), ErrDataNotSlice);
  EXPECT_TRUE(log.lines.empty());

  // Items of a library appear twice in the manifest: by id under the library's "symbols", and in
  // the top-level "symbols" with null instances.
  EXPECT_EQ(ManifestBytes(*file),
            R"({"colorSpace":0,"libraries":[{"id":"Lib","layer-styles":[],"swatches":[{"id":"a"},{"id":"b"}],)"
            R"("symbols":[{"id":"S1"},{"id":"S2"}],"text-styles":[]}],"pages":[{"id":"P","layers":[{"id":"L"}]}],)"
            R"("shared":{"colors":[],"gradients":[],"images":[],"layer-styles":[],"text-styles":[]},)"
            R"("symbols":[{"id":"S1","instances":null},{"id":"S2","instances":null}]})");
}

TEST(File, ObjectsOfAnotherImplementationAreCopied) {
  auto maker = JSONFile();
  auto lib = maker->NewPage();
  lib->SetID("Lib").SetType("library").SetData(json::Map{{"text-style", json::List{json::Map{{"id", "T"}}}}});
  auto symbol = maker->NewPageItem();
  symbol->SetID("S").SetName("Symbol").SetBytes(R"({"k":1})");
  auto broken = maker->NewPageItem();
  broken->SetID("X");
  auto foreign_symbol = std::make_shared<ForeignItem>(symbol);
  // `broken` itself is readable; only the wrapper makes its bytes fail, with the cause "gone".
  auto foreign_broken = std::make_shared<ForeignItem>(broken, base::Error::New("gone"));

  auto file = JSONFile();
  // The library goes in first so that the listing below can show where libraries are placed.
  file->AddPage(std::make_shared<ForeignPage>(lib, std::vector<std::shared_ptr<fileapi::PageItem>>{foreign_symbol}));
  file->AddPage(PageWith(*file, "P", {}));
  auto plain = maker->NewPage();
  plain->SetID("Q");
  file->AddPage(std::make_shared<ForeignPage>(plain, std::vector<std::shared_ptr<fileapi::PageItem>>{foreign_broken}));
  EXPECT_TRUE((*file->Manifest())->Dirty());

  auto pages = *file->Pages();
  // Pages come first and libraries last, whatever the order of adding, which was Lib, P, Q.
  ASSERT_EQ(IDs(pages), (Strings{"P", "Q", "Lib"}));
  EXPECT_NE(std::dynamic_pointer_cast<Library>(pages[2]), nullptr);
  // The references reached the copy through the source's DataAsMap(), since its class is not known
  // to this model.
  EXPECT_EQ(*json::Encode(json::Value(*pages[2]->DataAsMap())), R"({"text-style":[{"id":"T"}]})");
  auto copied = *file->PageItem("S");
  // The document holds an object of its own, tied to this file and to the converted page, with the
  // source's bytes and name.
  EXPECT_NE(copied, foreign_symbol);
  EXPECT_EQ(copied->Page(), pages[2]);
  EXPECT_EQ(copied->GetFile(), file);
  EXPECT_EQ(*copied->Bytes(), R"({"k":1})");
  EXPECT_EQ((*copied->Meta())->Name(), "Symbol");

  // The source's failure travels with the copy and is reported on use.
  auto failed = *file->PageItem("X");
  auto bytes = failed->Bytes();
  ASSERT_FALSE(bytes.has_value());
  // The message names the object by id and type and ends with the source's own error. Adding the
  // page had succeeded all the same.
  EXPECT_EQ(bytes.error().Message(), "failed to read object data X - layer: gone");
  // Meta() fails too, with the cause given for the bytes, though the wrapper's own Meta() was not
  // made to fail.
  EXPECT_EQ(failed->Meta().error().Message(), "failed to read object meta X - layer: gone");
}

TEST(File, SharedItemsMoveWithTheirType) {
  auto file = NewFile();
  auto a = file->NewSharedItem();
  a->SetID("A").SetType("text-style");
  auto b = file->NewSharedItem();
  b->SetID("B").SetType("text-style");
  file->AddSharedItem(a).AddSharedItem(b);
  // Items of one type are listed in the order they were added.
  EXPECT_EQ(IDs((*file->Shared())["text-style"]), (Strings{"A", "B"}));

  // On an item the document holds, a new type moves it to another collection, and lookups by the
  // old type stop finding it.
  a->SetType("layer-style");
  auto shared = *file->Shared();
  EXPECT_EQ(IDs(shared["text-style"]), Strings{"B"});
  EXPECT_EQ(IDs(shared["layer-style"]), Strings{"A"});
  EXPECT_EQ(*file->SharedItem("layer-style", "A"), a);
  EXPECT_FALSE(file->SharedItem("text-style", "A").has_value());
  // The directory is the plural of the type: "layer-style" is stored under "layer-styles".
  EXPECT_EQ(a->Path(), "shared/layer-styles/A");

  b->SetType("layer-style");
  EXPECT_FALSE(file->Shared()->contains("text-style")) << "the last item took its collection along";

  // A new id re-files the item within its collection and in the lookup that covers all objects.
  a->SetID("A2");
  EXPECT_EQ(*file->SharedItem("layer-style", "A2"), a);
  EXPECT_EQ(*file->Object("A2"), a);

  // This item was never added, so changing its type must not make a collection in the document.
  auto loose = file->NewSharedItem();
  loose->SetType("colors");
  EXPECT_EQ(loose->Type(), "colors");
  EXPECT_TRUE(file->Shared()->contains("layer-style"));
  EXPECT_FALSE(file->Shared()->contains("colors"));
}

TEST(File, DependenciesMergeAndReachIndirectly) {
  auto file = NewFile();
  auto first = file->NewDependency();
  first->SetID("D").SetObjectType("shared-item").SetType("text-style").SetDependentIDs({"a", "b", "a"});
  // A repeated id is dropped and the first place is kept, both when a list is set and when a
  // single id is added.
  EXPECT_EQ(first->DependentIDs(), (Strings{"a", "b"}));
  first->AddDependentID("a");
  EXPECT_EQ(first->DependentIDs(), (Strings{"a", "b"}));
  auto second = file->NewDependency();
  // The second dependency has the same id but no type, so the path checked below can only come
  // from the first.
  second->SetID("D").AddDependentID("b").AddDependentID("c");
  file->AddDependency(first).AddDependency(second);
  auto deps = (*file->Manifest())->Dependencies();
  ASSERT_EQ(deps.size(), 1u);
  // Adding a second "D" merges the two: a, b and then b, c give a, b, c, with "b" kept once.
  EXPECT_EQ(deps["D"]->DependentIDs(), (Strings{"a", "b", "c"}));
  EXPECT_EQ(deps["D"]->Path(), "shared/text-styles/D");

  // L uses S, S uses T, T uses S again: the walk ends.
  auto page = PageWith(*file, "P", {"L"});
  file->AddPage(page);
  auto symbol = Item(*file, "S");
  auto style = file->NewSharedItem();
  style->SetID("T").SetType("text-style");
  // The object is what is depended on, and the id is what depends on it. The three calls make L
  // use S, S use T, and T use S.
  file->AddDependencyOn(*symbol, "L").AddDependencyOn(*style, "S").AddDependencyOn(*symbol, "T");
  auto layer = page->Items()[0];
  EXPECT_EQ(IDs(layer->Dependencies()), Strings{"S"});
  // From L the walk reaches S, then T, then S again, which is already listed and not followed
  // further. L itself is not part of the result.
  EXPECT_EQ(IDs(layer->DependenciesIncludingIndirect()), (Strings{"S", "T"}));
  EXPECT_EQ((*file->Manifest())->Dependencies()["S"]->ObjectType(), "layer");

  // Re-keying a dependency of the document.
  deps["D"]->SetID("D2");
  // The map is fetched again because `deps` was taken before the change. Its dependency objects
  // are the document's own, so SetID through it re-files the entry in the document.
  deps = (*file->Manifest())->Dependencies();
  EXPECT_TRUE(deps.contains("D2"));
  EXPECT_FALSE(deps.contains("D"));
}

TEST(Object, DataBytesAndTheSerializer) {
  auto file = JSONFile();
  auto page = PageWith(*file, "P", {});
  file->AddPage(page);
  page->SetData(json::Map{{"b", 1}, {"a", "<"}});
  EXPECT_TRUE(page->Dirty());
  // Keys come out sorted and "<" is escaped. The SHA-1 covers exactly these bytes, so any change
  // in the encoding changes the ids.
  EXPECT_EQ(*page->Bytes(), R"({"a":"\u003c","b":1})");
  // The hash is worked out by a separate tool. printf with %s keeps the backslash as it is and
  // adds no newline, while cut ends its output with one, hence the "\n" added on the other side
  // below.
  auto sha = testutil::MustRun("printf '%s' '{\"a\":\"\\u003c\",\"b\":1}' | sha1sum | cut -c1-40");
  EXPECT_EQ(*page->BytesSHA() + "\n", sha);

  // New bytes replace the data that was set before: the page now holds a list, and asking for a
  // map gives the matching error.
  page->SetBytes(R"([1,2])");
  EXPECT_EQ(page->DataAsSlice()->Size(), 2u);
  EXPECT_EQ(page->DataAsMap().error(), ErrDataNotMap);

  auto bare = NewFile();
  auto loose = PageWith(*bare, "Q", {});
  bare->AddPage(loose);
  // Storing bytes needs no serializer; only decoding them does.
  loose->SetBytes("{}");
  EXPECT_EQ(loose->Data().error(), ErrNoSerializer);
  loose->SetData(std::string("raw text"));
  EXPECT_EQ(*loose->Bytes(), "raw text") << "without a serializer a text is taken as it is";
}

TEST(Object, MetaDefaultsAndSetters) {
  auto file = NewFile();
  auto page = file->NewPage();
  auto meta = page->Meta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(*(*meta)->Bytes(),
            R"({"id":")" + page->ID() + R"(","meta":{},"name":"Untitled","type":"page","version":2})");
  // Asking for the record creates it with default values, and that alone is not a change.
  EXPECT_FALSE((*meta)->Dirty());
  page->SetName("Home").SetMetaExtra(json::Map{{"k", "v"}}).SetVersion(3);
  EXPECT_EQ(*(*page->Meta())->Bytes(),
            R"({"id":")" + page->ID() + R"(","meta":{"k":"v"},"name":"Home","type":"page","version":3})");
  EXPECT_TRUE((*page->Meta())->Dirty());
  // The application version comes from the document once the page is in it. The setter below has
  // no visible effect, so "140" stays and "1" does not show.
  file->SetAppFileVersion("140");
  file->AddPage(page);
  EXPECT_EQ((*page->Meta())->AppFileVersion(), "140") << "the document's, whatever the setter says";
  page->SetAppFileVersion("1");
  EXPECT_EQ((*page->Meta())->AppFileVersion(), "140");

  // A record brought in keeps its own id; the object's stays.
  auto other = file->NewPageItem();
  other->SetID("I");
  auto item = file->NewPageItem();
  // The two ids are separate: the record says "I", while the item keeps the id it was made with.
  item->SetMeta(*other->Meta());
  EXPECT_EQ((*item->Meta())->ID(), "I");
  EXPECT_NE(item->ID(), "I");
}

TEST(Resource, KeyedBySHAAndRekeyedOnNewBytes) {
  auto file = NewFile();
  auto unnamed = file->NewResource();
  // Without bytes there is no SHA-1 to use as the key. This resource also stays in the document as
  // the second entry counted below.
  unnamed->SetName("empty.png");
  file->AddResource(unnamed);
  EXPECT_EQ(*file->Resource("empty.png"), unnamed) << "no bytes: keyed by name";

  auto res = file->NewResource();
  // The bytes are set before the resource is added, so it is filed under their SHA-1 from the
  // start.
  res->SetName("a.png").SetType("image/png").SetBytes("one");
  file->AddResource(res);
  const std::string first = res->ID();
  EXPECT_EQ(first + "\n", testutil::MustRun("printf one | sha1sum | cut -c1-40"));
  EXPECT_EQ(*file->Resource(first), res);
  // The path is made from the name, while the key is the SHA-1, so new bytes change the key but
  // not the name.
  EXPECT_EQ(res->Path(), "resources/a.png");

  res->SetBytes("two");
  auto resources = *file->Resources();
  // Two are "empty.png" and this one under its new key; an entry left under the old SHA-1 would
  // make it three.
  EXPECT_EQ(resources.size(), 2u);
  EXPECT_EQ(resources[res->ID()], res);
  EXPECT_FALSE(resources.contains(first)) << "the stale entry under the former SHA is gone";
  EXPECT_TRUE((*file->Manifest())->Dirty());
}

TEST(File, UserPreferences) {
  ErrorLines log;
  testutil::TempDir dir;
  auto file = NewFile();
  file->SetID("F");
  EXPECT_TRUE(file->UserPrefs().Empty());
  file->SetUserPrefsDir(dir.path().string());
  // A missing file is the normal case: the set is empty and nothing is logged.
  EXPECT_TRUE(file->UserPrefs().Empty()) << "no file";
  EXPECT_TRUE(log.lines.empty());

  // The file is named after the document's id. Text after the first value does not stop the
  // preferences from being read.
  testutil::WriteFileOrDie(dir.path() / "F.json", R"({"zoom":2} trailing)");
  file->SetUserPrefsDir(dir.path().string());
  // A number without a fraction still comes back as a double.
  EXPECT_EQ(file->UserPref("zoom"), json::Value(2.0));
  EXPECT_FALSE(file->UserPref("none").has_value());

  testutil::WriteFileOrDie(dir.path() / "F.json", "[1]");
  // The held set is emptied first, because a set that is not empty stays and the file would not be
  // read.
  file->SetUserPrefs({}).SetUserPrefsDir(dir.path().string());
  EXPECT_TRUE(file->UserPrefs().Empty());
  // One line in all: "[1]" is valid JSON but not a map. Neither the missing file nor the trailing
  // text before it logged anything.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].rfind("[Varnel] error deserializing file prefs: ", 0), 0u) << log.lines[0];

  auto kept = NewFile();
  // The file still holds "[1]", so the size of 1 can only come from the preference added here.
  kept->SetID("F").AddUserPref("k", "v").SetUserPrefsDir(dir.path().string());
  EXPECT_EQ(kept->UserPrefs().Size(), 1u) << "a held set stays; the file is not read";
}

TEST(File, PathsOfTheLayout) {
  auto file = NewFile();
  EXPECT_EQ(file->PathToSharedObjectID("text-style", "A"), "shared/text-styles/A");
  // Not every type takes a plural: "file-data" is its own directory name.
  EXPECT_EQ(file->PathToSharedObjectID("file-data", "file-data"), "shared/file-data/file-data");
  // An empty id gives the directory itself, without a slash at the end.
  EXPECT_EQ(file->PathToDataObjectID(""), "data");
  EXPECT_EQ(file->PathToResourceID("r.png"), "resources/r.png");
}

// A SHA-1 of twenty bytes `n`.
gitengine::plumbing::Hash Hash(int n) {
  std::array<std::byte, gitengine::plumbing::Hash::kSize> raw;
  // Each `n` from 0 to 255 gives a different hash, so records that were mixed up would show.
  raw.fill(static_cast<std::byte>(n));
  return gitengine::plumbing::Hash::FromBytes(raw);
}

// The records of a page's written-out items give back each id, type, SHA-1
// and mark as given, whatever form the id takes: a UUID in one case is held
// packed, any other text as it is.
TEST(WrittenItems, GiveBackEachRecordAsItWasGiven) {
  // The first two ids are UUIDs in a single case, upper and lower. Most of the others each break
  // that form in one way, and the empty and short ids are not close to it.
  const std::vector<WrittenItem> given = {
      {"7A93AA0B-8EBE-4F0D-8A58-60E485661545", "group", Hash(1), false},
      {"87d416d4-3e3a-415a-ae62-cd80c3b2355f", "symbolInstance", Hash(2), true},
      {"87d416d4-3E3A-415a-ae62-cd80c3b2355f", "artboard", Hash(3), false},  // mixed case
      {"12345678-1234-1234-1234-123456789012", "", Hash(4), false},           // digits only
      {"7A93AA0B+8EBE-4F0D-8A58-60E485661545", "text", Hash(5), true},        // no dash where one goes
      {"7A93AA0B-8EBE-4F0D-8A58-60E48566154G", "text", Hash(6), false},       // not a digit
      {"7A93AA0B-8EBE-4F0D-8A58-60E4856615451", "shape", Hash(7), false},     // one too long
      {"", "layer", Hash(8), false},
      {"L1", "symbol", Hash(9), true},
  };
  const WrittenItems packed(given);
  ASSERT_EQ(packed.Size(), given.size());
  std::vector<WrittenItem> back;
  // Records are handed out in the order given and by value, so the callback may move them away.
  packed.ForEach([&back](WrittenItem record) { back.push_back(std::move(record)); });
  ASSERT_EQ(back.size(), given.size());
  for (size_t i = 0; i < given.size(); ++i) {
    SCOPED_TRACE(given[i].id);
    EXPECT_EQ(back[i].id, given[i].id);
    EXPECT_EQ(back[i].type, given[i].type);
    EXPECT_EQ(back[i].sha, given[i].sha);
    EXPECT_EQ(back[i].dirty, given[i].dirty);
  }
  EXPECT_EQ(WrittenItems(std::vector<WrittenItem>{}).Size(), 0u);
}

// A document given some of its pages as the records of pages written out
// (AddWrittenPage) encodes the same manifest before anything asks for its
// pages, and then lists and finds the same pages and items, as one given
// the pages made of those records: whatever the records' place among the
// other pages, and of two with one id.
TEST(WrittenPage, StandsForThePageMadeOfIt) {
  // Pages use odd numbers and their items the next even one (1 and 2, 3 and 4, 5 and 6), so hashes
  // differ between pages and between a page and its items. As `n` is odd in all cases, the pages
  // are unmarked and the items marked.
  const auto record = [](const std::string& id, int n, std::vector<std::string> items) {
    std::vector<WrittenItem> records;
    for (const std::string& item : items) records.push_back({item, "layer", Hash(n + 1), true});
    return WrittenPage({id, "page", Hash(n), n % 2 == 0}, records);
  };
  struct Added {
    WrittenPage page;
    bool as_record;
  };
  struct Case {
    const char* name;
    std::vector<Added> added;
  };
  // Each case sets where a record stands relative to a page added the usual way, since the two
  // take different routes into the document. The last one gives two records the same id but
  // different hashes and items.
  const Case kCases[] = {
      {"records only", {{record("P1", 1, {"L1", "L2"}), true}, {record("P2", 3, {}), true}}},
      {"a record after another page", {{record("P1", 1, {"L1"}), false}, {record("P2", 3, {"L2"}), true}}},
      {"another page between records",
       {{record("P1", 1, {"L1"}), true}, {record("P2", 3, {"L2"}), false}, {record("P3", 5, {"L3"}), true}}},
      {"one id twice", {{record("P1", 1, {"L1"}), true}, {record("P1", 3, {"L2"}), true}}},
  };
  // Each page by id, order, type, mark and SHA-1, then its items likewise,
  // each as the lookups find it too.
  const auto listing = [](fileapi::File& file) {
    Strings out;
    const auto line = [&out](fileapi::Object& object, int64_t order) {
      out.push_back(object.ID() + " " + std::to_string(order) + " " + object.Type() +
                    (object.Dirty() ? " dirty " : " ") + object.BytesSHA().value_or("?"));
    };
    const auto pages = file.Pages();
    EXPECT_TRUE(pages.has_value());
    for (const auto& page : pages.value_or(std::vector<std::shared_ptr<fileapi::Page>>{})) {
      line(*page, page->Order());
      auto found = file.Page(page->ID());
      // The SHA-1 is listed and not just the id, so where two pages share one id the text shows
      // which of them the lookup returned.
      out.push_back(found ? "found " + (*found)->BytesSHA().value_or("?") : "not found");
      for (const auto& item : page->Items()) {
        line(*item, item->Order());
        auto held = file.PageItem(item->ID());
        out.push_back(held ? "on " + (*held)->Page()->ID() : "not found");
      }
    }
    return out;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto records = NewFile();
    auto pages = NewFile();
    for (const Added& added : c.added) {
      // `records` gets each page the way the case says, while `pages` gets the same pages in the
      // same order, all made in full.
      if (added.as_record) {
        AddWrittenPage(*records, added.page);
      } else {
        records->AddPage(MakeWrittenOutPage(added.page));
      }
      pages->AddPage(MakeWrittenOutPage(added.page));
    }
    // The manifests must be compared first: the listing asks for the pages, and the records are to
    // be encoded before that happens.
    EXPECT_EQ(records->Manifest().value()->Bytes().value(), pages->Manifest().value()->Bytes().value());
    const Strings listed = listing(*pages);
    EXPECT_EQ(listing(*records), listed);
    // Guards against two empty listings counting as equal. Each page and each item gives two
    // lines, so even the smallest case, two pages and two items, has eight.
    EXPECT_GT(listed.size(), 3u);
  }
}

}  // namespace
}  // namespace files::varnel::varnelv2

// The version 3 model: documents built in memory, documents opened from a
// stored tree (lazy reading, re-keying, additions) and documents of the older
// model taken over.
#include "files/varnel/varnelv3/file.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "files/serializer/json.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/writer.h"
#include "files/varnel/varnelv3/model.h"
#include "files/varnel/varnelv3/writer.h"
#include "store/mock/tree.h"

namespace files::varnel::varnelv3 {
namespace {

namespace json = base::json;
using Strings = std::vector<std::string>;

Strings IDs(const auto& objects) {
  Strings ids;
  for (const auto& o : objects) ids.push_back(o->ID());
  return ids;
}

Strings Read(store::mock::Tree& tree) {
  Strings read;
  for (const auto& [path, bytes] : tree.Data()) {
    if (tree.ReadCount(path) > 0) read.push_back(path);
  }
  std::sort(read.begin(), read.end());
  return read;
}

// Everything written, by path.
std::map<std::string, std::string> Written(const std::shared_ptr<fileapi::File>& file) {
  auto sink = store::mock::MemTreeBuilder::New();
  base::Error err = NewWriter(file, sink).Write();
  EXPECT_FALSE(err) << err.Message();
  return {sink->MockTree()->Data().begin(), sink->MockTree()->Data().end()};
}

TEST(VarnelV3Model, BuiltInMemory) {
  auto file = NewFile();
  EXPECT_EQ(file->Version(), 3);
  EXPECT_EQ(file->Name(), "Untitled");
  EXPECT_EQ(file->ID().size(), 36u);
  EXPECT_EQ(file->Filename(), file->ID() + ".varnel");
  EXPECT_TRUE(base::Is(file->Page("nope").error(), fileapi::ErrObjectNotFound));
  EXPECT_EQ(file->Page("nope").error(), fileapi::ErrObjectNotFound) << "unwrapped";
  EXPECT_EQ(file->PathToSharedObjectID("symbol", "S"), "shared/symbol/S");
  EXPECT_EQ(file->PathToDataObjectID(""), "data");
  EXPECT_FALSE(std::dynamic_pointer_cast<File>(file)->Dirty());

  // Two pages with one id: both listed, the later one indexed and ordered.
  auto first = file->NewPage();
  auto second = file->NewPage();
  first->SetID("P");
  second->SetID("P");
  file->AddPage(first).AddPage(second);
  EXPECT_EQ((*file->Pages()).size(), 2u);
  EXPECT_EQ(*file->Page("P"), second);
  EXPECT_EQ(second->Order(), 1);
  // An item put on a page already in the document is on the page but not in
  // the index.
  auto late = file->NewPageItem();
  late->SetID("late");
  second->AddItem(late);
  EXPECT_EQ(IDs(second->Items()), Strings{"late"});
  EXPECT_EQ(late->GetFile(), file);
  EXPECT_TRUE(base::Is(file->PageItem("late").error(), fileapi::ErrObjectNotFound));

  // A shared item added twice is listed twice and indexed once; changing its
  // type moves it to the end of the new collection.
  auto symbol = file->NewSharedItem();
  symbol->SetID("S").SetType("symbol");
  auto other = file->NewSharedItem();
  other->SetID("T").SetType("color");
  file->AddSharedItem(symbol).AddSharedItem(symbol).AddSharedItem(other);
  EXPECT_EQ(IDs((*file->Shared())["symbol"]), (Strings{"S", "S"}));
  other->SetType("symbol");
  auto shared = *file->Shared();
  EXPECT_EQ(IDs(shared["symbol"]), (Strings{"S", "S", "T"}));
  EXPECT_FALSE(shared.contains("color"));
  EXPECT_EQ(*file->SharedItem("symbol", "T"), other);
  EXPECT_EQ(*file->Object("S"), symbol);

  // Equal bytes are one resource under their SHA-1, the one added last.
  auto a = file->NewResource();
  auto b = file->NewResource();
  a->SetBytes("same").SetName("a.png");
  b->SetBytes("same").SetName("b.png");
  file->AddResource(a).AddResource(b);
  auto resources = *file->Resources();
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources.begin()->first, internal::SHA1Hex("same"));
  EXPECT_EQ(resources.begin()->second->Name(), "b.png");
  EXPECT_EQ(resources.begin()->second->Path(), "resources/" + internal::SHA1Hex("same"));

  // Dependencies on one target merge, each dependent once, in first-added
  // order until written.
  file->AddDependencyOn(*symbol, "L2").AddDependencyOn(*symbol, "L1").AddDependencyOn(*symbol, "L2");
  auto deps = *file->Manifest();
  ASSERT_EQ(deps->Dependencies().size(), 1u);
  auto dep = deps->Dependencies()["S"];
  EXPECT_EQ(dep->DependentIDs(), (Strings{"L2", "L1"}));
  EXPECT_EQ(dep->Path(), "shared/symbol/S");
  EXPECT_TRUE(deps->Dirty());
}

constexpr std::string_view kStoredManifest =
    R"({"dependencies":{"k1":{"dependentIds":["B","A"],"id":"S1","objectType":"page","rel":"shared",)"
    R"("type":"symbol","extra":1},"R":{"ID":"R","rel":"resource"},"D":{"id":"D","rel":"data","objectType":"layer"}},)"
    R"("pages":[{"id":"P","layers":[{"id":"A"},{"id":"B"},{"id":"../x"}]},{"id":"Q","layers":null}],)"
    R"("resources":{"wrongkey":{"id":"RID","name":"pic.png","type":"image/png"}},)"
    R"("shared":{"symbol":[{"id":"S1"}],"empty":[]},"unknown":true})";

// A stored version 3 document in memory; the layer "../x" has no entries.
std::shared_ptr<store::mock::Tree> StoredTree() {
  auto tree = store::mock::Tree::New();
  tree->AddEntry("info", R"({"version":3,"id":"F","name":"Doc","type":"xd","appFileVersion":"7","extraKey":"x"})");
  tree->AddEntry("manifest", kStoredManifest);
  for (std::string_view path : {"data/P", "data/Q", "data/A", "data/B", "shared/symbol/S1"}) {
    const std::string id(path.substr(path.rfind('/') + 1));
    tree->AddEntry(std::string(path) + "/data", "bytes of " + id);
    tree->AddEntry(std::string(path) + "/meta", R"({"id":")" + id +
                                                    R"(","meta":{"keep":true,"n":12},"name":"Stored","zzz":1,)"
                                                    R"("type":"t","version":3})");
  }
  tree->AddEntry("resources/RID", "RES");
  return tree;
}

TEST(VarnelV3FromTree, ReadsOnDemandAndWritesBackWhatIsStored) {
  auto tree = StoredTree();
  auto opened = FromTree(tree);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto file = *opened;
  EXPECT_EQ(Read(*tree), Strings{"info"});
  EXPECT_FALSE(std::dynamic_pointer_cast<File>(file)->Dirty());
  EXPECT_EQ(file->Info()->AppFileVersion(), "7");

  auto pages = *file->Pages();
  EXPECT_EQ(IDs(pages), (Strings{"P", "Q"}));
  EXPECT_EQ(IDs(pages[0]->Items()), (Strings{"A", "B", "../x"}));
  EXPECT_EQ(Read(*tree), (Strings{"info", "manifest"}));
  EXPECT_EQ(*(*file->PageItem("B"))->Bytes(), "bytes of B");
  EXPECT_EQ(Read(*tree), (Strings{"data/B/data", "info", "manifest"}));

  // A stored id that is not one path segment is refused on first use.
  auto crafted = *file->PageItem("../x");
  EXPECT_TRUE(base::Is(crafted->Bytes().error(), ErrUnsafePathSegment));
  EXPECT_TRUE(base::Is(crafted->Meta().error(), ErrUnsafePathSegment));

  // The place kind names the object type; resources and dependencies are
  // filed under the id in their record.
  auto manifest = *file->Manifest();
  auto deps = manifest->Dependencies();
  EXPECT_EQ(deps["S1"]->ObjectType(), "shared-item");
  EXPECT_EQ(deps["S1"]->Path(), "shared/symbol/S1");
  EXPECT_EQ(deps["R"]->Path(), "resources/R");
  EXPECT_EQ(deps["D"]->ObjectType(), "layer");
  EXPECT_EQ(IDs((*file->PageItem("A"))->Dependencies()), Strings{"S1"});
  EXPECT_EQ(*(*file->Resource("RID"))->Bytes(), "RES");

  // A setter on an object whose meta was never read keeps the stored extras.
  (*file->PageItem("A"))->SetName("Renamed");
  auto page_b = std::dynamic_pointer_cast<PageItem>(*file->PageItem("B"));
  page_b->SetAppFileVersion("ignored");  // the info's "appFileVersion" wins

  // Drop the crafted layer so that the rest can be written.
  auto p = std::dynamic_pointer_cast<Page>(pages[0]);
  p->SetItems({p->Items()[0], p->Items()[1]});
  auto written = Written(file);
  EXPECT_EQ(written["info"], R"({"appFileVersion":"7","id":"F","name":"Doc","type":"xd","version":3})");
  EXPECT_EQ(written["data/A/meta"],
            R"({"appFileVersion":"7","id":"A","meta":{"keep":true,"n":12},"name":"Renamed","type":"t","version":3})");
  EXPECT_EQ(written["data/B/meta"],
            R"({"appFileVersion":"7","id":"B","meta":{"keep":true,"n":12},"name":"Stored","type":"t","version":3})");
  EXPECT_EQ(written["manifest"],
            R"({"dependencies":{"D":{"dependentIds":null,"id":"D","objectType":"layer"},)"
            R"("R":{"dependentIds":null,"id":"R","objectType":"resource"},)"
            R"("S1":{"dependentIds":["A","B"],"id":"S1","objectType":"shared-item","type":"symbol"}},)"
            R"("pages":[{"id":"P","layers":[{"id":"A"},{"id":"B"}]},{"id":"Q","layers":[]}],)"
            R"("resources":{"RID":{"id":"RID","name":"pic.png","type":"image/png"}},)"
            R"("shared":{"empty":[],"symbol":[{"id":"S1"}]}})");
  EXPECT_EQ(written["resources/RID"], "RES");
  EXPECT_EQ(written["shared/symbol/S1/data"], "bytes of S1");
}

TEST(VarnelV3FromTree, AdditionsKeepWhatIsStored) {
  auto tree = StoredTree();
  auto file = *FromTree(tree);
  auto page = file->NewPage();
  page->SetID("New").SetBytes("new");
  auto item = file->NewSharedItem();
  item->SetID("S2").SetType("symbol").SetBytes("s2");
  file->AddPage(page).AddSharedItem(item).AddDependencyOn(*item, "A");
  EXPECT_EQ(IDs(*file->Pages()), (Strings{"P", "Q", "New"}));
  EXPECT_EQ(*file->Page("P"), (*file->Pages())[0]);
  EXPECT_EQ(IDs((*file->Shared())["symbol"]), (Strings{"S1", "S2"}));
  EXPECT_EQ((*file->Manifest())->Dependencies().size(), 4u);
  EXPECT_EQ(page->Order(), 2);

  // When the stored manifest cannot be read, the additions wait for it: the
  // write fails rather than store a manifest without the stored contents.
  auto broken = StoredTree();
  broken->Data()["manifest"] = "{";
  auto doc = *FromTree(broken);
  auto lone = doc->NewPage();
  lone->SetID("Lone").SetBytes("x");
  doc->AddPage(lone);
  base::Error err = NewWriter(doc, store::mock::MemTreeBuilder::New()).Write();
  EXPECT_EQ(err.Message().rfind("error building manifest: failed to read file manifest: ", 0), 0u) << err.Message();
  broken->Data()["manifest"] = kStoredManifest;
  EXPECT_EQ(IDs(*doc->Pages()), (Strings{"P", "Q", "Lone"}));
}

TEST(VarnelV3FromTree, FailuresStickToTheObject) {
  auto tree = StoredTree();
  tree->Data().erase("data/A/meta");
  auto file = *FromTree(tree);
  auto a = *file->PageItem("A");
  auto meta = a->Meta();
  ASSERT_FALSE(meta.has_value());
  EXPECT_EQ(meta.error().Message().rfind("failed to read object meta A - layer: ", 0), 0u) << meta.error().Message();
  const int data_reads = tree->ReadCount("data/A/data");
  auto bytes = a->Bytes();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message().rfind("failed to read object data A - layer: ", 0), 0u);
  EXPECT_EQ(tree->ReadCount("data/A/data"), data_reads) << "a failed meta read stops later data reads";

  auto broken_info = store::mock::Tree::New();
  broken_info->AddEntry("info", "[1]");
  auto opened = FromTree(broken_info);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().Message().rfind("failed to read file info: ", 0), 0u);
}

TEST(VarnelV3Model, TakesOverAVersion2Document) {
  // A version 2 document as the Sketch reader leaves one, stored and read back.
  auto v2doc = varnelv2::NewFile();
  v2doc->SetSerializer(std::make_shared<serializer::JSONSerializer>()).SetType("sketch");
  auto page = v2doc->NewPage();
  page->SetID("P1").SetName("Page 1").SetData(json::Map{{"name", "Page 1"}});
  auto layer = v2doc->NewPageItem();
  layer->SetID("L1").SetName("Layer").SetMetaExtra(json::Map{{"k", 1}}).SetData(json::Map{{"x", 1}});
  page->AddItem(layer);
  v2doc->AddPage(page);
  auto gradient = v2doc->NewSharedItem();
  gradient->SetID("G1").SetType("gradient").SetBytes(R"({"stops":[]})");
  v2doc->AddSharedItem(gradient).AddDependencyOn(*gradient, "L1");
  auto image = v2doc->NewResource();
  image->SetName("pic.png").SetBytes("PNG");
  v2doc->AddResource(image);
  auto sink = store::mock::MemTreeBuilder::New();
  ASSERT_FALSE(varnelv2::NewWriter(v2doc, sink).Write());
  auto stored = *varnelv2::FromTree(sink->MockTree());
  auto stored_pages = stored->Pages();
  ASSERT_TRUE(stored_pages.has_value()) << stored_pages.error().Message();

  auto file = NewFile();
  for (const auto& p : *stored_pages) file->AddPage(p);
  // Kept in locals: a range over *result would outlive the result.
  const fileapi::SharedItems shared = *stored->Shared();
  for (const auto& [type, items] : shared) {
    for (const auto& item : items) file->AddSharedItem(item);
  }
  const fileapi::Resources resources = *stored->Resources();
  for (const auto& [id, resource] : resources) file->AddResource(resource);
  const fileapi::Dependencies dependencies = (*stored->Manifest())->Dependencies();
  for (const auto& [id, dependency] : dependencies) file->AddDependency(dependency);

  auto written = Written(file);
  const std::string png = internal::SHA1Hex("PNG");
  EXPECT_EQ(written["data/P1/data"], R"({"name":"Page 1"})");
  EXPECT_EQ(written["data/L1/data"], R"({"x":1})");
  EXPECT_EQ(written["data/L1/meta"], R"({"id":"L1","meta":{"k":1},"name":"Layer","type":"layer","version":2})");
  EXPECT_EQ(written["shared/gradient/G1/data"], R"({"stops":[]})");
  EXPECT_EQ(written["resources/" + png], "PNG");
  const std::string& manifest = written["manifest"];
  for (const std::string& part :
       {std::string(R"("G1":{"dependentIds":["L1"],"id":"G1","objectType":"shared-item","type":"gradient"})"),
        std::string(R"("pages":[{"id":"P1","layers":[{"id":"L1"}]}])"),
        R"(")" + png + R"(":{"id":")" + png + R"(","name":"pic.png","type":""})",
        std::string(R"("gradient":[{"id":"G1"}])")}) {
    EXPECT_NE(manifest.find(part), std::string::npos) << part << " in " << manifest;
  }
  // A converted object has no place kind of its own: it answers by its type.
  EXPECT_EQ(std::dynamic_pointer_cast<PageItem>(*file->PageItem("L1"))->Rel(), "data");
}

}  // namespace
}  // namespace files::varnel::varnelv3

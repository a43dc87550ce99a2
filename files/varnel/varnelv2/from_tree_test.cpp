// Documents opened from stored trees: lazy reading, the version rules of the
// manifest, re-keying and the read-write round trip.
#include <gtest/gtest.h>

#include "files/serializer/json.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/writer.h"
#include "store/fs/tree.h"
#include "store/g2g/g2g.h"
#include "store/mock/tree.h"
#include "testutil/testutil.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;
using Strings = std::vector<std::string>;

// Members stand in the order the encoder writes them, because the round-trip test compares the
// rebuilt manifest with this text byte for byte. The references are chosen to cross: S belongs to
// library Lib and has B as its dependent, T has A, and page Q is empty.
constexpr std::string_view kManifest =
    R"({"colorSpace":2,"libraries":[{"id":"Lib","layer-styles":[],"symbols":[{"id":"S"}],"text-styles":[{"id":"T"}]}],)"
    R"("pages":[{"id":"P","layers":[{"id":"A"},{"id":"B"}]},{"id":"Q","layers":[]}],)"
    R"("shared":{"colors":[{"id":"C"}],"gradients":[],"images":[],"layer-styles":[],)"
    R"("text-styles":[{"id":"T","instances":["A"]}]},"symbols":[{"id":"S","instances":["B"]}]})";

// A stored version-2 document in memory; every object has data and meta.
std::shared_ptr<store::mock::Tree> StoredTree() {
  // Opening needs only "info"; the page, library and shared lists come from the manifest, and the
  // entries below supply each object's data and meta.
  auto tree = store::mock::Tree::New();
  tree->AddEntry("info", R"({"name":"Doc","id":"F","type":"sketch","version":2})");
  tree->AddEntry("manifest", kManifest);
  const std::pair<std::string_view, std::string_view> kObjects[] = {{"data/P", "page"},
                                                                    {"data/Q", "page"},
                                                                    {"data/A", "layer"},
                                                                    {"data/B", "layer"},
                                                                    {"data/S", "symbol"},
                                                                    {"shared/colors/C", "colors"},
                                                                    {"shared/text-styles/T", "text-style"}};
  // The id is whatever follows the last slash, so "shared/text-styles/T" gives T and "data/P"
  // gives P.
  for (const auto& [path, type] : kObjects) {
    const std::string id(path.substr(path.rfind('/') + 1));
    tree->AddEntry(std::string(path) + "/data", R"({"id":")" + id + R"("})");
    // The "keep" member under "meta" is there to be preserved: the setter test looks for it after
    // a rename, so it must stay in each stored record.
    tree->AddEntry(std::string(path) + "/meta", R"({"id":")" + id + R"(","meta":{"keep":true},"name":"Stored )" + id +
                                                    R"(","type":")" + std::string(type) + R"(","version":2})");
  }
  tree->AddEntry("resources/pic.png", "PNG");
  return tree;
}

// Counts are cumulative over the life of the tree, so a later call returns the earlier paths as
// well. Sorting makes the comparison independent of the order in which the tree lists its entries.
Strings Read(store::mock::Tree& tree) {
  Strings read;
  for (const auto& [path, bytes] : tree.Data()) {
    if (tree.ReadCount(path) > 0) read.push_back(path);
  }
  std::sort(read.begin(), read.end());
  return read;
}

// The order of the objects is kept, so a comparison with this result checks list order as well as
// membership.
Strings IDs(const auto& objects) {
  Strings ids;
  for (const auto& o : objects) ids.push_back(o->ID());
  return ids;
}

// Each step asks the document for a little more and then checks which entries have been read. The
// steps depend on their order: an accessor moved further up would add its reads to the lists
// expected after it.
TEST(FromTree, ReadsOnlyWhatIsAskedFor) {
  auto tree = StoredTree();
  auto opened = FromTree(tree);
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto file = *opened;
  // Opening decodes "info" alone; the manifest waits for the first call that needs a listing.
  EXPECT_EQ(Read(*tree), Strings{"info"});
  EXPECT_EQ(file->Name(), "Doc");
  EXPECT_EQ(file->Type(), "sketch");

  auto pages = file->Pages();
  ASSERT_TRUE(pages.has_value()) << pages.error().Message();
  // Libraries follow the plain pages in the same list, so Lib comes third although the manifest
  // names its libraries first.
  EXPECT_EQ(IDs(*pages), (Strings{"P", "Q", "Lib"}));
  EXPECT_EQ(IDs((*pages)[0]->Items()), (Strings{"A", "B"}));
  // A library's items are the symbols of its manifest reference.
  EXPECT_EQ(IDs((*pages)[2]->Items()), Strings{"S"});
  EXPECT_EQ(Read(*tree), (Strings{"info", "manifest"})) << "listings only, no object entries";

  auto item = *file->PageItem("B");
  // Data and meta are read separately: asking for the bytes of B leaves "data/B/meta" unread until
  // Meta() is called.
  EXPECT_EQ(*item->Bytes(), R"({"id":"B"})");
  EXPECT_EQ(Read(*tree), (Strings{"data/B/data", "info", "manifest"}));
  EXPECT_EQ((*item->Meta())->Name(), "Stored B");
  // The manifest stores the relation from the other side: S lists B among its instances, which
  // makes S a dependency of B. Nothing of S itself has to be read for that.
  EXPECT_EQ(IDs(item->Dependencies()), Strings{"S"});
  auto shared = *file->Shared();
  EXPECT_EQ(IDs(shared["colors"]), Strings{"C"});
  // Collections are looked up by type, "text-style", while the manifest key and the tree folder
  // are both "text-styles".
  EXPECT_EQ(IDs(shared["text-style"]), Strings{"T"});
  // No entry in the tree holds this item. Its value comes from the manifest's colorSpace, 2 here.
  EXPECT_EQ(IDs(shared["file-data"]), Strings{"file-data"});
  EXPECT_EQ(*(*file->SharedItem("file-data", "file-data"))->DataAsMap(), (json::Map{{"colorSpace", 2}}));

  // The key is the name without its extension. Finding the resource does not read it, as the list
  // of reads just below shows; the bytes are fetched once they are asked for.
  auto resource = *file->Resource("pic");
  EXPECT_EQ(resource->Name(), "pic.png");
  EXPECT_EQ(Read(*tree), (Strings{"data/B/data", "data/B/meta", "info", "manifest"}));
  EXPECT_EQ(*resource->Bytes(), "PNG");
  EXPECT_EQ(tree->ReadCount("resources/pic.png"), 1);
  EXPECT_EQ(*item->Bytes(), R"({"id":"B"})");
  EXPECT_EQ(tree->ReadCount("data/B/data"), 1) << "kept once read";
}

// A setter must change its own member of the stored meta and carry over the rest, including
// members the document model has no setter for here.
TEST(FromTree, SettersKeepTheStoredMetaRecord) {
  auto file = *FromTree(StoredTree());
  file->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  auto page = *file->Page("P");
  page->SetName("Renamed");
  auto meta = *page->Meta();
  EXPECT_EQ(*meta->Bytes(), R"({"id":"P","meta":{"keep":true},"name":"Renamed","type":"page","version":2})");

  // Re-keying objects of a stored document.
  (*file->PageItem("A"))->SetID("A2");
  // SetID on the item also moves it in the document's lookup, so the new id finds it and the old
  // one no longer does.
  EXPECT_TRUE(file->PageItem("A2").has_value());
  EXPECT_FALSE(file->PageItem("A").has_value());
  // Only "id" changes in the record; the stored name stays "Stored A".
  EXPECT_EQ(*(*file->PageItem("A2"))->Meta().value()->Bytes(),
            R"({"id":"A2","meta":{"keep":true},"name":"Stored A","type":"layer","version":2})");
  (*file->SharedItem("text-style", "T"))->SetType("layer-style");
  EXPECT_TRUE(file->SharedItem("layer-style", "T").has_value());
  // T was the only item of its collection, and an emptied collection disappears from the map
  // instead of staying as an empty list.
  EXPECT_FALSE(file->Shared()->contains("text-style"));
}

TEST(FromTree, ManifestVersionRules) {
  testutil::TempDir dir;
  // Each case gets a folder of its own under the temporary directory, so no entry of one case can
  // be found by another.
  auto folder = [&](std::string_view name, std::string_view info,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> entries) {
    const auto root = dir / std::string(name);
    testutil::WriteFileOrDie(root / "info", info);
    for (const auto& [path, bytes] : entries) testutil::WriteFileOrDie(root / std::string(path), bytes);
    return std::make_shared<store::fs::Tree>(root.string());
  };

  // A version-1 document without a manifest: its colours and shared folders.
  auto v1 = FromTree(folder("v1", R"({"id":"F1","version":1})",
                            {{"shared/colors/colors/data", "[]"},
                             {"shared/colors/colors/meta", "{}"},
                             {"shared/gradients/G/data", "{}"},
                             {"data/P/data", "{}"}}));
  ASSERT_TRUE(v1.has_value());
  auto shared = (*v1)->Shared();
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  // The item takes its id from the folder below the collection's, so "shared/colors/colors" holds
  // one item with the id "colors".
  EXPECT_EQ(IDs((*shared)["colors"]), Strings{"colors"});
  EXPECT_EQ(IDs((*shared)["gradient"]), Strings{"G"});
  // "data/P/data" exists, but without a manifest nothing lists it as a page. The result is an
  // empty list and not an error.
  EXPECT_TRUE((*v1)->Pages()->empty());

  // The same with a manifest that cannot be decoded: an error, so that no
  // write replaces the stored one with an empty manifest.
  auto broken = FromTree(folder("v1broken", R"({"id":"F2"})", {{"manifest", "{not json"}}));
  // Opening succeeds since it does not decode the manifest; the failure appears at the first
  // listing.
  ASSERT_TRUE(broken.has_value());
  auto pages = (*broken)->Pages();
  ASSERT_FALSE(pages.has_value());
  // A search limited to position 0 tests for a prefix, which leaves the wording of the underlying
  // cause open.
  EXPECT_EQ(pages.error().Message().rfind("failed to read file manifest: ", 0), 0u) << pages.error().Message();
  // An error converts to true when it holds a failure, so the write is expected to fail here.
  EXPECT_TRUE(NewWriter(*broken, std::make_shared<store::fs::TreeWriter>((dir / "out").string())).Write());

  // Version 2 without a manifest fails on every use, trying again each time.
  auto v2 = FromTree(folder("v2", R"({"id":"F3","version":2})", {}));
  ASSERT_TRUE(v2.has_value());
  // Lookup by id reports the failure too, so a missing manifest is not mistaken for a missing
  // page.
  EXPECT_EQ((*v2)->Page("P").error().Message().rfind("failed to read file manifest", 0), 0u);
  EXPECT_FALSE((*v2)->Manifest().has_value());
  // An addition before the first lookup does not hide the failure.
  auto added = *FromTree(folder("v2added", R"({"id":"F5","version":2})", {{"manifest", "[]"}}));
  // The manifest is an array where a record is needed, so it cannot be decoded. The page is added
  // before anything has tried to load it, and both the listing and the write must still fail.
  added->AddPage(added->NewPage());
  EXPECT_FALSE(added->Pages().has_value());
  EXPECT_TRUE(NewWriter(added, std::make_shared<store::fs::TreeWriter>((dir / "out").string())).Write());

  // No info at all.
  auto none = FromTree(std::make_shared<store::fs::Tree>((dir / "nothing").string()));
  // Unlike the manifest, "info" is needed at once, so its absence fails FromTree itself.
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind("failed to read file info: ", 0), 0u) << none.error().Message();

  // A missing object entry is a failure that sticks, for the meta too.
  auto gone = FromTree(folder("gone", R"({"id":"F4","version":2})",
                              {{"manifest", R"({"pages":[{"id":"P","layers":[]}]})"}, {"data/P/meta", "{}"}}));
  // The manifest lists P, so the lookup succeeds although its data entry is absent. The meta entry
  // does exist, yet Meta() fails as well once the data read has failed.
  auto page = *(*gone)->Page("P");
  auto bytes = page->Bytes();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().Message().rfind("failed to read object data P - page: ", 0), 0u) << bytes.error().Message();
  EXPECT_EQ(page->Meta().error().Message().rfind("failed to read object meta P - page: ", 0), 0u);
}

TEST(FromTree, UnsafeIDsAreRefusedNotResolved) {
  auto tree = store::mock::Tree::New();
  tree->AddEntry("info", R"({"id":"F","version":2})");
  tree->AddEntry("manifest", R"({"pages":[{"id":"..","layers":[]}]})");
  tree->AddEntry("data/../data", "never read");  // listed under "data" as ".."
  auto file = *FromTree(tree);
  // The lookup accepts the id because the manifest lists it; the check comes when the id is about
  // to become part of a path.
  auto page = *file->Page("..");
  auto bytes = page->Bytes();
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(base::Is(bytes.error(), ErrUnsafePathSegment)) << bytes.error().Message();
  // Resolving "data/../data" would give "data", so a count of zero there shows that the path was
  // refused before any read.
  EXPECT_EQ(tree->ReadCount("data"), 0);
}

TEST(FromTree, ReadThenWriteGivesTheSameTree) {
  testutil::TempRepo repo(true);
  auto opened = store::g2g::OpenRepository(base::Context::Background(), repo.path().string());
  ASSERT_TRUE(opened.has_value());
  auto repository = *opened;

  // A stored document written by git itself from the mock tree's entries.
  auto builder = repository->NewTreeBuilder();
  auto source = StoredTree();
  // WriteBlob returns an error, and false means there was none. The loop stops at the first
  // failure.
  for (const auto& [path, bytes] : source->Data()) ASSERT_FALSE(builder->WriteBlob(path, bytes));
  auto first = *FromTree(*builder->Tree());
  auto again = repository->NewTreeBuilder();
  ASSERT_FALSE(NewWriter(first, again).Write());
  const std::string written = *again->Write();

  // Written by the writer once, then read and written again: the same tree.
  auto reread = *FromTree(*repository->GetTree(written));
  // This is the document that gets changed further down, where a page's data is set from a map
  // instead of from stored bytes.
  reread->SetSerializer(std::make_shared<serializer::JSONSerializer>());
  auto third = repository->NewTreeBuilder();
  ASSERT_FALSE(NewWriter(reread, third).Write());
  // Git names a tree by its content, so equal ids mean that every path and every byte agree.
  EXPECT_EQ(*third->Write(), written);
  EXPECT_EQ(repo.Git("git cat-file -p " + written + ":manifest"), kManifest) << "the stored record, rebuilt";
  EXPECT_EQ(repo.Git("git cat-file -p " + written + ":resources/pic.png"), "PNG");

  // A change: only that object's entries and the manifest differ.
  (*reread->Page("Q"))->SetData(json::Map{{"id", "Q"}, {"new", true}});
  auto fourth = repository->NewTreeBuilder();
  ASSERT_FALSE(NewWriter(reread, fourth).Write());
  // Only the data entry of Q is listed. The manifest records ids and not object data, so its bytes
  // are the same as before, and so are those of Q's meta.
  EXPECT_EQ(repo.Git("git diff-tree -r --name-only " + written + " " + *fourth->Write()), "data/Q/data\n");
  repo.Git("git fsck --strict --no-dangling 2>&1");
}

}  // namespace
}  // namespace files::varnel::varnelv2

/*
 * Checks ReadStoredContents against three kinds of tree: a mock that counts reads, trees built
 * through the g2g repository, and one git commit opened through both backends. The manifests mix
 * listed, repeated and absent ids with folders the record does not mention, so each expected list
 * shows which side decides membership and which decides order. The failing cases cover missing and
 * undecodable manifests on both sides of version 2.
 */
#include "files/varnel/varnelv2/stored_manifest.h"

#include <gtest/gtest.h>

#include "store/g2g/g2g.h"
#include "store/tolven/tolven.h"
#include "store/mock/tree.h"
#include "testutil/testutil.h"

namespace files::varnel::varnelv2 {
namespace {

using Strings = std::vector<std::string>;

// Builds a mock tree with an "info" entry and, for each object path, "data" and "meta" entries
// below it. An empty manifest string leaves the entry out altogether.
std::shared_ptr<store::mock::Tree> TreeWith(std::string_view manifest, std::initializer_list<std::string_view> objects) {
  auto tree = store::mock::Tree::New();
  tree->AddEntry("info", "{}");
  if (!manifest.empty()) tree->AddEntry("manifest", manifest);
  for (std::string_view path : objects) {
    tree->AddEntry(std::string(path) + "/data", "{}");
    tree->AddEntry(std::string(path) + "/meta", "{}");
  }
  return tree;
}

// One document covers most rules at once: "missing", "gone" and "none" have no folder, "Lib" is
// listed twice, "A" repeats within a page, and "T2" exists without being listed.
TEST(StoredContents, PagesLibrariesAndSharedFromRecordAndListings) {
  auto tree = TreeWith(
      R"({"colorSpace":3,"libraries":[{"id":"Lib","symbols":[{"id":"S"},{"id":"gone"}],"text-styles":[{"id":"T9"}],)"
      R"("swatches":[{"id":"W"}]},{"id":"Lib","symbols":[{"id":"S"},{"id":"S2"}]}],)"
      R"("pages":[{"id":"missing","layers":[]},{"id":"P1","layers":[{"id":"A"},{"id":"A"},{"id":"S"},{"id":"none"}]},)"
      R"({"id":"P2","layers":[{"id":"A"}]}],)"
      R"("shared":{"colors":[{"id":"C1"},{"id":"../info"},{"id":"nocolor"}],)"
      R"("text-styles":[{"id":"T1","instances":["A"]},{"id":"unlisted","instances":[]}]},)"
      R"("symbols":[{"id":"S","instances":["A"]}]})",
      {"data/P1", "data/P2", "data/A", "data/S", "data/S2", "shared/colors/C1", "shared/text-styles/T1",
       "shared/text-styles/T2"});
  tree->AddEntry("resources/a.b.png", "png");
  auto read = ReadStoredContents(*tree, "F", 2);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  const StoredContents& c = *read;
  EXPECT_TRUE(c.Problems.empty());
  EXPECT_EQ(c.Record.ColorSpace, 3);

  ASSERT_EQ(c.Pages.size(), 2u);
  EXPECT_EQ(c.Pages[0].ID, "P1");
  EXPECT_EQ(c.Pages[0].Position, 1u);  // the missing first page leaves a gap
  EXPECT_EQ(c.Pages[0].Items, Strings{"A"});  // repeats once, library symbol and missing entry left out
  EXPECT_EQ(c.Pages[1].Items, Strings{"A"});
  ASSERT_EQ(c.Libraries.size(), 1u);
  // Both listings of "Lib" point at the single entry, at index 0.
  EXPECT_EQ(c.LibraryOrder, (std::vector<size_t>{0, 0}));
  // "gone" has no data folder. The second listing repeats S, which is skipped, and adds S2.
  EXPECT_EQ(c.Libraries[0].Symbols, (Strings{"S", "S2"}));
  // T9 is in no folder, but it is kept because the document has text styles at all.
  EXPECT_EQ(c.Libraries[0].Shared.at("text-style"), Strings{"T9"});
  EXPECT_FALSE(c.Libraries[0].Shared.contains("swatch"));  // the document has no swatches

  ASSERT_EQ(c.Shared.size(), 2u);
  // "nocolor" is well formed but has no entry under "shared/colors", so it is left out as well.
  EXPECT_EQ(c.Shared[0], (std::pair<std::string, Strings>{"colors", {"C1"}}));  // "../info" never resolved
  // T1 takes its listed place and T2 follows from the folder. The record's "unlisted" has no
  // folder and disappears.
  EXPECT_EQ(c.Shared[1], (std::pair<std::string, Strings>{"text-style", {"T1", "T2"}}));
  ASSERT_EQ(c.Dependencies.size(), 3u);
  EXPECT_EQ(c.Dependencies[0].ID, "T1");
  EXPECT_EQ(c.Dependencies[0].Dependents, Strings{"A"});
  // T2 is absent from the record, so its dependents are null, not empty.
  EXPECT_FALSE(c.Dependencies[1].Dependents.has_value());
  // The symbol S comes last because symbols are added after the shared collections.
  EXPECT_EQ(c.Dependencies[2].ObjectType, "layer");
  EXPECT_EQ(c.ResourceNames, Strings{"a.b.png"});

  // Only the manifest was read; objects and info stay for their first use.
  for (const auto& [path, bytes] : tree->Data()) {
    SCOPED_TRACE(path);
    EXPECT_EQ(tree->ReadCount(path), path == "manifest" ? 1 : 0);
  }
}

// The record lists a collection in the document's order; what it does not
// list follows in the folder's order.
TEST(StoredContents, SharedItemsInTheOrderTheRecordLists) {
  // The listed places are W3 0, W1 1, gone 2 and W2 3; the second W3 takes none. W0 and W9 are in
  // the folder alone and go to the end.
  auto tree = TreeWith(
      R"({"colorSpace":0,"libraries":[],"pages":[],"symbols":[],)"
      R"("shared":{"colors":[],"swatches":[{"id":"W3"},{"id":"W1"},{"id":"gone"},{"id":"W3"},{"id":"W2"}]}})",
      {"shared/swatches/W1", "shared/swatches/W2", "shared/swatches/W3", "shared/swatches/W0", "shared/swatches/W9"});
  auto read = ReadStoredContents(*tree, "F", 2);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  // The "colors" entry is there even with no colours, which puts the swatches at index 1.
  ASSERT_EQ(read->Shared.size(), 2u);
  EXPECT_EQ(read->Shared[1], (std::pair<std::string, Strings>{"swatch", {"W3", "W1", "W2", "W0", "W9"}}));
}

TEST(StoredContents, VersionOneFallbackAndUnreadableManifests) {
  testutil::TempRepo repo(true);
  auto opened = store::g2g::OpenRepository(base::Context::Background(), repo.path().string());
  ASSERT_TRUE(opened.has_value());
  // The flag is separate from the text, so a case can tell a missing manifest from one with bad
  // content. The colour named "colors" and the gradient G are there in every tree.
  auto gitTree = [&](bool withManifest, std::string_view manifest) {
    auto builder = (*opened)->NewTreeBuilder();
    // WriteBlob returns an error that tests true on failure, so false means the write worked.
    EXPECT_FALSE(builder->WriteBlob("info", "{}"));
    EXPECT_FALSE(builder->WriteBlob("shared/colors/colors/data", "{}"));
    EXPECT_FALSE(builder->WriteBlob("shared/gradients/G/data", "{}"));
    if (withManifest) {
      EXPECT_FALSE(builder->WriteBlob("manifest", manifest));
    }
    auto tree = builder->Tree();
    EXPECT_TRUE(tree.has_value());
    return *tree;
  };

  // Without a manifest, the colour id "colors" comes from the fallback and is kept because its
  // folder exists. G is in no record and is picked up from the folder listing alone.
  auto v1 = ReadStoredContents(*gitTree(false, ""), "F", 1);
  ASSERT_TRUE(v1.has_value()) << v1.error().Message();
  ASSERT_EQ(v1->Shared.size(), 2u);
  EXPECT_EQ(v1->Shared[0].second, Strings{"colors"});
  EXPECT_EQ(v1->Shared[1], (std::pair<std::string, Strings>{"gradient", {"G"}}));
  EXPECT_TRUE(v1->Pages.empty());

  struct Case {
    const char* name;
    bool withManifest;
    std::string_view manifest;
    int64_t version;
  };
  // Below version 2 only a missing manifest is forgiven; one that is there must decode. The last
  // case passes 0, which takes the same branch as 1.
  const Case kCases[] = {
      {"version 2 without manifest", false, "", 2},
      {"version 2 with broken manifest", true, "{", 2},
      {"version 1 with broken manifest", true, "{", 1},
      {"version 1 with manifest of wrong shape", true, R"({"pages":{}})", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ReadStoredContents(*gitTree(c.withManifest, c.manifest), "F", c.version).has_value());
  }

  // A record without "shared" lists no shared items, whatever the folders hold.
  auto bare = ReadStoredContents(*gitTree(true, R"({"colorSpace":0})"), "F", 2);
  ASSERT_TRUE(bare.has_value());
  ASSERT_EQ(bare->Shared.size(), 1u);
  EXPECT_TRUE(bare->Shared[0].second.empty());
}

// The built-in engine's tree lists a folder's whole subtree: the files inside
// each object's folder are no objects of their own, so both backends read the
// same document.
TEST(StoredContents, BothBackendsReadTheSameObjects) {
  testutil::TempRepo repo;
  // The shell gets the JSON in single quotes as an argument to '%s', so it is written literally;
  // it must not contain a single quote itself. The ids "data" and "meta" are the names of the
  // files in each object's folder. Listing them as layers, a page and a swatch checks that those
  // files do not pass for objects.
  std::string script =
      "printf '{}' > info && printf '%s' '"
      R"({"colorSpace":1,"libraries":[{"id":"Lib","symbols":[{"id":"S"}],"text-styles":[{"id":"T1"}]}],)"
      R"("pages":[{"id":"P1","layers":[{"id":"A"},{"id":"data"},{"id":"meta"}]},{"id":"data","layers":[]}],)"
      R"("shared":{"colors":[{"id":"C1"}],"text-styles":[{"id":"T1","instances":["A"]}],)"
      R"("swatches":[{"id":"meta"}]},"symbols":[{"id":"S","instances":["A"]}]})"
      "' > manifest && mkdir -p resources && printf png > resources/r.png";
  for (const char* object : {"data/P1", "data/A", "data/S", "shared/colors/C1", "shared/text-styles/T1",
                             "shared/text-styles/T2", "shared/swatches/W"}) {
    script += std::string(" && mkdir -p ") + object + " && printf '{}' > " + object + "/data && printf '{}' > " +
              object + "/meta";
  }
  repo.Git(script + " && git add -A && git commit -qm doc");
  // The readers are given the tree's hash, not the commit's. Cutting at 40 characters keeps the
  // SHA-1 and drops the newline that git prints after it.
  const std::string sha = repo.Git("git rev-parse HEAD^{tree}").substr(0, 40);

  const base::Context ctx = base::Context::Background();
  auto git2 = store::g2g::OpenRepository(ctx, repo.path().string());
  ASSERT_TRUE(git2.has_value()) << git2.error().Message();
  auto engine = store::tolven::OpenRepository(ctx, repo.path().string());
  ASSERT_TRUE(engine.has_value()) << engine.error().Message();
  std::vector<StoredContents> read;
  // The same tree is read once through each backend, so read[0] is g2g and read[1] is tolven.
  for (store::storeapi::RepositoryPtr* backend : {&*git2, &*engine}) {
    auto tree = (*backend)->GetTree(sha);
    ASSERT_TRUE(tree.has_value()) << tree.error().Message();
    auto contents = ReadStoredContents(**tree, "F", 2);
    ASSERT_TRUE(contents.has_value()) << contents.error().Message();
    EXPECT_TRUE(contents->Problems.empty());
    read.push_back(std::move(*contents));
  }
  for (const StoredContents& c : read) {
    // A set compares without order, so the backends may list the folder differently. The names of
    // nested files would show up here as extra entries.
    EXPECT_EQ(c.DataEntries, (std::unordered_set<std::string>{"P1", "A", "S"}));
    ASSERT_EQ(c.Pages.size(), 1u);  // the page "data" has no folder of its own
    EXPECT_EQ(c.Pages[0].Items, Strings{"A"});
    ASSERT_EQ(c.Libraries.size(), 1u);
    EXPECT_EQ(c.Libraries[0].Symbols, Strings{"S"});
    EXPECT_EQ(c.ResourceNames, Strings{"r.png"});
  }
  // Flattens the collections to "type/id" strings in reading order, so comparing two results
  // checks membership and order together.
  const auto shared = [](const StoredContents& c) {
    std::vector<std::string> out;
    for (const auto& [type, ids] : c.Shared) {
      for (const std::string& id : ids) out.push_back(type + "/" + id);
    }
    return out;
  };
  // One line per dependency, ending in the number of dependents. Null and empty both print 0, so
  // this comparison does not tell them apart.
  const auto dependencies = [](const StoredContents& c) {
    std::vector<std::string> out;
    for (const StoredContents::Dependency& d : c.Dependencies) {
      out.push_back(d.ObjectType + " " + d.Type + " " + d.ID + " " + std::to_string(d.Dependents ? d.Dependents->size() : 0));
    }
    return out;
  };
  // The record lists only "meta" as a swatch, which has no folder; W is found in the folder and
  // comes last because "swatch" is the last type read.
  EXPECT_EQ(shared(read[0]), (Strings{"colors/C1", "text-style/T1", "text-style/T2", "swatch/W"}));
  EXPECT_EQ(shared(read[1]), shared(read[0]));
  // T1 and S show 1 for their single instance A. T2 and W are not in the record, so their
  // dependents are null and count as 0.
  EXPECT_EQ(dependencies(read[0]), (Strings{"shared-item text-style T1 1", "shared-item text-style T2 0",
                                            "shared-item swatch W 0", "layer symbol S 1"}));
  EXPECT_EQ(dependencies(read[1]), dependencies(read[0]));
}

}  // namespace
}  // namespace files::varnel::varnelv2

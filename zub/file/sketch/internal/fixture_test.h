// For the tests of stored Sketch documents: documents given as their
// container's entries, put into a commit of the test project or into a
// folder, and read back.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>

#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "testutil/testutil.h"
#include "zub/commit.h"
#include "zub/file/sketch/reader.h"
#include "zub/internal/project_fixture_test.h"
#include "zub/project.h"

namespace zub::file::sketch::internal {

// What the counts of a document are compared by.
struct Counts {
  // The styles field is one sum of shared and foreign layer and text styles, so a style filed
  // under the wrong one of those four tables does not show up in a comparison.
  size_t pages = 0, artboards = 0, symbols = 0, instances = 0, styles = 0, images = 0;
  // Compares field by field, so a field added above joins the comparison without further work, but
  // has to be added to the output below by hand.
  bool operator==(const Counts&) const = default;
};
// GoogleTest prints a failed EXPECT_EQ through this operator; a field left out here could make two
// unequal counts print alike.
inline std::ostream& operator<<(std::ostream& os, const Counts& c) {
  return os << "pages " << c.pages << ", artboards " << c.artboards << ", symbols " << c.symbols << ", instances "
            << c.instances << ", styles " << c.styles << ", images " << c.images;
}

// The reader's tables are keyed by object id, so two objects with the same id count once here,
// while CountLayer counts each occurrence it meets.
inline Counts CountsOf(const File& file) {
  return {file.Pages.size(),
          file.Artboards.size(),
          file.Symbols.size(),
          file.SymbolInstances.size(),
          file.SharedLayerStyles.size() + file.SharedTextStyles.size() + file.ForeignLayerStyles.size() +
              file.ForeignTextStyles.size(),
          file.Resources.size()};
}

// The same counts from the document model that the Sketch package reader
// filled: layers by class through every page item's tree (a foreign symbol's
// children sit in its master), styles and images from the manifest.
inline void CountLayer(const base::json::Map& layer, Counts& counts) {
  // A layer without a text "_class" gets an empty kind. It adds to no count, yet its children are
  // still walked.
  const base::json::Value* cls = layer.Find("_class");
  const std::string kind = cls != nullptr && cls->IsText() ? cls->AsText() : "";
  if (kind == "page") ++counts.pages;
  if (kind == "artboard") ++counts.artboards;
  if (kind == "symbolMaster" || kind == "MSImmutableForeignSymbol") ++counts.symbols;
  if (kind == "symbolInstance") ++counts.instances;
  // The wrapped master is used only to find the children and is not passed to CountLayer itself,
  // so a foreign symbol and its master add one symbol, not two. Without a usable "symbolMaster"
  // the children are looked up in the layer itself.
  const base::json::Value* container = kind == "MSImmutableForeignSymbol" ? layer.Find("symbolMaster") : nullptr;
  const base::json::Map& holder = container != nullptr && container->IsMap() ? container->AsMap() : layer;
  if (const base::json::Value* layers = holder.Find("layers"); layers != nullptr && layers->IsList()) {
    for (const base::json::Value& child : layers->AsList()) {
      if (const base::json::Map* m = child.IfMap()) CountLayer(*m, counts);
    }
  }
}

inline Counts CountsOf(files::fileapi::File& doc) {
  Counts counts;
  auto manifest = doc.Manifest();
  EXPECT_TRUE(manifest.has_value());
  for (const auto& page : (*manifest)->Pages()) {
    // A page entry of type "library" adds no page, but its items are still counted below, so the
    // foreign symbols listed there reach the symbol count.
    if (page->Type() != "library") {
      auto data = page->DataAsMap();
      EXPECT_TRUE(data.has_value());
      CountLayer(*data, counts);
    }
    for (const auto& item : page->Items()) {
      auto data = item->DataAsMap();
      EXPECT_TRUE(data.has_value());
      CountLayer(*data, counts);
    }
  }
  // The shared entries are grouped by type. Other types, such as swatches, have no field in Counts
  // and are passed over.
  for (const auto& [type, items] : (*manifest)->Shared()) {
    if (type == "layer-style" || type == "text-style") counts.styles += items.size();
  }
  counts.images = (*manifest)->Resources().size();
  return counts;
}

// Container entry ("info", "data/<id>/data"...) to bytes.
using Entries = std::map<std::string, std::string>;

// Counts the reads of each blob below the document's folder; every other
// call goes to the tree it wraps.
class CountingTree final : public store::storeapi::Tree {
 public:
  using Counts = std::map<std::string, int, std::less<>>;
  // The prefix is empty for the root or ends with "/", so that prefix and path together give the
  // path from the root. The counters are shared by the trees made from one commit.
  CountingTree(store::storeapi::TreePtr inner, std::string prefix, std::shared_ptr<std::pair<std::mutex, Counts>> reads)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), reads_(std::move(reads)) {}

  base::Error EachEntry(std::string_view path, const store::storeapi::EntryFunc& fn) override {
    return inner_->EachEntry(path, fn);
  }
  base::Result<std::vector<std::string>> Entries(std::string_view path) override { return inner_->Entries(path); }
  base::Result<store::storeapi::TreeEntry> Entry(std::string_view path) override { return inner_->Entry(path); }
  base::Result<std::string> EntryBytes(std::string_view path) override {
    {
      // The lock covers just the counter and is released before the read, so reads from several
      // tasks still overlap as they would without the wrapper.
      std::lock_guard lock(reads_->first);
      // Counted before the read, so a failed read counts too. In the subtree "L.varnel" the prefix
      // is "L.varnel/", and reading "info" adds one to "L.varnel/info".
      ++reads_->second[prefix_ + std::string(path)];
    }
    return inner_->EntryBytes(path);
  }
  base::Result<bool> EntryExists(std::string_view path) override { return inner_->EntryExists(path); }
  base::Result<std::string> EntrySHA(std::string_view path) override { return inner_->EntrySHA(path); }
  base::Result<int64_t> EntrySize(std::string_view path) override { return inner_->EntrySize(path); }
  std::string SHA() override { return inner_->SHA(); }
  // The subtree is wrapped as well; a bare one from the inner tree would let reads below the
  // document's folder go uncounted.
  store::storeapi::TreePtr TreeAt(std::string_view path) override {
    return std::make_shared<CountingTree>(inner_->TreeAt(path), prefix_ + std::string(path) + "/", reads_);
  }
  store::storeapi::TreeBuilderPtr TreeBuilder() override { return inner_->TreeBuilder(); }

 private:
  store::storeapi::TreePtr inner_;
  std::string prefix_;
  std::shared_ptr<std::pair<std::mutex, Counts>> reads_;
};

class CountingCommit final : public store::storeapi::Commit {
 public:
  // The counters are made once per commit, so the trees handed out later add to the same totals.
  explicit CountingCommit(store::storeapi::CommitPtr inner)
      : inner_(std::move(inner)), reads_(std::make_shared<std::pair<std::mutex, CountingTree::Counts>>()) {}

  std::string AuthorEmail() override { return inner_->AuthorEmail(); }
  std::string AuthorID() override { return inner_->AuthorID(); }
  std::string AuthorName() override { return inner_->AuthorName(); }
  std::string Description() override { return inner_->Description(); }
  std::string Message() override { return inner_->Message(); }
  std::vector<std::string> ParentSHAs() override { return inner_->ParentSHAs(); }
  store::storeapi::RepositoryPtr Repo() override { return inner_->Repo(); }
  std::string SHA() override { return inner_->SHA(); }
  store::storeapi::Timestamp Time() override { return inner_->Time(); }
  std::string Title() override { return inner_->Title(); }
  store::storeapi::TreePtr Tree() override { return std::make_shared<CountingTree>(inner_->Tree(), "", reads_); }
  // Goes through Tree() and not through the inner commit, which would hand out a tree that does
  // not count.
  store::storeapi::TreePtr TreeAt(std::string_view path) override { return Tree()->TreeAt(path); }

  // How often the blob at `path` (from the root) was read.
  int Reads(std::string_view path) {
    // A lookup with find leaves paths that were not read out of the map and reports them as 0. The
    // map's std::less<> lets it search by string_view without making a string.
    std::lock_guard lock(reads_->first);
    auto it = reads_->second.find(path);
    return it == reads_->second.end() ? 0 : it->second;
  }

 private:
  store::storeapi::CommitPtr inner_;
  std::shared_ptr<std::pair<std::mutex, CountingTree::Counts>> reads_;
};

// A test writes a document with CommitDoc or FolderDoc and reads it back with CommitReader or
// FolderReader. HOME is process-wide state, which is changed for the length of a test.
class StoredDocTest : public zub::internal::ProjectTest {
 protected:
  void SetUp() override {
    ProjectTest::SetUp();
    // A reader of a folder keeps the user preferences in the application
    // data folder below HOME.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    // No preference file exists in this new home unless a test writes one, so the preferences of
    // the person running the tests cannot change what a folder reader returns.
    setenv("HOME", (tmp_ / "home").c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) setenv("HOME", old_home_->c_str(), 1);
  }

  // A commit on master whose tree holds the document under "<id>.varnel".
  std::shared_ptr<zub::Commit> CommitDoc(const std::string& id, const Entries& entries) {
    // The document's folder becomes part of each path: for id "L", the entry "data/P/data" is
    // stored as "L.varnel/data/P/data".
    std::map<std::string, std::string> files;
    for (const auto& [path, bytes] : entries) files[id + ".varnel/" + path] = bytes;
    auto made = project_->WriteCommit("refs/heads/master", files, "doc");
    EXPECT_TRUE(made.has_value()) << made.error().Message();
    auto commit = project_->GetCommit((*made)->SHA());
    EXPECT_TRUE(commit.has_value());
    return *commit;
  }

  // The same commit, counting blob reads.
  std::pair<std::shared_ptr<zub::Commit>, std::shared_ptr<CountingCommit>> CountingCommitDoc(
      const std::string& id, const Entries& entries) {
    // The commit is written the plain way first, then a second zub::Commit is built around the
    // counting wrapper. Give the first of the pair to CommitReader and ask the second for Reads.
    auto counting = std::make_shared<CountingCommit>(CommitDoc(id, entries)->StoreCommit());
    return {std::make_shared<zub::Commit>(project_, counting, nullptr), counting};
  }

  // The document as the folder "<id>.varnel" below a new folder.
  std::string FolderDoc(const std::string& id, const Entries& entries) {
    // The number grows with each call, so two documents of the same id in one test land in
    // different folders.
    const std::filesystem::path dir = tmp_ / ("folder-" + std::to_string(++folders_)) / (id + ".varnel");
    for (const auto& [path, bytes] : entries) {
      // An entry such as "data/P/data" needs "data/P" to exist before it can be written. With no
      // entries at all, no folder is made.
      std::filesystem::create_directories((dir / path).parent_path());
      testutil::WriteFileOrDie(dir / path, bytes);
    }
    return dir.string();
  }

  // The id must be the one given to CommitDoc, since the reader looks for the folder "<id>.varnel"
  // in the commit's tree.
  std::unique_ptr<VarnelFileReader> CommitReader(const std::string& id, std::shared_ptr<zub::Commit> commit) {
    auto reader = std::make_unique<VarnelFileReader>();
    reader->FileID = id;
    reader->Commit = std::move(commit);
    return reader;
  }
  // FileID stays empty here, so the reader takes it from the folder's name: "L.varnel" gives "L".
  std::unique_ptr<VarnelFileReader> FolderReader(const std::string& path) {
    auto reader = std::make_unique<VarnelFileReader>();
    reader->FilePath = path;
    return reader;
  }

  // Empty when HOME was not set before the test, which differs from HOME being set to an empty
  // text.
  std::optional<std::string> old_home_;
  int folders_ = 0;
};

}  // namespace zub::file::sketch::internal

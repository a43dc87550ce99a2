/*
 * Keeps blobs by full path in one map and the names in each directory in another, and answers tree
 * queries from the two. AddEntry fills both maps together, so a directory exists only through what
 * was added below it. The builder forwards its reads to a tree it holds, writes through AddEntry,
 * and erases from both maps when removing, noting the removed paths. A builder made from a tree
 * works on copied maps, so its edits leave that tree alone.
 */
#include "store/mock/tree.h"

#include <algorithm>

#include "store/internal/tree_path.h"

namespace store::mock {
namespace {

using internal::JoinTreePath;

// Listings key the root as ".".
std::string DirKey(std::string_view path) { return internal::IsRootPath(path) ? "." : std::string(path); }

// "a/b" gives "a", and "b" gives ".", the root's key; reaching that key is what ends the loop in
// AddEntry.
std::string ParentDir(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? "." : std::string(path.substr(0, slash));
}

std::string_view LastPart(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::shared_ptr<Tree> Tree::New() { return std::make_shared<Tree>(); }

// Creates the listing if needed. Names stay in order of first addition, and a name already listed
// is not added again.
void Tree::ListName(const std::string& dir, std::string_view name) {
  auto& listing = trees_[dir];
  if (std::find(listing.begin(), listing.end(), name) == listing.end()) listing.emplace_back(name);
}

// The path is used as given, without cleaning, so lookups must spell it the same way. An existing
// blob is replaced.
Tree& Tree::AddEntry(std::string_view path, std::string_view bytes) {
  data_[std::string(path)] = std::string(bytes);
  std::string dir = ParentDir(path);
  // For "a/b/c" this lists "b" in "a", then "a" in "."; the line after the loop lists "c" in
  // "a/b".
  for (std::string d = dir; d != "."; d = ParentDir(d)) ListName(ParentDir(d), LastPart(d));
  ListName(dir, LastPart(path));
  return *this;
}

int Tree::ReadCount(std::string_view path) const {
  auto it = read_counts_.find(std::string(path));
  return it == read_counts_.end() ? 0 : it->second;
}

base::Result<std::string> Tree::EntryBytes(std::string_view path) {
  std::string key(path);
  ++read_counts_[key];
  auto it = data_.find(key);
  return it == data_.end() ? std::string() : it->second;
}

base::Result<bool> Tree::EntryExists(std::string_view path) {
  std::string key(path);
  return data_.contains(key) || IsDir(key);
}

// A blob gives its length and a directory the sum over everything below it. A blob comes first if
// both share the path.
base::Result<int64_t> Tree::EntrySize(std::string_view path) {
  std::string key = DirKey(path);
  if (auto it = data_.find(key); it != data_.end()) return static_cast<int64_t>(it->second.size());
  auto dir = trees_.find(key);
  if (dir == trees_.end()) return std::unexpected(ErrEntryNotFound);
  int64_t total = 0;
  // A listed name whose blob was erased through Data() counts as 0 instead of failing the whole
  // sum.
  for (const std::string& name : dir->second) total += EntrySize(JoinTreePath(path, name)).value_or(0);
  return total;
}

base::Result<std::string> Tree::EntrySHA(std::string_view) { return std::string(); }

base::Result<std::vector<std::string>> Tree::Entries(std::string_view path) {
  auto it = trees_.find(DirKey(path));
  if (it == trees_.end()) return std::vector<std::string>();
  return it->second;
}

// Never fails: a path with no listing is reported as a blob, even if nothing is stored there. Name
// holds the whole path here, while EachEntry gives the bare name.
base::Result<storeapi::TreeEntry> Tree::Entry(std::string_view path) {
  std::string key(path);
  return storeapi::TreeEntry{key, "", IsDir(key) ? storeapi::ObjectTree : storeapi::ObjectBlob};
}

// An empty callback or an unknown directory is a walk over nothing, not an error.
base::Error Tree::EachEntry(std::string_view path, const storeapi::EntryFunc& fn) {
  if (!fn) return {};
  std::string key = DirKey(path);
  auto it = trees_.find(key);
  if (it == trees_.end()) return {};
  // The callback may change this tree; walk a copy of the listing.
  std::vector<std::string> names = it->second;
  for (const std::string& name : names) {
    // Joining with the root key "." gives the bare name, as the maps store it. The type is looked
    // up just before each call, so it reflects changes made by earlier callbacks.
    bool dir = IsDir(JoinTreePath(key, name));
    fn(storeapi::TreeEntry{name, "", dir ? storeapi::ObjectTree : storeapi::ObjectBlob});
  }
  return {};
}

// Builds a separate tree with its own read counts. Its listings follow the blob map's iteration
// order, not the order of addition; an unknown path gives an empty tree.
storeapi::TreePtr Tree::TreeAt(std::string_view path) {
  auto sub = New();
  if (internal::IsRootPath(path)) {
    for (const auto& [key, bytes] : data_) sub->AddEntry(key, bytes);
    return sub;
  }
  // The closing "/" keeps "dirx/b" out of the tree at "dir", and also a blob stored at "dir"
  // itself.
  std::string prefix = std::string(path) + "/";
  for (const auto& [key, bytes] : data_) {
    if (key.starts_with(prefix)) sub->AddEntry(std::string_view(key).substr(prefix.size()), bytes);
  }
  return sub;
}

// Read counts are not copied, so reads through the builder are counted from zero on its own tree.
storeapi::TreeBuilderPtr Tree::TreeBuilder() {
  auto copy = New();
  copy->data_ = data_;
  copy->trees_ = trees_;
  return std::make_shared<mock::MemTreeBuilder>(std::move(copy));
}

std::shared_ptr<MemTreeBuilder> MemTreeBuilder::New() { return std::make_shared<MemTreeBuilder>(mock::Tree::New()); }

base::Error MemTreeBuilder::EachEntry(std::string_view path, const storeapi::EntryFunc& fn) {
  return tree_->EachEntry(path, fn);
}
base::Result<std::vector<std::string>> MemTreeBuilder::Entries(std::string_view path) { return tree_->Entries(path); }
base::Result<storeapi::TreeEntry> MemTreeBuilder::Entry(std::string_view path) { return tree_->Entry(path); }
base::Result<std::string> MemTreeBuilder::EntryBytes(std::string_view path) { return tree_->EntryBytes(path); }
base::Result<bool> MemTreeBuilder::EntryExists(std::string_view path) { return tree_->EntryExists(path); }
base::Result<std::string> MemTreeBuilder::EntrySHA(std::string_view path) { return tree_->EntrySHA(path); }
base::Result<int64_t> MemTreeBuilder::EntrySize(std::string_view path) { return tree_->EntrySize(path); }
storeapi::TreePtr MemTreeBuilder::TreeAt(std::string_view path) { return tree_->TreeAt(path); }

base::Error MemTreeBuilder::WriteBlob(std::string_view path, std::string_view bytes) {
  // Only this exact path leaves the removed set; a directory above it that was removed earlier
  // stays recorded.
  removed_.erase(std::string(path));
  tree_->AddEntry(path, bytes);
  return {};
}

base::Error MemTreeBuilder::WriteEntry(std::string_view, std::string_view, storeapi::ObjectType) {
  return ErrNotImplemented;
}

// Records the path even when nothing is stored there. A directory is removed child by child, so
// each path below it is recorded too.
base::Error MemTreeBuilder::Remove(std::string_view path) {
  std::string key(path);
  removed_.insert(key);
  if (auto dir = tree_->trees_.find(key); dir != tree_->trees_.end()) {
    // Walks a copy, because removing a blob takes its name out of this very listing.
    std::vector<std::string> names = dir->second;
    for (const std::string& name : names) (void)Remove(JoinTreePath(key, name));
    // Erased by key, not through the iterator: removing the last blob may already have erased the
    // listing and made the iterator invalid.
    tree_->trees_.erase(key);
    return {};
  }
  tree_->data_.erase(key);
  std::string parent = ParentDir(key);
  if (auto listing = tree_->trees_.find(parent); listing != tree_->trees_.end()) {
    std::erase(listing->second, LastPart(key));
    if (listing->second.empty()) tree_->trees_.erase(listing);
  }
  return {};
}

// Copies recursively: for target "copy" and source "sub/deep", the entry "sub" becomes "copy/sub"
// and the subtree's "deep" becomes "copy/sub/deep". Blobs copied before a failure stay in place.
base::Error MemTreeBuilder::WriteTree(std::string_view path, const storeapi::TreePtr& source) {
  base::Error first;
  base::Error walk = source->EachEntry("", [&](const storeapi::TreeEntry& entry) {
    // The callback cannot stop the walk, so after the first failure the remaining entries are
    // passed over.
    if (first) return;
    std::string target = JoinTreePath(path, entry.Name);
    switch (entry.Type) {
      case storeapi::ObjectTree:
        first = WriteTree(target, source->TreeAt(entry.Name));
        return;
      case storeapi::ObjectBlob: {
        auto bytes = source->EntryBytes(entry.Name);
        if (!bytes) {
          first = bytes.error();
          return;
        }
        removed_.erase(target);
        tree_->AddEntry(target, *bytes);
        return;
      }
    }
    // Both known types return above, so only another type gets here.
    first = base::Errorf("unsupported entry type for tree builder {}", static_cast<int>(entry.Type));
  });
  return base::First(walk, first);
}

}  // namespace store::mock

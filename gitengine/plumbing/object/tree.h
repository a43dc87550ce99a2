// Trees: one directory level as a list of named entries; path look-ups with
// their caches, the depth-first tree walker and the iterator over all files.
#pragma once

#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/context.h"
#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/object.h"

namespace gitengine::plumbing::object {

inline const base::Error ErrMaxTreeDepth = base::Error::New("maximum tree depth exceeded");
// The deepest level a walk opens (the root is level 0): 1025 open trees.
inline constexpr size_t kMaxTreeDepth = 1024;
inline const base::Error ErrFileNotFound = base::Error::New("file not found");
inline const base::Error ErrDirectoryNotFound = base::Error::New("directory not found");
inline const base::Error ErrEntryNotFound = base::Error::New("entry not found");

class Changes;
class Patch;

struct TreeEntry {
  std::string Name;  // one path element
  filemode::FileMode Mode;
  plumbing::Hash Hash;

  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};

// An entry of a tree's content read in place; `Name` views the content.
struct TreeEntryView {
  std::string_view Name;
  filemode::FileMode Mode;
  plumbing::Hash Hash;
};

// Appends the entries of a tree's content to `out`, in order, as Decode
// reads them: bytes after the last entry that hold no space are passed over;
// a bad mode fails, and so does an entry cut short (ErrEOF when no byte of
// its id is left, else ErrUnexpectedEOF).
[[nodiscard]] base::Error ScanTreeEntries(std::span<const std::byte> content, std::vector<TreeEntryView>& out);

class Tree : public Object {
 public:
  // As they stand in the object; nothing here sorts or checks them.
  std::vector<TreeEntry> Entries;
  plumbing::Hash Hash;

  // ErrUnsupportedObject on a non-tree. Clears the name map, not the subtree cache.
  base::Error Decode(std::shared_ptr<plumbing::EncodedObject> o) override;
  // Writes the entries in list order; ordering them as git requires is the caller's duty.
  base::Error Encode(plumbing::EncodedObject& o) const override;
  plumbing::Hash ID() const override { return Hash; }
  plumbing::ObjectType Type() const override { return ObjectType::Tree; }

  // The entry at a slash path: ErrDirectoryNotFound for a missing folder on
  // the way, ErrEntryNotFound for a missing last element.
  base::Result<TreeEntry> FindEntry(std::string_view path);
  // The file at `path`, named by the whole path: ErrFileNotFound when absent
  // or not a blob.
  base::Result<object::File> File(std::string_view path);
  // The stored size of the entry's object; ErrEntryNotFound when absent.
  base::Result<int64_t> Size(std::string_view path);
  // The tree at `path`: ErrDirectoryNotFound when absent or not a tree.
  base::Result<std::shared_ptr<Tree>> Subtree(std::string_view path);
  // The file of one of this tree's entries, named by the entry's own name.
  base::Result<object::File> TreeEntryFile(const TreeEntry& e) const;
  // Every file below this tree.
  class FileIter Files() const;

  // The file-level changes from this tree to `to` (which may be null).
  base::Result<Changes> Diff(const std::shared_ptr<Tree>& to) const;
  base::Result<Changes> DiffContext(const base::Context& ctx, const std::shared_ptr<Tree>& to) const;
  // The patch of those changes (patch.h); ErrCanceled once `ctx` ends.
  base::Result<object::Patch> Patch(const std::shared_ptr<Tree>& to) const;
  base::Result<object::Patch> PatchContext(const base::Context& ctx, const std::shared_ptr<Tree>& to) const;

  storer::EncodedObjectStorer* Storer() const { return s_; }

 private:
  friend base::Result<std::shared_ptr<Tree>> DecodeTree(storer::EncodedObjectStorer* s,
                                                        std::shared_ptr<plumbing::EncodedObject> o);
  const TreeEntry* Entry(std::string_view name);

  storer::EncodedObjectStorer* s_ = nullptr;
  std::unordered_map<std::string, size_t> m_;  // entry name -> index, built on first use
  bool m_built_ = false;
  std::map<std::string, std::shared_ptr<Tree>, std::less<>> t_;  // cleaned path -> subtree
};

base::Result<std::shared_ptr<Tree>> GetTree(storer::EncodedObjectStorer* s, const plumbing::Hash& h);
base::Result<std::shared_ptr<Tree>> DecodeTree(storer::EncodedObjectStorer* s,
                                               std::shared_ptr<plumbing::EncodedObject> o);

// Walks a tree depth first, each level in entry order.
class TreeWalker {
 public:
  // `seen`: ids whose entries are skipped, read at every step and never
  // written, so a caller may add to it between calls; may be null; must
  // outlive the walker.
  TreeWalker(std::shared_ptr<const object::Tree> t, bool recursive,
             const std::unordered_set<plumbing::Hash>* seen = nullptr);

  struct Item {
    std::string Name;  // the full slash path from the walk's root
    TreeEntry Entry;
  };
  // The next entry; ErrEOF at the end. A directory whose tree cannot be read
  // fails the walk (with the path in the message): a walk that looks
  // complete must be complete. ErrMaxTreeDepth beyond 1025 open trees.
  base::Result<Item> Next();
  // The tree whose entries are being returned, or null.
  std::shared_ptr<const object::Tree> Tree() const;
  void Close() { stack_.clear(); }

 private:
  struct Level {
    std::shared_ptr<const object::Tree> tree;
    size_t pos = 0;
  };
  std::vector<Level> stack_;
  std::string base_;
  bool recursive_;
  const std::unordered_set<plumbing::Hash>* seen_;
  storer::EncodedObjectStorer* s_;
};

// Every file below a tree (symbolic links included, submodules not).
class FileIter {
 public:
  FileIter(storer::EncodedObjectStorer* s, std::shared_ptr<const Tree> t);
  base::Result<object::File> Next();
  // ErrStopIter from `fn` ends the walk with success.
  [[nodiscard]] base::Error ForEach(const std::function<base::Error(const object::File&)>& fn);
  void Close() { w_.Close(); }

 private:
  storer::EncodedObjectStorer* s_;
  TreeWalker w_;
};

FileIter NewFileIter(storer::EncodedObjectStorer* s, std::shared_ptr<const Tree> t);

// Trees only; other objects are passed over.
using TreeIter = DecodedObjectIter<Tree>;
TreeIter NewTreeIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter);

}  // namespace gitengine::plumbing::object

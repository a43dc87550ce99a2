// A plain folder on disk as a tree: Tree reads it, TreeWriter writes into it
// at once, and TreeBuilder stages changes in memory and writes them on Write.
// A folder has no object ids, so every SHA is empty. Paths are resolved below
// the folder; one that would lead outside it is read as the folder itself and
// refused by every writer.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "store/mock/tree.h"
#include "store/storeapi/storeapi.h"

namespace store::fs {

inline const base::Error ErrOutsideRoot = base::Error::New("path leads outside the folder");
inline const base::Error ErrForeignTree = base::Error::New("fs.TreeBuilder can only write tree of type fs.Tree");
inline const base::Error& ErrNotImplemented = storeapi::ErrNotImplemented;

class TreeWriter : public storeapi::TreeWriter {
 public:
  explicit TreeWriter(std::string root) : root_(std::move(root)) {}

  base::Error Remove(std::string_view path) override;
  base::Error WriteBlob(std::string_view path, std::string_view bytes) override;
  base::Error WriteEntry(std::string_view path, std::string_view sha, storeapi::ObjectType type) override;
  // Copies the folder of a directory tree, keeping links as links and file
  // permissions; existing folders are merged and existing files replaced.
  base::Error WriteTree(std::string_view path, const storeapi::TreePtr& tree) override;

 private:
  std::string root_;
};

class Tree : public storeapi::Tree {
 public:
  explicit Tree(std::string root) : root_(std::move(root)) {}

  base::Error EachEntry(std::string_view path, const storeapi::EntryFunc& fn) override;
  base::Result<std::vector<std::string>> Entries(std::string_view path) override;
  // Name is the resolved path on disk.
  base::Result<storeapi::TreeEntry> Entry(std::string_view path) override;
  base::Result<std::string> EntryBytes(std::string_view path) override;
  base::Result<bool> EntryExists(std::string_view path) override;
  base::Result<std::string> EntrySHA(std::string_view) override { return std::string(); }
  // Missing: 0 without an error.
  base::Result<int64_t> EntrySize(std::string_view path) override;
  std::string SHA() override { return ""; }
  storeapi::TreePtr TreeAt(std::string_view path) override;
  // A builder over the same folder that starts with nothing staged.
  storeapi::TreeBuilderPtr TreeBuilder() override;

  std::shared_ptr<fs::TreeWriter> TreeWriter() const { return std::make_shared<fs::TreeWriter>(root_); }
  const std::string& Root() const { return root_; }

 private:
  std::string root_;
};

class DirTreeBuilder : public storeapi::TreeBuilder, public std::enable_shared_from_this<DirTreeBuilder> {
 public:
  // An empty root makes the first Write create a new temporary folder.
  explicit DirTreeBuilder(std::string root = "") : root_(std::move(root)), staged_(mock::MemTreeBuilder::New()) {}

  // Reads answer from what is staged since the last Write, not from the folder.
  base::Error EachEntry(std::string_view path, const storeapi::EntryFunc& fn) override;
  base::Result<std::vector<std::string>> Entries(std::string_view path) override;
  base::Result<storeapi::TreeEntry> Entry(std::string_view path) override;
  base::Result<std::string> EntryBytes(std::string_view path) override;
  base::Result<bool> EntryExists(std::string_view path) override;
  base::Result<std::string> EntrySHA(std::string_view) override { return std::string(); }
  base::Result<int64_t> EntrySize(std::string_view path) override;
  std::string SHA() override { return ""; }
  storeapi::TreePtr TreeAt(std::string_view path) override;
  storeapi::TreeBuilderPtr TreeBuilder() override { return shared_from_this(); }

  base::Error Remove(std::string_view path) override;
  base::Error WriteBlob(std::string_view path, std::string_view bytes) override;
  base::Error WriteEntry(std::string_view path, std::string_view sha, storeapi::ObjectType type) override;
  base::Error WriteTree(std::string_view path, const storeapi::TreePtr& tree) override;
  // Applies the staged removals, then the staged blobs; gives the folder. A
  // staged path outside the folder is refused before anything is written; a
  // failure later keeps the staged changes so that Write can run again.
  base::Result<std::string> Write() override;
  base::Result<storeapi::TreePtr> Tree() override;

 private:
  std::string root_;
  std::shared_ptr<mock::MemTreeBuilder> staged_;
};

}  // namespace store::fs

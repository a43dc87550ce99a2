// A plain folder on disk as a tree: Tree reads it, TreeWriter writes into it
// at once, and TreeBuilder stages changes in memory and writes them on Write.
// A folder has no object ids, so every SHA is empty. Paths are resolved below
// the folder; one that would lead outside it is read as the folder itself and
// refused by every writer.
#pragma once

#include <functional>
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
  // What WriteBlobInPieces asks to fill the file: it hands the bytes to
  // `piece` one piece after another; the first failure ends the write.
  using PieceFiller = std::function<base::Error(const std::function<base::Error(std::string_view piece)>& piece)>;

  explicit TreeWriter(std::string root) : root_(std::move(root)) {}

  // WriteBlob of a blob given in pieces, each written to the file as it
  // comes, so that the whole is never held; a file that holds the bytes
  // already is left as it is. A failure leaves the file with what was
  // written before it.
  base::Error WriteBlobInPieces(std::string_view path, const PieceFiller& fill);

  // WriteTree copies the folder of a directory tree, keeping links as links
  // and file permissions; existing folders are merged and existing files
  // replaced.
#include "store/storeapi/tree_writer_overrides.inc"

 private:
  std::string root_;
};

class Tree : public storeapi::Tree {
 public:
  explicit Tree(std::string root) : root_(std::move(root)) {}

  // Entry's Name is the resolved path on disk; EntrySHA is always empty;
  // EntrySize of a missing path is 0 without an error.
#include "store/storeapi/tree_overrides.inc"
  std::string SHA() override { return ""; }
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
  // EntrySHA is always empty.
#include "store/storeapi/tree_overrides.inc"
  std::string SHA() override { return ""; }
  storeapi::TreeBuilderPtr TreeBuilder() override { return shared_from_this(); }

#include "store/storeapi/tree_writer_overrides.inc"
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

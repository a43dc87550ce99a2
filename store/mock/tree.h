// A tree and a tree builder held entirely in memory: blobs are byte strings
// kept by path, directories are lists of names, and nothing has a SHA. Read
// counts per path let tests see what a caller read. Nothing is locked.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/storeapi/storeapi.h"

namespace store::mock {

inline const base::Error ErrEntryNotFound = base::Error::New("entry not found");
inline const base::Error& ErrNotImplemented = storeapi::ErrNotImplemented;

class Tree : public storeapi::Tree, public std::enable_shared_from_this<Tree> {
 public:
  using DataTable = std::unordered_map<std::string, std::string>;

  static std::shared_ptr<Tree> New();

  // EntryBytes counts the read, also of a missing path, which gives empty bytes.
#include "store/storeapi/tree_overrides.inc"
  std::string SHA() override { return ""; }
  // A builder over a copy of this tree.
  storeapi::TreeBuilderPtr TreeBuilder() override;

  // Stores the blob and lists it and every directory above it once.
  Tree& AddEntry(std::string_view path, std::string_view bytes);
  int ReadCount(std::string_view path) const;
  // The blob table itself, not a copy.
  DataTable& Data() { return data_; }

 private:
  friend class MemTreeBuilder;
  bool IsDir(const std::string& path) const { return trees_.contains(path); }
  void ListName(const std::string& dir, std::string_view name);

  DataTable data_;
  std::unordered_map<std::string, std::vector<std::string>> trees_;  // "." is the root
  std::unordered_map<std::string, int> read_counts_;
};

class MemTreeBuilder : public storeapi::TreeBuilder, public std::enable_shared_from_this<MemTreeBuilder> {
 public:
  static std::shared_ptr<MemTreeBuilder> New();
  explicit MemTreeBuilder(std::shared_ptr<mock::Tree> tree) : tree_(std::move(tree)) {}

#include "store/storeapi/tree_overrides.inc"
  std::string SHA() override { return ""; }
  storeapi::TreeBuilderPtr TreeBuilder() override { return shared_from_this(); }

#include "store/storeapi/tree_writer_overrides.inc"
  base::Result<std::string> Write() override { return std::string(); }
  // Its own tree, not a copy.
  base::Result<storeapi::TreePtr> Tree() override { return tree_; }

  const std::shared_ptr<mock::Tree>& MockTree() const { return tree_; }
  // The paths removed since the builder was made.
  std::unordered_set<std::string>& Removed() { return removed_; }

 private:
  std::shared_ptr<mock::Tree> tree_;
  std::unordered_set<std::string> removed_;
};

}  // namespace store::mock

// Git trees as nodes of a merkle trie, for the tree difference.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/utils/merkletrie/noder/noder.h"

namespace gitengine::plumbing::object {

// An entry of a tree, or a whole tree as the root (empty name, folder mode).
// Its hash is the entry's id followed by its mode, so that content and mode
// both count; the deprecated 0100664 counts as 0100644.
class TreeNoder : public utils::merkletrie::noder::Noder {
 public:
  TreeNoder(std::shared_ptr<object::Tree> parent, std::string name, filemode::FileMode mode,
            const plumbing::Hash& hash);

  // A folder's entries in the tree's order. A subtree that cannot be read
  // fails (never a shorter list). Worked out once and kept by the node.
  base::Result<std::vector<utils::merkletrie::noder::NoderPtr>> Children() const override;
  std::span<const std::byte> Hash() const override { return node_hash_; }
  bool IsDir() const override { return mode_ == filemode::Dir; }
  std::string_view Name() const override { return name_; }
  base::Result<size_t> NumChildren() const override;
  // "treeNoder <name>".
  std::string String() const override;

  // The tree that holds the entry (the tree itself for a root).
  const std::shared_ptr<object::Tree>& Parent() const { return parent_; }
  TreeEntry Entry() const { return TreeEntry{name_, mode_, hash_}; }

 private:
  std::shared_ptr<object::Tree> parent_;
  std::string name_;
  filemode::FileMode mode_;
  plumbing::Hash hash_;
  std::array<std::byte, plumbing::Hash::kSize + 4> node_hash_;
  bool is_root_ = false;
  mutable std::optional<std::vector<utils::merkletrie::noder::NoderPtr>> children_;

  base::Error LoadChildren() const;
  friend utils::merkletrie::noder::NoderPtr NewTreeRootNode(std::shared_ptr<object::Tree> t);
};

// A root node of `t`; a null tree gives a node with every field empty.
utils::merkletrie::noder::NoderPtr NewTreeRootNode(std::shared_ptr<Tree> t);

}  // namespace gitengine::plumbing::object

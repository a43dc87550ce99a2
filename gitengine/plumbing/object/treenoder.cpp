/*
 * Presents git trees as merkle trie nodes that load lazily: a node holds an id and a mode until
 * its children are asked for, then reads its subtree through the parent's storer and caches the
 * child nodes. The cache is filled from const methods without a lock, so threads sharing a node
 * must synchronize.
 */
#include "gitengine/plumbing/object/treenoder.h"

#include <cstring>

#include <fmt/format.h>

namespace gitengine::plumbing::object {

TreeNoder::TreeNoder(std::shared_ptr<object::Tree> parent, std::string name, filemode::FileMode mode,
                     const plumbing::Hash& hash)
    : parent_(std::move(parent)), name_(std::move(name)), mode_(mode), hash_(hash) {
  std::memcpy(node_hash_.data(), hash_.Bytes().data(), plumbing::Hash::kSize);
  // Only the hash swaps the mode; Entry() still reports Deprecated.
  filemode::FileMode counted = mode_ == filemode::Deprecated ? filemode::Regular : mode_;
  auto mode_bytes = counted.Bytes();
  std::memcpy(node_hash_.data() + plumbing::Hash::kSize, mode_bytes.data(), mode_bytes.size());
}

base::Result<std::vector<utils::merkletrie::noder::NoderPtr>> TreeNoder::Children() const {
  RETURN_IF_ERROR(LoadChildren());
  return *children_;
}

base::Result<size_t> TreeNoder::NumChildren() const {
  RETURN_IF_ERROR(LoadChildren());
  return children_->size();
}

base::Error TreeNoder::LoadChildren() const {
  if (children_) return {};
  if (!IsDir()) {
    children_.emplace();
    return {};
  }
  std::shared_ptr<object::Tree> tree = parent_;
  // A root's parent_ is already its own tree; for other folders parent_ only supplies the storer.
  if (!is_root_) {
    auto sub = GetTree(parent_->Storer(), hash_);
    // children_ stays unset on this path, so a later call tries the read again.
    if (!sub) return std::unexpected(base::Wrapf(sub.error(), "reading tree {} of {}", hash_.String(), name_));
    tree = std::move(*sub);
  }
  std::vector<utils::merkletrie::noder::NoderPtr> children;
  children.reserve(tree->Entries.size());
  for (const auto& e : tree->Entries) children.push_back(std::make_shared<TreeNoder>(tree, e.Name, e.Mode, e.Hash));
  children_ = std::move(children);
  return {};
}

std::string TreeNoder::String() const { return fmt::format("treeNoder <{}>", name_); }

utils::merkletrie::noder::NoderPtr NewTreeRootNode(std::shared_ptr<Tree> t) {
  // Empty is not Dir, so LoadChildren never touches the null parent.
  if (!t) return std::make_shared<TreeNoder>(nullptr, "", filemode::Empty, plumbing::ZeroHash);
  // Copied before t is moved away.
  plumbing::Hash h = t->Hash;
  auto n = std::make_shared<TreeNoder>(std::move(t), "", filemode::Dir, h);
  n->is_root_ = true;
  return n;
}

}  // namespace gitengine::plumbing::object

// The entries of an index as a merkle trie, the folders made up from the
// entries' paths. When several entries share a name, the first one counts.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/utils/merkletrie/noder/noder.h"

namespace gitengine::utils::merkletrie::index {

class Node : public noder::Noder {
 public:
  Node(std::string path, std::shared_ptr<plumbing::format::index::Entry> entry);

  base::Result<std::vector<noder::NoderPtr>> Children() const override { return children_; }
  std::span<const std::byte> Hash() const override { return hash_; }
  bool IsDir() const override { return entry_ == nullptr; }
  std::string_view Name() const override;
  base::Result<size_t> NumChildren() const override { return children_.size(); }
  std::string String() const override { return path_; }

  // The entry of a file node; null for a folder.
  const std::shared_ptr<plumbing::format::index::Entry>& Entry() const { return entry_; }

 private:
  friend noder::NoderPtr NewRootNode(const plumbing::format::index::Index& idx);

  std::string path_;
  std::shared_ptr<plumbing::format::index::Entry> entry_;
  std::array<std::byte, plumbing::Hash::kSize + 4> hash_{};
  std::vector<noder::NoderPtr> children_;
};

noder::NoderPtr NewRootNode(const plumbing::format::index::Index& idx);

}  // namespace gitengine::utils::merkletrie::index

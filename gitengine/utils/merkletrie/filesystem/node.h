// A worktree folder as a merkle trie: a file's hash is the git object id of
// its content followed by its git mode, so that it compares with the nodes
// of trees and indexes. Folders named ".git" take no part; a submodule's
// folder is a leaf holding the submodule's commit.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "gitengine/plumbing/hash.h"
#include "gitengine/utils/fs/fs.h"
#include "gitengine/utils/merkletrie/noder/noder.h"

namespace gitengine::utils::merkletrie::filesystem {

// Slash path of a submodule folder to the commit it stands for.
using SubmoduleMap = std::map<std::string, plumbing::Hash, std::less<>>;

class Node : public noder::Noder {
 public:
  using NodeHash = std::array<std::byte, plumbing::Hash::kSize + 4>;

  Node(std::shared_ptr<const fs::Filesystem> fs, std::shared_ptr<const SubmoduleMap> submodules, std::string path,
       const NodeHash& hash, bool is_dir)
      : fs_(std::move(fs)), submodules_(std::move(submodules)), path_(std::move(path)), hash_(hash), is_dir_(is_dir) {}

  // Listed on first request; a missing folder has no children.
  base::Result<std::vector<noder::NoderPtr>> Children() const override;
  std::span<const std::byte> Hash() const override { return hash_; }
  bool IsDir() const override { return is_dir_; }
  std::string_view Name() const override;
  base::Result<size_t> NumChildren() const override;
  std::string String() const override { return path_; }

 private:
  base::Error Load() const;
  base::Result<noder::NoderPtr> NewChild(const fs::FileInfo& fi) const;

  std::shared_ptr<const fs::Filesystem> fs_;
  std::shared_ptr<const SubmoduleMap> submodules_;
  std::string path_;
  NodeHash hash_;
  bool is_dir_;
  mutable std::optional<std::vector<noder::NoderPtr>> children_;
};

// The root of `fs`'s tree: the empty path, a folder.
noder::NoderPtr NewRootNode(fs::Filesystem fs, SubmoduleMap submodules);

}  // namespace gitengine::utils::merkletrie::filesystem

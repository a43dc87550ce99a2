// Nodes of a merkle trie: named nodes whose hash covers their whole content,
// and paths of them from a top-level entry down to a node.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gitengine::utils::merkletrie::noder {

class Hasher {
 public:
  virtual ~Hasher() = default;
  // Valid as long as the node.
  virtual std::span<const std::byte> Hash() const = 0;
};

// Decides whether two nodes count as equal; each kind of trie brings its own.
using Equal = std::function<bool(const Hasher&, const Hasher&)>;

class Noder : public Hasher {
 public:
  virtual base::Result<std::vector<std::shared_ptr<Noder>>> Children() const = 0;
  virtual bool IsDir() const = 0;
  // One path element.
  virtual std::string_view Name() const = 0;
  virtual base::Result<size_t> NumChildren() const = 0;
  virtual std::string String() const = 0;
};

using NoderPtr = std::shared_ptr<Noder>;

// The nodes from a top-level entry down to a node; the trie's root is never
// part of a path. As a Noder it is its last element. An empty path stands for
// no node.
class Path : public Noder {
 public:
  Path() = default;
  explicit Path(std::vector<NoderPtr> elements) : elements_(std::move(elements)) {}

  base::Result<std::vector<NoderPtr>> Children() const override { return Last()->Children(); }
  std::span<const std::byte> Hash() const override { return Last()->Hash(); }
  bool IsDir() const override { return Last()->IsDir(); }
  std::string_view Name() const override { return Last()->Name(); }
  base::Result<size_t> NumChildren() const override { return Last()->NumChildren(); }
  // The names joined with "/".
  std::string String() const override;

  const NoderPtr& Last() const { return elements_.back(); }
  bool Empty() const { return elements_.empty(); }
  const std::vector<NoderPtr>& Elements() const { return elements_; }
  // -1, 0 or 1: bytewise by name, element by element; a prefix sorts first.
  int Compare(const Path& other) const;

 private:
  std::vector<NoderPtr> elements_;
};

}  // namespace gitengine::utils::merkletrie::noder

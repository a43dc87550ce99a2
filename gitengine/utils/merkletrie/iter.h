// Depth-first pre-order walk of a merkle trie: siblings in ascending bytewise
// name order, directories before their contents.
#pragma once

#include <vector>

#include "base/error.h"
#include "gitengine/utils/merkletrie/internal/frame/frame.h"
#include "gitengine/utils/merkletrie/noder/noder.h"

namespace gitengine::utils::merkletrie {

class Iter {
 public:
  // The next node without entering the current one; ErrEOF at the end. The
  // first call of Next or Step gives the first node.
  base::Result<noder::Path> Next() { return Advance(false); }
  // The next node, entering the current one when it has children.
  base::Result<noder::Path> Step() { return Advance(true); }

 private:
  friend base::Result<Iter> NewIter(const noder::NoderPtr& root);
  friend base::Result<Iter> NewIterFromPath(const noder::Path& path);
  base::Result<noder::Path> Advance(bool enter);
  noder::Path Current() const;
  void Drop();

  bool has_started_ = false;
  std::vector<internal::frame::Frame> frame_stack_;  // innermost last
  noder::Path base_;
};

// Everything below `root`; a null root gives an iterator at its end.
base::Result<Iter> NewIter(const noder::NoderPtr& root);
// Everything below the last element of `path`, every path starting with it.
base::Result<Iter> NewIterFromPath(const noder::Path& path);

}  // namespace gitengine::utils::merkletrie

// The children of one node, smallest name on top, for walking a trie in order.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "gitengine/utils/merkletrie/noder/noder.h"

namespace gitengine::utils::merkletrie::internal::frame {

class Frame {
 public:
  // The frame of `n`'s children; a failure of Children is returned.
  static base::Result<Frame> New(const noder::Noder& n);

  // The entry with the smallest remaining name, or nullptr when empty.
  noder::NoderPtr First() const { return stack_.empty() ? nullptr : stack_.back(); }
  void Drop() { stack_.pop_back(); }
  size_t Len() const { return stack_.size(); }

 private:
  std::vector<noder::NoderPtr> stack_;  // descending bytewise by name
};

}  // namespace gitengine::utils::merkletrie::internal::frame

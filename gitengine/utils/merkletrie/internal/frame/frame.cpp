/*
 * Loads a node's children into a frame and sorts them by descending name, so that the smallest
 * sits at the back, where First reads and Drop pops cheaply.
 */
#include "gitengine/utils/merkletrie/internal/frame/frame.h"

#include <algorithm>

namespace gitengine::utils::merkletrie::internal::frame {

base::Result<Frame> Frame::New(const noder::Noder& n) {
  ASSIGN_OR_RETURN(auto children, n.Children());
  Frame f;
  f.stack_ = std::move(children);
  std::sort(f.stack_.begin(), f.stack_.end(),
            [](const noder::NoderPtr& a, const noder::NoderPtr& b) { return a->Name() > b->Name(); });
  return f;
}

}  // namespace gitengine::utils::merkletrie::internal::frame

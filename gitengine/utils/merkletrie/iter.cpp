/*
 * Walks a trie with a stack of frames, one per open level, whose top entries together spell the
 * current path. Advance either pushes a frame for the current node's children or drops that node,
 * then reports the new position; after the end it keeps answering ErrEOF.
 */
#include "gitengine/utils/merkletrie/iter.h"

#include "base/io.h"

namespace gitengine::utils::merkletrie {

base::Result<Iter> NewIter(const noder::NoderPtr& root) {
  Iter it;
  if (!root) return it;
  ASSIGN_OR_RETURN(auto f, internal::frame::Frame::New(*root));
  it.frame_stack_.push_back(std::move(f));
  return it;
}

base::Result<Iter> NewIterFromPath(const noder::Path& path) {
  Iter it;
  it.base_ = path;
  ASSIGN_OR_RETURN(auto f, internal::frame::Frame::New(path));
  it.frame_stack_.push_back(std::move(f));
  return it;
}

noder::Path Iter::Current() const {
  if (frame_stack_.empty() || frame_stack_.back().Len() == 0) return {};
  std::vector<noder::NoderPtr> elements = base_.Elements();
  elements.reserve(elements.size() + frame_stack_.size());
  for (const auto& f : frame_stack_) elements.push_back(f.First());
  return noder::Path(std::move(elements));
}

void Iter::Drop() {
  if (frame_stack_.empty()) return;
  frame_stack_.back().Drop();
  // An emptied frame means its folder is finished, so the folder is dropped from the level above,
  // and so on up. After a/z, the last in a, both go and a.txt comes next.
  while (!frame_stack_.empty() && frame_stack_.back().Len() == 0) {
    frame_stack_.pop_back();
    if (!frame_stack_.empty()) frame_stack_.back().Drop();
  }
}

base::Result<noder::Path> Iter::Advance(bool enter) {
  // The stack already stands on the first node, so the first call must not move.
  if (!has_started_) {
    has_started_ = true;
  } else {
    noder::Path current = Current();
    if (current.Empty()) return std::unexpected(base::ErrEOF);
    // Only entering needs the children: a node passed over is never opened.
    size_t n = 0;
    if (enter) {
      ASSIGN_OR_RETURN(n, current.NumChildren());
    }
    if (n > 0) {
      ASSIGN_OR_RETURN(auto f, internal::frame::Frame::New(*current.Last()));
      frame_stack_.push_back(std::move(f));
    } else {
      Drop();
    }
  }
  noder::Path current = Current();
  if (current.Empty()) return std::unexpected(base::ErrEOF);
  return current;
}

}  // namespace gitengine::utils::merkletrie

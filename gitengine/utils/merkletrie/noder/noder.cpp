/*
 * Joins the names of a path's nodes into text and orders two paths by those names, without looking
 * at hashes or children.
 */
#include "gitengine/utils/merkletrie/noder/noder.h"

#include <algorithm>

namespace gitengine::utils::merkletrie::noder {

std::string Path::String() const {
  std::string out;
  for (size_t i = 0; i < elements_.size(); ++i) {
    if (i > 0) out += '/';
    out += elements_[i]->Name();
  }
  return out;
}

int Path::Compare(const Path& other) const {
  size_t n = std::min(elements_.size(), other.elements_.size());
  for (size_t i = 0; i < n; ++i) {
    // Whole names are compared, so a/z sorts before a.b although '.' is a lower byte than '/'.
    int c = elements_[i]->Name().compare(other.elements_[i]->Name());
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (elements_.size() == other.elements_.size()) return 0;
  return elements_.size() < other.elements_.size() ? -1 : 1;
}

}  // namespace gitengine::utils::merkletrie::noder

/*
 * Hands objects out one at a time from ids looked up in a storage, from a chain of other
 * iterators, or from a list in memory. Each iterator keeps a position that only moves forward.
 * Close() puts it at the end, so a closed iterator answers Next() just as an exhausted one does,
 * with ErrEOF.
 */
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::storer {

base::Error EncodedObjectIter::ForEach(const EncodedObjectCallback& fn) { return ForEachIterator(*this, fn); }

base::Error ForEachIterator(EncodedObjectIter& iter, const EncodedObjectCallback& fn) {
  return base::ForEachOf(iter, fn);
}

base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObjectLookupIter::Next() {
  if (pos_ >= series_.size()) return std::unexpected(base::ErrEOF);
  auto obj = storage_->EncodedObject(t_, series_[pos_]);
  if (obj) ++pos_;
  return obj;
}

std::unique_ptr<EncodedObjectIter> NewEncodedObjectLookupIter(EncodedObjectStorer* storage, plumbing::ObjectType t,
                                                              std::vector<plumbing::Hash> series) {
  return std::make_unique<EncodedObjectLookupIter>(storage, t, std::move(series));
}

MultiEncodedObjectIter::MultiEncodedObjectIter(std::vector<std::unique_ptr<EncodedObjectIter>> iters)
    : iters_(std::move(iters)) {}

base::Result<std::shared_ptr<plumbing::EncodedObject>> MultiEncodedObjectIter::Next() {
  while (first_ < iters_.size()) {
    auto obj = iters_[first_]->Next();
    // Only ErrEOF moves on to the next iterator. Any other failure returns with first_ unchanged,
    // so the next call asks the same iterator again.
    if (obj || !base::Is(obj.error(), base::ErrEOF)) return obj;
    iters_[first_]->Close();
    iters_[first_].reset();
    ++first_;
  }
  return std::unexpected(base::ErrEOF);
}

void MultiEncodedObjectIter::Close() {
  // first_ is itself the loop's cursor, so a second Close() finds nothing left to do, and the
  // slots that Next() has already reset are not touched.
  for (; first_ < iters_.size(); ++first_) {
    iters_[first_]->Close();
    iters_[first_].reset();
  }
}

std::unique_ptr<EncodedObjectIter> NewMultiEncodedObjectIter(std::vector<std::unique_ptr<EncodedObjectIter>> iters) {
  return std::make_unique<MultiEncodedObjectIter>(std::move(iters));
}

base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObjectSliceIter::Next() {
  if (pos_ >= series_.size()) return std::unexpected(base::ErrEOF);
  return series_[pos_++];
}

}  // namespace gitengine::plumbing::storer

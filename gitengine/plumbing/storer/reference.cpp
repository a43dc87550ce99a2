/*
 * Walks references from a list or through a filter laid over another iterator, and resolves a name
 * to the reference it finally stands for. The filter owns the iterator beneath it and passes its
 * errors on, ErrEOF included, so the end of the inner walk ends the filtered one. ResolveReference
 * asks the storage anew for each step.
 */
#include "gitengine/plumbing/storer/reference.h"

#include "base/iter.h"

namespace gitengine::plumbing::storer {

namespace {

class ReferenceFilteredIter : public ReferenceIter {
 public:
  ReferenceFilteredIter(std::function<bool(const plumbing::Reference&)> ff, std::unique_ptr<ReferenceIter> iter)
      : ff_(std::move(ff)), iter_(std::move(iter)) {}

  base::Result<std::shared_ptr<const plumbing::Reference>> Next() override {
    for (;;) {
      auto ref = iter_->Next();
      if (!ref) return ref;
      // A successful result may still hold a null pointer; it is skipped, because `ff_` takes a
      // reference and needs an object.
      if (*ref && ff_(**ref)) return ref;
    }
  }
  void Close() override { iter_->Close(); }

 private:
  std::function<bool(const plumbing::Reference&)> ff_;
  std::unique_ptr<ReferenceIter> iter_;
};

}  // namespace

base::Error ReferenceIter::ForEach(const ReferenceCallback& fn) { return ForEachReferenceIter(*this, fn); }

base::Error ForEachReferenceIter(ReferenceIter& iter, const ReferenceCallback& fn) { return base::ForEachOf(iter, fn); }

base::Result<std::shared_ptr<const plumbing::Reference>> ReferenceSliceIter::Next() {
  if (pos_ >= series_.size()) return std::unexpected(base::ErrEOF);
  return series_[pos_++];
}

std::unique_ptr<ReferenceIter> NewReferenceSliceIter(std::vector<std::shared_ptr<const plumbing::Reference>> series) {
  return std::make_unique<ReferenceSliceIter>(std::move(series));
}

std::unique_ptr<ReferenceIter> NewReferenceFilteredIter(std::function<bool(const plumbing::Reference&)> ff,
                                                        std::unique_ptr<ReferenceIter> iter) {
  return std::make_unique<ReferenceFilteredIter>(std::move(ff), std::move(iter));
}

base::Result<std::shared_ptr<const plumbing::Reference>> ResolveReference(ReferenceStorer& s,
                                                                          const plumbing::ReferenceName& name) {
  ASSIGN_OR_RETURN(auto ref, s.Reference(name));
  for (int depth = 0; ref && ref->Type() == plumbing::ReferenceType::Symbolic; ++depth) {
    // Depths 0 to 1024 each follow one target, 1025 in all. If the reference is still symbolic at
    // depth 1025 the walk fails, which is also what ends a cycle such as a -> b -> a.
    if (depth > kMaxResolveRecursion) return std::unexpected(ErrMaxResolveRecursion);
    ASSIGN_OR_RETURN(ref, s.Reference(ref->Target()));
  }
  return ref;
}

}  // namespace gitengine::plumbing::storer

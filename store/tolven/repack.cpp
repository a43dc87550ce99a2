// Pack upkeep: garbage collection, repack in passes and partial repack.
#include "store/tolven/internal/repository.h"

namespace store::tolven::internal {

base::Error Repository::GarbageCollection(const base::Context&) { return storeapi::ErrNotImplemented; }
base::Error Repository::Repack(const base::Context&, std::string_view, std::string_view, unsigned, bool) {
  return storeapi::ErrNotImplemented;
}
base::Error Repository::PartialRepack(const base::Context&, unsigned, int) { return storeapi::ErrNotImplemented; }

}  // namespace store::tolven::internal

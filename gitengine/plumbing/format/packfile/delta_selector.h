// Choosing how the objects of a pack are written: whole, as a delta the
// storage already holds, or as a new delta against a nearby object of the
// same type within a sliding window over objects sorted by type and size.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/format/packfile/object_to_pack.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::format::packfile {

// The longest delta chain the selector builds.
inline constexpr int kMaxDeltaDepth = 50;

// The sorted candidates of a type are searched in segments side by side,
// each with a window of its own: a segment ends once it has this many
// objects and this many bytes of content behind it.
inline constexpr size_t kMinSegmentObjects = 64;
inline constexpr int64_t kSegmentBytes = 8 << 20;
// The content and indexes one segment's window keeps; beyond it the oldest
// entries are read again when tried.
inline constexpr size_t kWindowMemory = 64 << 20;

using ObjectsToPackList = std::vector<std::unique_ptr<ObjectToPack>>;

class DeltaSelector {
 public:
  // `storer` (not owned) is read one call at a time, also while the
  // segments are searched side by side.
  explicit DeltaSelector(storer::EncodedObjectStorer* storer) : storer_(storer) {}

  // One entry per hash (the hashes must be distinct). With a window of 0 in
  // input order, all whole objects; otherwise sorted by descending type and
  // size, with trees and blobs possibly deltas against other entries of the
  // list (the encoder writes each base first). A read or delta error is
  // returned.
  base::Result<ObjectsToPackList> ObjectsToPack(const std::vector<plumbing::Hash>& hashes, int window);

  // Sets the whole form from the storage when absent (a reused delta, or an
  // object released after the window passed it); a released whole object
  // gets its Object back too.
  base::Error RestoreOriginal(ObjectToPack& obj);
  // Sets Object of a delta kept from the storage when absent: its stored
  // form against the same base, else the whole object (no longer a delta).
  base::Error RestoreStoredDelta(ObjectToPack& obj);

  // The largest delta size accepted for a target (the size of its current
  // Object), by the depths of the chains involved.
  static int64_t DeltaSizeLimit(int64_t target_size, int base_depth, int target_depth, bool target_is_delta);

  // The length of the segment that starts `run`, a list of candidates of
  // one type sorted by size.
  static size_t SegmentLength(std::span<ObjectToPack* const> run);

 private:
  // A stored delta among the objects: its position in the list and its base.
  struct StoredDeltaBase {
    size_t index;
    plumbing::Hash base;
  };
  base::Result<ObjectsToPackList> Collect(const std::vector<plumbing::Hash>& hashes, int window,
                                          std::vector<StoredDeltaBase>& deltas);
  static void KeepStoredDeltas(ObjectsToPackList& objects, const std::vector<StoredDeltaBase>& deltas);
  struct WindowEntry;
  base::Error Load(WindowEntry& e);
  base::Error Walk(std::span<ObjectToPack* const> candidates, int window);

  storer::EncodedObjectStorer* storer_;
  std::mutex storer_mu_;  // one read of storer_ at a time
};

}  // namespace gitengine::plumbing::format::packfile

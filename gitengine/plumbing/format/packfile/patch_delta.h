// Git's delta format: a base's content plus a delta gives the target content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/object.h"

namespace gitengine::plumbing::format::packfile {

// The two sizes a delta starts with.
struct DeltaSizes {
  uint64_t source;
  uint64_t target;
};

// Decodes the leading source and target sizes; ErrInvalidDelta when the delta
// ends inside them or is shorter than 4 bytes.
base::Result<DeltaSizes> DecodeDeltaSizes(std::span<const std::byte> delta);

// The target built from `src` and `delta`, in a new buffer. Fails with
// ErrInvalidDelta (sizes, truncation, ranges) or ErrDeltaCmd (instruction 0).
base::Result<std::vector<std::byte>> PatchDelta(std::span<const std::byte> src, std::span<const std::byte> delta);

// What patching makes of delta bytes left once the target is complete. Reading
// ignores them; a pack taken from a peer must have none, since git and libgit2
// refuse such a delta and the stored pack would be unreadable to them.
enum class DeltaTail { kIgnore, kRefuse };

// The same into `dst`, which is cleared first; on failure its content is
// unspecified. With kRefuse, bytes after the complete target fail with
// ErrInvalidDelta.
base::Error PatchDeltaInto(std::vector<std::byte>& dst, std::span<const std::byte> src,
                           std::span<const std::byte> delta, DeltaTail tail = DeltaTail::kIgnore);

// Reads the whole of `base`, patches it with `delta` and writes the result into
// `target`, whose size is set to the result's length first. On a failure the
// target is left untouched unless its writer failed.
base::Error ApplyDelta(EncodedObject& target, const EncodedObject& base, std::span<const std::byte> delta);

}  // namespace gitengine::plumbing::format::packfile

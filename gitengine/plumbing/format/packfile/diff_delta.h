// Computing deltas: a target's content as copies from a base's content and
// literal inserts, in the delta format that PatchDelta reads.
//
// The base is cut into 16-byte blocks at multiples of 16, each hashed into a
// bucket table; the hash of the 16 bytes at every target position is rolled
// along and looked up there. A match is the longest of the base blocks of
// that hash, run forwards with word compares and then backwards over the
// literals before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/memory_object.h"
#include "gitengine/plumbing/object.h"

namespace gitengine::plumbing::format::packfile {

// Bytes hashed per block.
inline constexpr size_t kDeltaBlockSize = 16;

// Where a target position matches the base, and for how many bytes.
struct DeltaMatch {
  int64_t base_position;
  int64_t length;
};

// The block index of one base. Built on first use and bound to that base
// from then on; reused for every target tried against it.
class DeltaIndex {
 public:
  // Indexes `base`; replaces any earlier index.
  void Init(std::span<const std::byte> base);
  // True until Init has run.
  bool Empty() const { return entries_.empty(); }
  // The memory the index takes.
  size_t HeldBytes() const { return table_.capacity() * sizeof(uint32_t) + entries_.capacity() * sizeof(Entry); }
  // False when no indexed block has the block hash `hash`; true when one may.
  bool MayMatch(uint32_t hash) const {
    const uint32_t begin = table_[hash & mask_];
    return (entries_[begin & kSlotMask].hash == hash) | (begin >> 31);
  }
  // The longest match at target position `t` (16 bytes must remain there)
  // among the indexed base blocks whose hash is `hash`, HashBlock(target, t),
  // or the first of them that runs 4096 bytes or to the target's end; of
  // equal lengths the earliest block. Length 0 for none.
  DeltaMatch FindMatchHashed(std::span<const std::byte> base, std::span<const std::byte> target, size_t t,
                             uint32_t hash) const;

 private:
  struct Entry {
    uint32_t hash;
    uint32_t position;
  };
  // Set in a bucket's first slot when its blocks have more than one hash.
  static constexpr uint32_t kMixed = 0x80000000;
  static constexpr uint32_t kSlotMask = ~kMixed;

  // Bucket -> its first slot in entries_ (with kMixed), one more at the end;
  // an empty bucket starts where the next one does.
  std::vector<uint32_t> table_;
  // Bucket by bucket, each by hash and then position; a last entry of hash 0
  // ends them, which no empty bucket at the end can take for its own.
  std::vector<Entry> entries_;
  uint32_t mask_ = 0;
};

// The hash of the 16 bytes at `p` (which the caller guarantees): their
// remainder, as a 128-bit polynomial, modulo 0xD4C6B32D.
uint32_t HashBlock(std::span<const std::byte> data, size_t p);
// HashBlock at p + 1 from the hash `h` at p: the byte at p leaves the block,
// the byte at p + 16 (which the caller guarantees) enters it.
uint32_t RollBlockHash(uint32_t h, std::span<const std::byte> data, size_t p);

// Appends the delta turning `base` into `target` to `out`; builds `index`
// from `base` when it is empty. With `max_size` above 0, gives up (false)
// as soon as the delta is known to reach that size; what `out` then holds
// is unspecified.
bool DiffDeltaInto(std::vector<std::byte>& out, DeltaIndex& index, std::span<const std::byte> base,
                   std::span<const std::byte> target, size_t max_size = 0);
// The same as a new buffer.
std::vector<std::byte> DiffDelta(DeltaIndex& index, std::span<const std::byte> base,
                                 std::span<const std::byte> target);

// The delta of `target` against `base` as a new object of type OFSDelta;
// errors of reading either content are returned. With `max_size` above 0,
// null when the delta would be that long or longer.
base::Result<std::shared_ptr<EncodedObject>> GetDelta(DeltaIndex& index, const EncodedObject& base,
                                                      const EncodedObject& target, size_t max_size = 0);
// The same from the two contents.
std::shared_ptr<EncodedObject> GetDelta(DeltaIndex& index, std::span<const std::byte> base,
                                        std::span<const std::byte> target, size_t max_size = 0);

// Instruction encodings of the delta format.
void DeltaEncodeSize(std::vector<std::byte>& out, uint64_t size);
// Inserts of `literals`, 127 bytes at most each; nothing for none.
void EncodeInsertOperation(std::vector<std::byte>& out, std::span<const std::byte> literals);
// One copy of `length` (at most 0x10000) bytes from `offset`.
void EncodeCopyOperation(std::vector<std::byte>& out, uint32_t offset, uint32_t length);

}  // namespace gitengine::plumbing::format::packfile

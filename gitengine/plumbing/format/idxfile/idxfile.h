// Git's pack index, version 2 (the .idx beside every pack): object id to
// offset in the pack and CRC-32 of the object's packed bytes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::format::idxfile {

inline const base::Error ErrMalformedIdxFile = base::Error::New("Malformed IDX file");
inline const base::Error ErrUnsupportedVersion = base::Error::New("Unsupported version");
inline const base::Error ErrIdxChecksumMismatch = base::Error::New("idx checksum mismatch");
inline const base::Error ErrIndexNotFinished = base::Error::New("the index still hasn't finished building");

inline constexpr std::array<std::byte, 4> kIdxHeader = {std::byte{0xff}, std::byte{0x74}, std::byte{0x4f},
                                                        std::byte{0x63}};
inline constexpr uint32_t kVersionSupported = 2;

// One object of an index.
struct Entry {
  plumbing::Hash Hash;
  uint32_t CRC32 = 0;
  uint64_t Offset = 0;
};

// Entries one at a time; Next fails with base::ErrEOF once exhausted.
class EntryIter {
 public:
  virtual ~EntryIter() = default;
  [[nodiscard]] virtual base::Result<Entry> Next() = 0;
  virtual base::Error Close() = 0;
};

class Index {
 public:
  virtual ~Index() = default;
  virtual base::Result<bool> Contains(const Hash& h) = 0;
  virtual base::Result<int64_t> Count() = 0;
  // Ascending id order.
  virtual base::Result<std::unique_ptr<EntryIter>> Entries() = 0;
  // Ascending offset order.
  virtual base::Result<std::unique_ptr<EntryIter>> EntriesByOffset() = 0;
  // plumbing::ErrObjectNotFound when absent.
  virtual base::Result<uint32_t> FindCRC32(const Hash& h) = 0;
  // The id of the object starting at `offset`; ErrObjectNotFound otherwise.
  virtual base::Result<Hash> FindHash(int64_t offset) = 0;
  virtual base::Result<int64_t> FindOffset(const Hash& h) = 0;
  // The offset of the entry that follows the one starting at `offset` in
  // the pack, none for the last; ErrObjectNotFound when none starts there.
  virtual base::Result<std::optional<int64_t>> NextOffset(int64_t offset) = 0;
};

// An index held in memory in its file form: the id, CRC-32 and offset words
// of all objects in id order, big-endian, decoded only when asked for (about
// 28 bytes per object). Lookups may run concurrently: the positions by
// offset that the first FindHash sorts (12 bytes per object) have their own
// lock.
class MemoryIndex : public Index {
 public:
  uint32_t Version = 0;
  std::array<uint32_t, 256> Fanout{};
  std::vector<std::byte> Names;     // 20 bytes per object
  std::vector<std::byte> CRC32;     // 4 bytes per object
  std::vector<std::byte> Offset32;  // 4 bytes per object
  std::vector<std::byte> Offset64;  // 8 bytes per large offset
  Hash PackfileChecksum;
  Hash IdxChecksum;

  base::Result<bool> Contains(const Hash& h) override;
  base::Result<int64_t> Count() override;
  base::Result<std::unique_ptr<EntryIter>> Entries() override;
  base::Result<std::unique_ptr<EntryIter>> EntriesByOffset() override;
  base::Result<uint32_t> FindCRC32(const Hash& h) override;
  base::Result<Hash> FindHash(int64_t offset) override;
  base::Result<int64_t> FindOffset(const Hash& h) override;
  base::Result<std::optional<int64_t>> NextOffset(int64_t offset) override;

  // The entry at position i in id order (i below the count).
  Entry EntryAt(size_t i) const;

 private:
  std::optional<size_t> Find(const Hash& h) const;
  uint64_t OffsetAt(size_t i) const;

  struct ByOffset {
    uint64_t offset;
    uint32_t position;  // in id order
  };
  // The entry starting at `offset` among by_offset_, sorted first when
  // needed, or by_offset_.end(); by_offset_mu_ must be held.
  std::vector<ByOffset>::const_iterator AtOffset(int64_t offset);
  std::mutex by_offset_mu_;  // guards the first fill of by_offset_
  std::vector<ByOffset> by_offset_;
};

std::unique_ptr<MemoryIndex> NewMemoryIndex();

}  // namespace gitengine::plumbing::format::idxfile

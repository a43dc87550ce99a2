/*
 * Serializes an index as a 12-byte header, its entries and a SHA-1 over both. Encode refuses what
 * version 2 cannot hold, sorts the caller's entries, then appends them one by one to an Output,
 * which hashes and writes its buffer once it reaches 64 KiB. The digest may only be read after the
 * last flush, since bytes still in the buffer have not been hashed.
 */
#include "gitengine/plumbing/format/index/encoder.h"

#include <algorithm>
#include <vector>

#include "base/text.h"
#include "gitengine/plumbing/format/internal/big_endian.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::format::index {

namespace {

// Ten 32-bit numbers (40 bytes), the 20-byte id and the 16-bit flags.
constexpr size_t kEntryHeaderLength = 62;
// The low 12 bits of the flags hold the name length; a longer name stores 4095 and its end is
// found by its NUL.
constexpr size_t kNameMask = 0x0fff;
constexpr size_t kFlushSize = 64 * 1024;

struct Seconds {
  uint32_t seconds = 0, nanoseconds = 0;
};

base::Result<Seconds> ToSeconds(const std::optional<Time>& t) {
  if (!t) return Seconds{};
  int64_t ns = t->time_since_epoch().count();
  if (ns < 0) return std::unexpected(ErrNegativeTimestamp);
  return Seconds{static_cast<uint32_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

// Collects the file in blocks, hashing and writing each as it fills.
class Output {
 public:
  // The spare 8192 bytes let an entry overrun the threshold without a reallocation, unless its
  // name is very long.
  explicit Output(base::Writer& w) : w_(&w) { buf_.reserve(kFlushSize + 8192); }

  void Uint32(uint32_t v) { format::internal::AppendBigEndian(buf_, v, 4); }
  void Uint16(uint16_t v) { format::internal::AppendBigEndian(buf_, v, 2); }
  void Bytes(std::span<const std::byte> b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  void Zeros(size_t n) { buf_.insert(buf_.end(), n, std::byte{0}); }

  base::Error MaybeFlush() { return buf_.size() >= kFlushSize ? Flush() : base::Error(); }
  base::Error Flush() {
    hasher_.Write(buf_);
    base::Error err = base::WriteAll(*w_, buf_);
    buf_.clear();
    return err;
  }
  Hash Sum() const { return hasher_.Sum(); }

 private:
  base::Writer* w_;
  std::vector<std::byte> buf_;
  Hasher hasher_ = format::internal::NewSha1();
};

}  // namespace

base::Error Encoder::Encode(Index& idx) {
  if (idx.Version != 2) return ErrUnsupportedVersion;
  // Everything that can be refused is checked before the first byte.
  for (const auto& e : idx.Entries) {
    if (e->IntentToAdd || e->SkipWorktree) return ErrUnsupportedVersion;
    // Trying the conversions here is what lets the write loop dereference ToSeconds without a
    // check.
    for (const auto* t : {&e->CreatedAt, &e->ModifiedAt}) {
      if (auto s = ToSeconds(*t); !s) return s.error();
    }
  }

  std::sort(idx.Entries.begin(), idx.Entries.end(), [](const auto& a, const auto& b) {
    int c = a->Name.compare(b->Name);
    return c != 0 ? c < 0 : a->Stage < b->Stage;
  });

  Output out(*w_);
  out.Bytes(base::AsBytes("DIRC"));
  out.Uint32(idx.Version);
  out.Uint32(static_cast<uint32_t>(idx.Entries.size()));
  for (const auto& e : idx.Entries) {
    Seconds created = *ToSeconds(e->CreatedAt), modified = *ToSeconds(e->ModifiedAt);
    out.Uint32(created.seconds);
    out.Uint32(created.nanoseconds);
    out.Uint32(modified.seconds);
    out.Uint32(modified.nanoseconds);
    out.Uint32(e->Dev);
    out.Uint32(e->Inode);
    out.Uint32(e->Mode.value());
    out.Uint32(e->UID);
    out.Uint32(e->GID);
    out.Uint32(e->Size);
    out.Bytes(e->Hash.Bytes());
    size_t length = std::min(e->Name.size(), kNameMask);
    // The stage sits in bits 12 and 13: stage 2 with a 5-byte name gives 0x2005.
    out.Uint16(static_cast<uint16_t>((static_cast<unsigned>(e->Stage) & 3) << 12 | length));
    out.Bytes(base::AsBytes(e->Name));
    // Adds 1 to 8 NULs, never none, so the name is always terminated: 1 after "a" (63 bytes), 8
    // after "ab" (64 bytes).
    out.Zeros(8 - (kEntryHeaderLength + e->Name.size()) % 8);
    RETURN_IF_ERROR(out.MaybeFlush());
  }
  RETURN_IF_ERROR(out.Flush());
  Hash sum = out.Sum();
  // Goes straight to the writer, because the checksum must not be part of its own input.
  return base::WriteAll(*w_, sum.Bytes());
}

}  // namespace gitengine::plumbing::format::index

/*
 * Decodes a pack index into the tables of a MemoryIndex. The stream is read strictly in file
 * order, because the last fanout entry gives the size of the tables and the short offsets give the
 * number of long ones. Every read passes through HashingReader, whose sum is compared with the
 * checksum at the end of the file.
 */
#include "gitengine/plumbing/format/idxfile/decoder.h"

#include <algorithm>
#include <cstring>

#include <fmt/core.h>

#include "gitengine/plumbing/format/internal/big_endian.h"

namespace gitengine::plumbing::format::idxfile {

namespace {

// Grows the target as bytes really arrive, so that a crafted fanout cannot
// make us reserve more than the file holds.
constexpr size_t kChunk = 1 << 20;

// Reads through a buffer and keeps the SHA-1 of every byte read.
class HashingReader {
 public:
  explicit HashingReader(base::Reader* src) : buffered_(src), sha_(internal::NewSha1()) {}

  base::Error Read(std::span<std::byte> dst) {
    RETURN_IF_ERROR(base::ReadFull(buffered_, dst));
    // Only bytes handed out are hashed, so what the buffer has read ahead does not enter the sum.
    sha_.Write(dst);
    return {};
  }
  base::Error Append(std::vector<std::byte>& out, size_t n) {
    out.clear();
    while (out.size() < n) {
      const size_t at = out.size();
      out.resize(at + std::min(kChunk, n - at));
      if (auto err = Read(std::span(out).subspan(at)); err) {
        // The size is already known here, so even an end exactly between two chunks means a
        // cut-off file.
        return base::Is(err, base::ErrEOF) ? base::ErrUnexpectedEOF : err;
      }
    }
    return {};
  }
  Hash Sum() const { return sha_.Sum(); }

 private:
  base::BufferedReader buffered_;
  Hasher sha_;
};

}  // namespace

base::Error Decoder::Decode(MemoryIndex& idx) {
  HashingReader r(source_);
  std::byte head[8];
  RETURN_IF_ERROR(r.Read(std::span(head, 4)));
  if (std::memcmp(head, kIdxHeader.data(), 4) != 0) return ErrMalformedIdxFile;
  RETURN_IF_ERROR(r.Read(std::span(head + 4, 4)));
  idx.Version = internal::BigEndian32(head + 4);
  if (idx.Version > kVersionSupported) return ErrUnsupportedVersion;

  std::byte fanout[256 * 4];
  RETURN_IF_ERROR(r.Read(fanout));
  for (size_t k = 0; k < 256; ++k) {
    idx.Fanout[k] = internal::BigEndian32(fanout + 4 * k);
    // Each entry counts the names whose first byte is at most `k`, so the last is the total.
    if (k > 0 && idx.Fanout[k] < idx.Fanout[k - 1]) {
      return base::Error::WithCause(fmt::format("{}: fanout decreases at {}", ErrMalformedIdxFile.Message(), k),
                                    ErrMalformedIdxFile);
    }
  }
  const size_t n = idx.Fanout[255];
  RETURN_IF_ERROR(r.Append(idx.Names, Hash::kSize * n));
  RETURN_IF_ERROR(r.Append(idx.CRC32, 4 * n));
  RETURN_IF_ERROR(r.Append(idx.Offset32, 4 * n));
  size_t large = 0;
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<uint8_t>(idx.Offset32[4 * i]) & 0x80) ++large;
  }
  RETURN_IF_ERROR(r.Append(idx.Offset64, 8 * large));
  RETURN_IF_ERROR(r.Read(idx.PackfileChecksum.MutableBytes()));
  // The sum must be taken before the next read, as the stored checksum covers everything but
  // itself.
  const Hash computed = r.Sum();
  RETURN_IF_ERROR(r.Read(idx.IdxChecksum.MutableBytes()));
  if (computed != idx.IdxChecksum) return ErrIdxChecksumMismatch;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t word = internal::BigEndian32(idx.Offset32.data() + 4 * i);
    // The low 31 bits are an index into Offset64: with two long offsets only 0 and 1 are valid.
    if ((word & 0x80000000u) && (word & 0x7fffffffu) >= large) return ErrMalformedIdxFile;
  }
  return {};
}

}  // namespace gitengine::plumbing::format::idxfile

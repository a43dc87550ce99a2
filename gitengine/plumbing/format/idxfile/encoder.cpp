/*
 * Streams a MemoryIndex to the destination in file order: header, version and fanout packed into
 * one buffer, then the tables as they already stand in memory. Each of these pieces passes through
 * one lambda that writes, hashes and counts it, so the digest matches what was written. That
 * digest closes the file.
 */
#include "gitengine/plumbing/format/idxfile/encoder.h"

#include "gitengine/plumbing/format/internal/big_endian.h"

namespace gitengine::plumbing::format::idxfile {

std::pair<int64_t, base::Error> Encoder::Encode(MemoryIndex& idx) {
  Hasher sha = internal::NewSha1();
  int64_t written = 0;
  auto put = [&](std::span<const std::byte> bytes) -> base::Error {
    RETURN_IF_ERROR(base::WriteAll(*dest_, bytes));
    sha.Write(bytes);
    written += static_cast<int64_t>(bytes.size());
    return {};
  };
  std::vector<std::byte> head(kIdxHeader.begin(), kIdxHeader.end());
  internal::AppendBigEndian(head, idx.Version, 4);
  for (uint32_t f : idx.Fanout) internal::AppendBigEndian(head, f, 4);
  for (auto part : {std::span<const std::byte>(head), std::span<const std::byte>(idx.Names),
                    std::span<const std::byte>(idx.CRC32), std::span<const std::byte>(idx.Offset32),
                    std::span<const std::byte>(idx.Offset64), std::span<const std::byte>(idx.PackfileChecksum.Bytes())}) {
    if (auto err = put(part); err) return {written, err};
  }
  idx.IdxChecksum = sha.Sum();
  // Bypasses put because the digest does not cover itself; its length is added on return.
  if (auto err = base::WriteAll(*dest_, idx.IdxChecksum.Bytes()); err) return {written, err};
  return {written + static_cast<int64_t>(Hash::kSize), {}};
}

}  // namespace gitengine::plumbing::format::idxfile

/*
 * Reads and writes the small binary pieces that repository files are built from. The fixed-width
 * functions wrap the Read and Write templates of the header, while the delimiter and content scans
 * work on a BufferedSource where they can, taking bytes with Fill and giving back what they used
 * with Consume.
 */
#include "gitengine/utils/binary/binary.h"

#include <cstring>
#include <optional>

namespace gitengine::utils::binary {

base::Result<uint16_t> ReadUint16(base::Reader& r) {
  uint16_t v = 0;
  RETURN_IF_ERROR(Read(r, v));
  return v;
}

base::Result<uint32_t> ReadUint32(base::Reader& r) {
  uint32_t v = 0;
  RETURN_IF_ERROR(Read(r, v));
  return v;
}

base::Error WriteUint32(base::Writer& w, uint32_t v) { return Write(w, v); }

base::Error WriteUint64(base::Writer& w, uint64_t v) { return Write(w, v); }

base::Result<plumbing::Hash> ReadHash(base::Reader& r) {
  plumbing::Hash h;
  RETURN_IF_ERROR(base::ReadFull(r, h.MutableBytes()));
  return h;
}

// `out` gathers the run across refills, and is dropped if Fill fails before the delimiter is
// found.
base::Result<std::string> ReadUntilFromBufioReader(base::BufferedSource& r, std::byte delim) {
  std::string out;
  for (;;) {
    auto avail = r.Fill();
    if (!avail) return std::unexpected(avail.error());
    const void* hit = std::memchr(avail->data(), static_cast<int>(delim), avail->size());
    size_t n = hit ? static_cast<size_t>(static_cast<const std::byte*>(hit) - avail->data()) : avail->size();
    out.append(reinterpret_cast<const char*>(avail->data()), n);
    if (hit) {
      // The extra one steps over the delimiter, which isn't part of the result.
      r.Consume(n + 1);
      return out;
    }
    r.Consume(n);
  }
}

base::Result<std::string> ReadUntil(base::Reader& r, std::byte delim) {
  if (auto* buffered = dynamic_cast<base::BufferedSource*>(&r)) return ReadUntilFromBufioReader(*buffered, delim);
  std::string out;
  out.reserve(16);
  // A plain reader can't take bytes back, so reading more than one at a time could swallow data
  // beyond the delimiter.
  std::byte b[1];
  for (;;) {
    RETURN_IF_ERROR(base::ReadFull(r, b));
    if (b[0] == delim) return out;
    out.push_back(static_cast<char>(b[0]));
  }
}

base::Result<int64_t> ReadVariableWidthInt(base::Reader& r) {
  std::byte b[1];
  RETURN_IF_ERROR(base::ReadFull(r, b));
  // Unsigned arithmetic: an overlong run from a corrupt pack wraps instead of
  // overflowing; the pack's own offset checks reject the result.
  auto c = static_cast<uint8_t>(b[0]);
  uint64_t v = c & 0x7f;
  while (c & 0x80) {
    RETURN_IF_ERROR(base::ReadFull(r, b));
    c = static_cast<uint8_t>(b[0]);
    v = ((v + 1) << 7) + (c & 0x7f);
  }
  return static_cast<int64_t>(v);
}

// Fills the buffer from its end, lowest seven bits first. For 16512 the last byte is 0x00 and 129
// remains; less one gives 0x80 and leaves 1; less one gives 0x80 again and leaves 0, so the output
// is 80 80 00. Ten bytes hold the ten seven-bit groups a 64-bit value can need.
base::Error WriteVariableWidthInt(base::Writer& w, int64_t n) {
  std::byte buf[10];
  size_t at = sizeof buf;
  auto u = static_cast<uint64_t>(n);
  buf[--at] = static_cast<std::byte>(u & 0x7f);
  for (u >>= 7; u != 0; u >>= 7) {
    --u;
    buf[--at] = static_cast<std::byte>(0x80 | (u & 0x7f));
  }
  return base::WriteAll(w, std::span<const std::byte>(buf + at, sizeof buf - at));
}

base::Result<bool> IsBinary(base::Reader& r) {
  constexpr size_t kSniffLen = 8000;
  auto* source = dynamic_cast<base::BufferedSource*>(&r);
  std::optional<base::BufferedReader> own;
  if (source == nullptr) source = &own.emplace(&r, 4096);
  size_t seen = 0;
  while (seen < kSniffLen) {
    auto avail = source->Fill();
    if (!avail) {
      if (base::Is(avail.error(), base::ErrEOF)) return false;
      return std::unexpected(avail.error());
    }
    // Capped so that a zero at index 8000 or later in the same buffer isn't counted.
    size_t n = std::min(avail->size(), kSniffLen - seen);
    if (std::memchr(avail->data(), 0, n) != nullptr) return true;
    source->Consume(n);
    seen += n;
  }
  return false;
}

}  // namespace gitengine::utils::binary

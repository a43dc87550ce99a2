// Big-endian words in byte arrays and plain SHA-1 states, shared by the pack,
// pack index and index file formats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::format::internal {

inline uint16_t BigEndian16(const std::byte* p) {
  return static_cast<uint16_t>((uint16_t{static_cast<uint8_t>(p[0])} << 8) | uint16_t{static_cast<uint8_t>(p[1])});
}

inline uint32_t BigEndian32(const std::byte* p) {
  return (uint32_t{static_cast<uint8_t>(p[0])} << 24) | (uint32_t{static_cast<uint8_t>(p[1])} << 16) |
         (uint32_t{static_cast<uint8_t>(p[2])} << 8) | uint32_t{static_cast<uint8_t>(p[3])};
}

// Appends the low `bytes` bytes of `v`, most significant first.
inline void AppendBigEndian(std::vector<std::byte>& out, uint64_t v, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>(v >> shift));
}

// A SHA-1 state fed with nothing yet (no object header).
inline Hasher NewSha1() {
  Hasher h(ObjectType::Invalid, 0);
  h.Reset();
  return h;
}

}  // namespace gitengine::plumbing::format::internal

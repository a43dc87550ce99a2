// Big-endian integers, the pack format's variable-width offsets, hashes,
// delimited byte runs and the binary-content test.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::utils::binary {

namespace internal {

template <class T>
struct IsByteArray : std::false_type {};
template <class E, size_t N>
struct IsByteArray<std::array<E, N>> : std::bool_constant<sizeof(E) == 1> {};
template <class E, size_t N>
struct IsByteArray<E[N]> : std::bool_constant<sizeof(E) == 1> {};

// Integers of 8 to 64 bits and arrays of bytes.
template <class T>
concept FixedSize = (std::is_integral_v<T> && !std::is_same_v<T, bool>) || IsByteArray<T>::value;

template <class T>
void Decode(const std::byte* p, T& v) {
  if constexpr (std::is_integral_v<T>) {
    std::make_unsigned_t<T> u = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
      u = static_cast<std::make_unsigned_t<T>>(u << 8 | static_cast<uint8_t>(p[i]));
    v = static_cast<T>(u);
  } else {
    std::memcpy(&v, p, sizeof(T));
  }
}

template <class T>
void Encode(const T& v, std::byte* p) {
  if constexpr (std::is_integral_v<T>) {
    auto u = static_cast<std::make_unsigned_t<T>>(v);
    for (size_t i = sizeof(T); i-- > 0;) {
      p[i] = static_cast<std::byte>(u & 0xff);
      if constexpr (sizeof(T) > 1) u >>= 8;
    }
  } else {
    std::memcpy(p, &v, sizeof(T));
  }
}

}  // namespace internal

// Fills each value in order, big-endian, from `r`: integers of 8 to 64 bits
// and byte arrays. Returns the first failure (ErrEOF before the first byte of
// a value, ErrUnexpectedEOF within one).
template <internal::FixedSize... T>
base::Error Read(base::Reader& r, T&... values) {
  base::Error err;
  auto one = [&](auto& v) {
    if (err) return;
    std::byte buf[sizeof(v)];
    err = base::ReadFull(r, buf);
    if (!err) internal::Decode(buf, v);
  };
  (one(values), ...);
  return err;
}

// Writes each value in order, big-endian, in one write.
template <internal::FixedSize... T>
base::Error Write(base::Writer& w, const T&... values) {
  std::byte buf[(sizeof(T) + ... + 0)];
  size_t at = 0;
  ((internal::Encode(values, buf + at), at += sizeof(T)), ...);
  return base::WriteAll(w, std::span<const std::byte>(buf, at));
}

base::Result<uint16_t> ReadUint16(base::Reader& r);
base::Result<uint32_t> ReadUint32(base::Reader& r);
base::Error WriteUint32(base::Writer& w, uint32_t v);
base::Error WriteUint64(base::Writer& w, uint64_t v);

// Exactly 20 bytes; never a partly filled hash.
base::Result<plumbing::Hash> ReadHash(base::Reader& r);

// The bytes before the first `delim`, which is consumed. The end of the
// stream before the delimiter gives ErrEOF and no bytes. A BufferedSource is
// scanned in its buffer; any other reader is read one byte at a time.
base::Result<std::string> ReadUntil(base::Reader& r, std::byte delim);
base::Result<std::string> ReadUntilFromBufioReader(base::BufferedSource& r, std::byte delim);

// The offset encoding of ofs-delta entries: each continuation byte adds one
// before shifting, so no value has two encodings (128 is 0x80 0x00).
base::Result<int64_t> ReadVariableWidthInt(base::Reader& r);
base::Error WriteVariableWidthInt(base::Writer& w, int64_t n);

// True when a zero byte appears in the first 8000 bytes. Reads ahead through
// a buffer, so `r` is spent afterwards.
base::Result<bool> IsBinary(base::Reader& r);

}  // namespace gitengine::utils::binary

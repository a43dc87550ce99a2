// Object ids: the SHA-1 of an object's type, size and content.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "gitengine/plumbing/object_type.h"

namespace gitengine::plumbing {

// The 20-byte id of a git object. The zero hash stands for no object, or an
// id not known yet. Ordered bytewise (unsigned, first byte most significant).
class Hash {
 public:
  static constexpr size_t kSize = 20;
  static constexpr size_t kHexSize = 40;

  constexpr Hash() = default;
  // The id whose raw bytes these are.
  static Hash FromBytes(std::span<const std::byte, kSize> raw) {
    Hash h;
    std::memcpy(h.bytes_.data(), raw.data(), kSize);
    return h;
  }

  bool IsZero() const;
  // 40 lowercase hexadecimal digits.
  std::string String() const;
  // Writes the 40 digits into `out` without allocating.
  void AppendHex(std::string& out) const;

  // The raw bytes, for readers and writers.
  std::span<const std::byte, kSize> Bytes() const {
    return std::span<const std::byte, kSize>(reinterpret_cast<const std::byte*>(bytes_.data()), kSize);
  }
  std::span<std::byte, kSize> MutableBytes() {
    return std::span<std::byte, kSize>(reinterpret_cast<std::byte*>(bytes_.data()), kSize);
  }
  uint8_t operator[](size_t i) const { return bytes_[i]; }

  // In words: ids are compared in every hash-table look-up, and the
  // bytewise default calls memcmp.
  friend bool operator==(const Hash& a, const Hash& b) {
    uint64_t a0, a1, b0, b1;
    uint32_t a2, b2;
    std::memcpy(&a0, a.bytes_.data(), 8);
    std::memcpy(&b0, b.bytes_.data(), 8);
    std::memcpy(&a1, a.bytes_.data() + 8, 8);
    std::memcpy(&b1, b.bytes_.data() + 8, 8);
    std::memcpy(&a2, a.bytes_.data() + 16, 4);
    std::memcpy(&b2, b.bytes_.data() + 16, 4);
    return ((a0 ^ b0) | (a1 ^ b1) | (a2 ^ b2)) == 0;
  }
  friend std::strong_ordering operator<=>(const Hash&, const Hash&) = default;

 private:
  std::array<uint8_t, kSize> bytes_{};
};

inline constexpr Hash ZeroHash{};

// Decodes hexadecimal digits of either case, two per byte, from the start;
// stops before the first pair holding a non-digit and before a lone trailing
// digit. Fewer than 20 bytes leave the rest zero; more are ignored. Never fails.
Hash NewHash(std::string_view text);

// A list of hashes and its ascending sort.
using HashSlice = std::vector<Hash>;
void HashesSort(HashSlice& hashes);

// A running SHA-1 state already fed with the object header
// "<type name> <decimal size>\0". Not copyable; movable.
class Hasher {
 public:
  Hasher(ObjectType t, int64_t size);
  // A copy goes on from the state so far on its own.
  Hasher(const Hasher& other);
  Hasher& operator=(const Hasher& other);
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;
  ~Hasher();

  void Write(std::span<const std::byte> data);
  // The digest so far; the state goes on.
  plumbing::Hash Sum() const;
  // Starts over with an empty state (without the header).
  void Reset();
  static constexpr size_t BlockSize() { return 64; }
  static constexpr size_t Size() { return Hash::kSize; }

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Hasher NewHasher(ObjectType t, int64_t size);

// Git's object id of `content` typed `t`.
Hash ComputeHash(ObjectType t, std::span<const std::byte> content);

// For test output.
std::ostream& operator<<(std::ostream& os, const Hash& h);

}  // namespace gitengine::plumbing

template <>
struct std::hash<gitengine::plumbing::Hash> {
  size_t operator()(const gitengine::plumbing::Hash& h) const noexcept {
    // The bytes of a SHA-1 are already evenly spread.
    size_t v;
    std::memcpy(&v, h.Bytes().data(), sizeof v);
    return v;
  }
};

template <>
struct fmt::formatter<gitengine::plumbing::Hash> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(const gitengine::plumbing::Hash& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{}", std::string_view(h.String()));
  }
};

// Little-endian fields of zip records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace foundation::zip::internal {

// Reads fields one after the other; the caller checks Remaining() first.
class LeCursor {
 public:
  // The span is only a view, so the bytes behind it must outlive the cursor and the spans it hands
  // out.
  explicit LeCursor(std::span<const std::byte> data) : data_(data) {}
  size_t Remaining() const { return data_.size() - pos_; }
  uint8_t U8() { return static_cast<uint8_t>(data_[pos_++]); }
  uint16_t U16() { return static_cast<uint16_t>(Take(2)); }
  uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
  uint64_t U64() { return Take(8); }
  void Skip(size_t n) { pos_ += n; }
  // Gives a view into the same data, not a copy, and moves past it. Wrapped in a new LeCursor, the
  // view confines a nested field to its own n bytes.
  std::span<const std::byte> Bytes(size_t n) {
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  // Goes from the highest address down, so the first byte ends in the low bits: 50 4b 03 04 gives
  // 0x04034b50.
  uint64_t Take(int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + static_cast<size_t>(i)]);
    pos_ += static_cast<size_t>(n);
    return v;
  }
  std::span<const std::byte> data_;
  size_t pos_ = 0;
};

// Appends the low n bytes of v, lowest first, and drops higher ones: 0x0102 with n = 2 appends 02
// 01.
inline void PutLe(std::string& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void PutU16(std::string& out, uint16_t v) { PutLe(out, v, 2); }
inline void PutU32(std::string& out, uint32_t v) { PutLe(out, v, 4); }
inline void PutU64(std::string& out, uint64_t v) { PutLe(out, v, 8); }

inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

}  // namespace foundation::zip::internal

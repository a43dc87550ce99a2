#include "gitengine/plumbing/format/packfile/patch_delta.h"

#include <algorithm>
#include <cstring>

#include "base/io.h"
#include "gitengine/plumbing/format/packfile/error.h"
#include "gitengine/plumbing/format/packfile/pool.h"

namespace gitengine::plumbing::format::packfile {

namespace {

constexpr size_t kMinDeltaSize = 4;
// Room reserved up front at most; a larger target grows as its instructions
// really produce bytes, so a declared size alone cannot exhaust memory.
constexpr uint64_t kMaxReserve = 64 << 20;

// Little-endian 7-bit groups; false when the delta ends inside the number or
// the value does not fit in 64 bits.
bool DecodeLEB128(std::span<const std::byte> in, size_t& pos, uint64_t& value) {
  value = 0;
  for (unsigned shift = 0; pos < in.size(); shift += 7) {
    auto b = static_cast<uint8_t>(in[pos++]);
    if (shift >= 64) return false;
    value |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

// Reads the bytes announced by `mask` bits (byte i when bit i is set) as a
// little-endian value.
bool DecodeMasked(std::span<const std::byte> in, size_t& pos, uint8_t cmd, unsigned first_bit, unsigned count,
                  uint64_t& value) {
  value = 0;
  for (unsigned i = 0; i < count; ++i) {
    if (!(cmd & (1u << (first_bit + i)))) continue;
    if (pos >= in.size()) return false;
    value |= uint64_t{static_cast<uint8_t>(in[pos++])} << (8 * i);
  }
  return true;
}

}  // namespace

base::Result<DeltaSizes> DecodeDeltaSizes(std::span<const std::byte> delta) {
  if (delta.size() < kMinDeltaSize) return std::unexpected(ErrInvalidDelta);
  size_t pos = 0;
  DeltaSizes sizes{};
  if (!DecodeLEB128(delta, pos, sizes.source) || !DecodeLEB128(delta, pos, sizes.target)) {
    return std::unexpected(ErrInvalidDelta);
  }
  return sizes;
}

base::Error PatchDeltaInto(std::vector<std::byte>& dst, std::span<const std::byte> src,
                           std::span<const std::byte> delta, DeltaTail tail) {
  dst.clear();
  if (delta.size() < kMinDeltaSize) return ErrInvalidDelta;
  size_t pos = 0;
  uint64_t source_size = 0, target_size = 0;
  if (!DecodeLEB128(delta, pos, source_size) || source_size != src.size()) return ErrInvalidDelta;
  if (!DecodeLEB128(delta, pos, target_size)) return ErrInvalidDelta;

  dst.reserve(static_cast<size_t>(std::min(target_size, kMaxReserve)));
  uint64_t remaining = target_size;
  while (remaining > 0) {
    if (pos >= delta.size()) return ErrInvalidDelta;
    auto cmd = static_cast<uint8_t>(delta[pos++]);
    if (cmd & 0x80) {
      uint64_t offset = 0, size = 0;
      if (!DecodeMasked(delta, pos, cmd, 0, 4, offset) || !DecodeMasked(delta, pos, cmd, 4, 3, size)) {
        return ErrInvalidDelta;
      }
      if (size == 0) size = 0x10000;
      // An instruction may not write past the declared target: the declared
      // size bounds what a delta can make us allocate.
      if (size > remaining || offset + size < offset || offset + size > src.size()) return ErrInvalidDelta;
      const auto* from = src.data() + offset;
      dst.insert(dst.end(), from, from + size);
      remaining -= size;
    } else if (cmd != 0) {
      uint64_t size = cmd;
      if (size > remaining || size > delta.size() - pos) return ErrInvalidDelta;
      dst.insert(dst.end(), delta.begin() + static_cast<ptrdiff_t>(pos),
                 delta.begin() + static_cast<ptrdiff_t>(pos + size));
      pos += size;
      remaining -= size;
    } else {
      return ErrDeltaCmd;
    }
  }
  if (tail == DeltaTail::kRefuse && pos != delta.size()) return ErrInvalidDelta;
  return {};
}

base::Result<std::vector<std::byte>> PatchDelta(std::span<const std::byte> src, std::span<const std::byte> delta) {
  std::vector<std::byte> out;
  RETURN_IF_ERROR(PatchDeltaInto(out, src, delta));
  return out;
}

base::Error ApplyDelta(EncodedObject& target, const EncodedObject& base, std::span<const std::byte> delta) {
  ASSIGN_OR_RETURN(auto reader, base.Reader());
  auto src = GetByteBuffer();
  auto result = GetByteBuffer();
  base::Error err = [&]() -> base::Error {
    src->resize(static_cast<size_t>(std::max<int64_t>(base.Size(), 0)));
    RETURN_IF_ERROR(base::ReadFull(*reader, *src));
    return PatchDeltaInto(*result, *src, delta);
  }();
  err = base::CheckClose(*reader, std::move(err));
  RETURN_IF_ERROR(err);
  ASSIGN_OR_RETURN(auto writer, target.Writer());
  target.SetSize(static_cast<int64_t>(result->size()));
  return base::CheckClose(*writer, base::WriteAll(*writer, *result));
}

}  // namespace gitengine::plumbing::format::packfile

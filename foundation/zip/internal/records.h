// Signatures and fixed sizes of the zip records.
#pragma once

#include <cstdint>

namespace foundation::zip::internal {

// Signatures are written as LeCursor::U32 returns them: this one is the bytes 50 4b 03 04 in the
// archive.
inline constexpr uint32_t kFileHeaderSignature = 0x04034b50;
inline constexpr uint32_t kDirectoryHeaderSignature = 0x02014b50;
inline constexpr uint32_t kDirectoryEndSignature = 0x06054b50;
inline constexpr uint32_t kDirectory64LocSignature = 0x07064b50;
inline constexpr uint32_t kDirectory64EndSignature = 0x06064b50;
inline constexpr uint32_t kDataDescriptorSignature = 0x08074b50;

// The lengths cover the fixed part with its signature; names, extra blocks and comments come after
// it.
inline constexpr int kFileHeaderLen = 30;
inline constexpr int kDirectoryHeaderLen = 46;
inline constexpr int kDirectoryEndLen = 22;
inline constexpr int kDirectory64LocLen = 20;
inline constexpr int kDirectory64EndLen = 56;
inline constexpr int kDataDescriptorLen = 16;  // with the signature, 32-bit sizes

// Tags of extra fields, each followed by a 16-bit size.
inline constexpr uint16_t kZip64ExtraID = 0x0001;
inline constexpr uint16_t kNtfsExtraID = 0x000a;
inline constexpr uint16_t kUnixExtraID = 0x000d;
inline constexpr uint16_t kExtTimeExtraID = 0x5455;
inline constexpr uint16_t kInfoZipUnixExtraID = 0x5855;

inline constexpr uint16_t kZipVersion20 = 20;
inline constexpr uint16_t kZipVersion45 = 45;
// In a 32-bit size or offset this value means that the real one stands in a zip64 record or field.
inline constexpr uint32_t kUint32Max = 0xffffffff;
inline constexpr uint16_t kUint16Max = 0xffff;

}  // namespace foundation::zip::internal

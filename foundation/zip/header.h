// The header of one zip entry and what reading and writing archives share:
// MS-DOS times with the zone they imply, file modes and the UTF-8 test for
// names. All records of the format are little-endian.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace foundation::zip {

// Compression methods.
inline constexpr uint16_t kStore = 0;
inline constexpr uint16_t kDeflate = 8;

// General-purpose flag bits.
inline constexpr uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr uint16_t kFlagUTF8 = 0x0800;

// A moment with a fixed offset from UTC.
struct Time {
  int64_t unix_seconds = 0;  // seconds since 1970-01-01 00:00:00 UTC
  int32_t nanoseconds = 0;
  int32_t offset_seconds = 0;  // the zone, seconds east of UTC

  friend bool operator==(const Time&, const Time&) = default;
};

// File modes: the nine permission bits and these type and flag bits.
using FileMode = uint32_t;
inline constexpr FileMode kModeDir = 1u << 31;
inline constexpr FileMode kModeSymlink = 1u << 27;
inline constexpr FileMode kModeDevice = 1u << 26;
inline constexpr FileMode kModeNamedPipe = 1u << 25;
inline constexpr FileMode kModeSocket = 1u << 24;
inline constexpr FileMode kModeSetuid = 1u << 23;
inline constexpr FileMode kModeSetgid = 1u << 22;
inline constexpr FileMode kModeCharDevice = 1u << 21;
inline constexpr FileMode kModeSticky = 1u << 20;
inline constexpr FileMode kModeIrregular = 1u << 19;
inline constexpr FileMode kModePerm = 0777;

struct FileHeader;

// A header seen as the properties of a file.
struct HeaderFileInfo {
  std::string Name;  // the last element of the entry's path
  uint64_t Size = 0;
  bool IsDir = false;
  Time ModTime;
  FileMode Mode = 0;
  const FileHeader* Sys = nullptr;  // the header it was made from
};

struct FileHeader {
  std::string Name;  // "/" separates elements; a trailing "/" marks a directory
  std::string Comment;
  bool NonUTF8 = false;  // name and comment are known not to be UTF-8
  uint16_t CreatorVersion = 0;  // high byte: host system
  uint16_t ReaderVersion = 0;
  uint16_t Flags = 0;
  uint16_t Method = 0;
  std::optional<Time> Modified;  // set by the caller when writing
  uint16_t ModifiedTime = 0;  // MS-DOS time
  uint16_t ModifiedDate = 0;  // MS-DOS date
  uint32_t CRC32 = 0;
  uint32_t CompressedSize = 0;  // 0xFFFFFFFF when only the 64-bit size is right
  uint32_t UncompressedSize = 0;
  uint64_t CompressedSize64 = 0;
  uint64_t UncompressedSize64 = 0;
  std::string Extra;  // the raw extra-field block
  uint32_t ExternalAttrs = 0;

  HeaderFileInfo FileInfo() const;
  // The MS-DOS time, read as UTC.
  Time ModTime() const;
  // Sets Modified to t in UTC and the MS-DOS fields from that UTC time.
  void SetModTime(Time t);
  FileMode Mode() const;
  // Marks the header as made on Unix and stores the mode in the external attributes.
  void SetMode(FileMode mode);
};

// Whether s is valid UTF-8, and whether it needs the UTF-8 flag (any code
// point outside 0x20..0x7D, or a backslash).
std::pair<bool, bool> DetectUTF8(std::string_view s);

// The UTC time of an MS-DOS date and time; fields out of range carry over as
// calendar arithmetic does (date and time 0 give 1979-11-30 00:00:00).
Time MsDosTimeToTime(uint16_t dos_date, uint16_t dos_time);
// {date, time} from the calendar fields of t in its own zone.
std::pair<uint16_t, uint16_t> TimeToMsDosTime(const Time& t);
// The fixed zone (seconds east of UTC) for a difference between local and UTC
// time: rounded to 15 minutes, and 0 when outside -12 h .. +14 h.
int32_t TimeZone(std::chrono::nanoseconds offset);

}  // namespace foundation::zip

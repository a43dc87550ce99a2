#include "foundation/zip/header.h"

#include <tuple>

#include "foundation/zip/internal/calendar.h"

namespace foundation::zip {

namespace {

// Host systems in the high byte of the version made by.
constexpr int kCreatorFAT = 0;
constexpr int kCreatorUnix = 3;
constexpr int kCreatorNTFS = 11;
constexpr int kCreatorVFAT = 14;
constexpr int kCreatorMacOSX = 19;

// Unix file types and flags as stored in the external attributes.
constexpr uint32_t kUnixIFMT = 0xf000;
constexpr uint32_t kUnixIFSOCK = 0xc000;
constexpr uint32_t kUnixIFLNK = 0xa000;
constexpr uint32_t kUnixIFREG = 0x8000;
constexpr uint32_t kUnixIFBLK = 0x6000;
constexpr uint32_t kUnixIFDIR = 0x4000;
constexpr uint32_t kUnixIFCHR = 0x2000;
constexpr uint32_t kUnixIFIFO = 0x1000;
constexpr uint32_t kUnixISUID = 0x800;
constexpr uint32_t kUnixISGID = 0x400;
constexpr uint32_t kUnixISVTX = 0x200;

constexpr uint32_t kMsdosDir = 0x10;
constexpr uint32_t kMsdosReadOnly = 0x01;

FileMode UnixModeToFileMode(uint32_t m) {
  FileMode mode = m & kModePerm;
  switch (m & kUnixIFMT) {
    case kUnixIFBLK: mode |= kModeDevice; break;
    case kUnixIFCHR: mode |= kModeDevice | kModeCharDevice; break;
    case kUnixIFDIR: mode |= kModeDir; break;
    case kUnixIFIFO: mode |= kModeNamedPipe; break;
    case kUnixIFLNK: mode |= kModeSymlink; break;
    case kUnixIFSOCK: mode |= kModeSocket; break;
    default: break;
  }
  if (m & kUnixISGID) mode |= kModeSetgid;
  if (m & kUnixISUID) mode |= kModeSetuid;
  if (m & kUnixISVTX) mode |= kModeSticky;
  return mode;
}

FileMode MsdosModeToFileMode(uint32_t m) {
  FileMode mode = (m & kMsdosDir) ? (kModeDir | 0777) : 0666;
  if (m & kMsdosReadOnly) mode &= ~FileMode{0222};
  return mode;
}

uint32_t FileModeToUnixMode(FileMode mode) {
  uint32_t m;
  if (mode & kModeDir) {
    m = kUnixIFDIR;
  } else if (mode & kModeSymlink) {
    m = kUnixIFLNK;
  } else if (mode & kModeNamedPipe) {
    m = kUnixIFIFO;
  } else if (mode & kModeSocket) {
    m = kUnixIFSOCK;
  } else if (mode & kModeDevice) {
    m = (mode & kModeCharDevice) ? kUnixIFCHR : kUnixIFBLK;
  } else {
    m = kUnixIFREG;
  }
  if (mode & kModeSetuid) m |= kUnixISUID;
  if (mode & kModeSetgid) m |= kUnixISGID;
  if (mode & kModeSticky) m |= kUnixISVTX;
  return m | (mode & kModePerm);
}

// Decodes one code point; an invalid sequence (overlong, surrogate, beyond
// U+10FFFF, truncated) gives {-1, 1}.
std::pair<int32_t, size_t> DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp, min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < n) return {-1, 1};
  for (size_t i = 1; i < n; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

}  // namespace

std::pair<bool, bool> DetectUTF8(std::string_view s) {
  bool require = false;
  for (size_t i = 0; i < s.size();) {
    auto [cp, size] = DecodeRune(s.substr(i));
    i += size;
    if (cp < 0x20 || cp > 0x7D || cp == 0x5C) {
      if (cp < 0) return {false, false};
      require = true;
    }
  }
  return {true, require};
}

Time MsDosTimeToTime(uint16_t dos_date, uint16_t dos_time) {
  const int64_t days = internal::DaysFromCivil(1980 + (dos_date >> 9), (dos_date >> 5) & 0x0F, 1) +
                       (dos_date & 0x1F) - 1;
  const int64_t seconds = int64_t{dos_time >> 11} * 3600 + ((dos_time >> 5) & 0x3F) * 60 + (dos_time & 0x1F) * 2;
  return Time{.unix_seconds = days * 86400 + seconds};
}

std::pair<uint16_t, uint16_t> TimeToMsDosTime(const Time& t) {
  const int64_t local = t.unix_seconds + t.offset_seconds;
  const int64_t days = internal::FloorDiv(local, 86400);
  const int64_t of_day = local - days * 86400;
  const internal::Civil c = internal::CivilFromDays(days);
  const auto date = static_cast<uint16_t>(c.day + c.month * 32 + (c.year - 1980) * 512);
  const auto time = static_cast<uint16_t>((of_day % 60) / 2 + (of_day / 60 % 60) * 32 + (of_day / 3600) * 2048);
  return {date, time};
}

int32_t TimeZone(std::chrono::nanoseconds offset) {
  using namespace std::chrono;
  constexpr nanoseconds kAlias = minutes(15);
  // Round half away from zero to a multiple of 15 minutes.
  const nanoseconds half = kAlias / 2;
  nanoseconds rounded = offset >= nanoseconds::zero() ? (offset + half) / kAlias * kAlias
                                                      : -((-offset + half) / kAlias * kAlias);
  if (rounded < hours(-12) || rounded > hours(14)) rounded = nanoseconds::zero();
  return static_cast<int32_t>(duration_cast<seconds>(rounded).count());
}

Time FileHeader::ModTime() const { return MsDosTimeToTime(ModifiedDate, ModifiedTime); }

void FileHeader::SetModTime(Time t) {
  t.offset_seconds = 0;
  Modified = t;
  std::tie(ModifiedDate, ModifiedTime) = TimeToMsDosTime(t);
}

FileMode FileHeader::Mode() const {
  FileMode mode = 0;
  switch (CreatorVersion >> 8) {
    case kCreatorUnix:
    case kCreatorMacOSX: mode = UnixModeToFileMode(ExternalAttrs >> 16); break;
    case kCreatorNTFS:
    case kCreatorVFAT:
    case kCreatorFAT: mode = MsdosModeToFileMode(ExternalAttrs); break;
    default: break;
  }
  if (!Name.empty() && Name.back() == '/') mode |= kModeDir;
  return mode;
}

void FileHeader::SetMode(FileMode mode) {
  CreatorVersion = static_cast<uint16_t>((CreatorVersion & 0xff) | (kCreatorUnix << 8));
  ExternalAttrs = FileModeToUnixMode(mode) << 16;
  if (mode & kModeDir) ExternalAttrs |= kMsdosDir;
  if ((mode & 0200) == 0) ExternalAttrs |= kMsdosReadOnly;
}

HeaderFileInfo FileHeader::FileInfo() const {
  HeaderFileInfo info;
  std::string_view name = Name;
  while (!name.empty() && name.back() == '/') name.remove_suffix(1);
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  info.Name = name.empty() ? "." : std::string(name);
  info.Size = UncompressedSize64 != 0 ? UncompressedSize64 : UncompressedSize;
  info.Mode = Mode();
  info.IsDir = (info.Mode & kModeDir) != 0;
  info.ModTime = ModTime();
  info.Sys = this;
  return info;
}

}  // namespace foundation::zip

/*
 * Converts between stat modes, the portable OSFileMode bits and git's own modes, and renders the
 * latter two as text. A file on disk goes through FromStat and then NewFromOSFileMode to reach a
 * git mode; ToOSFileMode leads back. The way back loses detail: a submodule becomes a plain
 * directory, and the deprecated mode becomes 0644, which converts to Regular.
 */
#include "gitengine/plumbing/filemode/filemode.h"

#include <sys/stat.h>

#include <ostream>

#include <fmt/format.h>

#include "base/number.h"

namespace gitengine::plumbing::filemode {

OSFileMode OSFileMode::FromStat(uint32_t st_mode) {
  uint32_t bits = st_mode & Perm;
  switch (st_mode & S_IFMT) {
    case S_IFREG:
      break;
    case S_IFDIR:
      bits |= Dir;
      break;
    case S_IFLNK:
      bits |= Symlink;
      break;
    case S_IFIFO:
      bits |= NamedPipe;
      break;
    case S_IFSOCK:
      bits |= Socket;
      break;
    case S_IFBLK:
      bits |= Device;
      break;
    case S_IFCHR:
      // Character devices carry both bits, so a test for Device alone matches block and character
      // devices alike.
      bits |= Device | CharDevice;
      break;
    default:
      bits |= Irregular;
      break;
  }
  if (st_mode & S_ISUID) bits |= Setuid;
  if (st_mode & S_ISGID) bits |= Setgid;
  if (st_mode & S_ISVTX) bits |= Sticky;
  return OSFileMode{bits};
}

std::string OSFileMode::String() const {
  // The letter at index i stands for bit 31 - i, so the order must follow the constants of
  // OSFileMode: "d" is bit 31 and "?" is bit 19. Device | CharDevice, bits 26 and 21, gives "Dc".
  static constexpr std::string_view kKinds = "dalTLDpSugct?";
  std::string out;
  for (size_t i = 0; i < kKinds.size(); ++i) {
    if (bits & (1u << (31 - i))) out.push_back(kKinds[i]);
  }
  if (out.empty()) out.push_back('-');
  static constexpr std::string_view kPerms = "rwxrwxrwx";
  // Bit 8, the owner's read bit, comes first: 0644 gives "rw-r--r--".
  for (size_t i = 0; i < kPerms.size(); ++i) out.push_back(bits & (1u << (8 - i)) ? kPerms[i] : '-');
  return out;
}

std::string FileMode::String() const { return fmt::format("{:07o}", value_); }

std::array<std::byte, 4> FileMode::Bytes() const {
  // 0100644 is 0x81a4, which gives a4 81 00 00.
  return {static_cast<std::byte>(value_), static_cast<std::byte>(value_ >> 8), static_cast<std::byte>(value_ >> 16),
          static_cast<std::byte>(value_ >> 24)};
}

bool FileMode::IsMalformed() const {
  return *this != Dir && *this != Regular && *this != Deprecated && *this != Executable && *this != Symlink &&
         *this != Submodule;
}

bool FileMode::IsRegular() const { return *this == Regular || *this == Deprecated; }

bool FileMode::IsFile() const { return IsRegular() || *this == Executable || *this == Symlink; }

base::Result<OSFileMode> FileMode::ToOSFileMode() const {
  if (*this == Dir || *this == Submodule) return OSFileMode{OSFileMode::Dir | 0777};
  if (IsRegular()) return OSFileMode{0644};
  if (*this == Executable) return OSFileMode{0755};
  if (*this == Symlink) return OSFileMode{OSFileMode::Symlink | 0777};
  return std::unexpected(base::Errorf("malformed mode ({})", String()));
}

base::Result<FileMode> New(std::string_view text) {
  ASSIGN_OR_RETURN(uint64_t v, base::ParseUint(text, 8, 32));
  return FileMode(static_cast<uint32_t>(v));
}

base::Result<FileMode> NewFromOSFileMode(OSFileMode m) {
  if (m.IsRegular()) {
    // Temporary is not among the Type bits, so such a file still counts as regular and has to be
    // turned away here.
    if (m.bits & OSFileMode::Temporary) {
      return std::unexpected(base::Errorf("no equivalent git mode for {}", m.String()));
    }
    // Only the owner's execute bit decides: 0744 becomes Executable, while 0655 becomes Regular.
    return (m.bits & 0100) ? Executable : Regular;
  }
  if (m.IsDir()) return Dir;
  if (m.bits & OSFileMode::Symlink) return Symlink;
  return std::unexpected(base::Errorf("no equivalent git mode for {}", m.String()));
}

std::ostream& operator<<(std::ostream& os, FileMode m) { return os << m.String(); }

}  // namespace gitengine::plumbing::filemode

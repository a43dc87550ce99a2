// Git's file modes of tree and index entries, and their conversion to and
// from the modes of the operating system's files.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/error.h"

namespace gitengine::plumbing::filemode {

// The mode of a file as the operating system reports it: kind and flag bits
// above the nine permission bits. FromStat() converts a stat(2) mode.
struct OSFileMode {
  static constexpr uint32_t Dir = 1u << 31;
  static constexpr uint32_t Append = 1u << 30;
  static constexpr uint32_t Exclusive = 1u << 29;
  static constexpr uint32_t Temporary = 1u << 28;
  static constexpr uint32_t Symlink = 1u << 27;
  static constexpr uint32_t Device = 1u << 26;
  static constexpr uint32_t NamedPipe = 1u << 25;
  static constexpr uint32_t Socket = 1u << 24;
  static constexpr uint32_t Setuid = 1u << 23;
  static constexpr uint32_t Setgid = 1u << 22;
  static constexpr uint32_t CharDevice = 1u << 21;
  static constexpr uint32_t Sticky = 1u << 20;
  static constexpr uint32_t Irregular = 1u << 19;
  // The kinds: a regular file has none of them.
  static constexpr uint32_t Type = Dir | Symlink | NamedPipe | Socket | Device | CharDevice | Irregular;
  static constexpr uint32_t Perm = 0777;

  uint32_t bits = 0;

  static OSFileMode FromStat(uint32_t st_mode);
  bool IsDir() const { return bits & Dir; }
  bool IsRegular() const { return (bits & Type) == 0; }
  // One letter per set kind or flag from "dalTLDpSugct?" (or "-"), then "rwxrwxrwx".
  std::string String() const;

  friend bool operator==(OSFileMode, OSFileMode) = default;
};

class FileMode {
 public:
  constexpr FileMode() = default;
  constexpr explicit FileMode(uint32_t value) : value_(value) {}
  constexpr uint32_t value() const { return value_; }

  // Seven octal digits with leading zeros: "0100644".
  std::string String() const;
  // The 32-bit value, least significant byte first.
  std::array<std::byte, 4> Bytes() const;
  // False only for the six modes git writes or accepts.
  bool IsMalformed() const;
  // Regular or deprecated.
  bool IsRegular() const;
  // Regular, deprecated, executable or symlink.
  bool IsFile() const;
  // "malformed mode (%s)" for a mode without an equivalent.
  base::Result<OSFileMode> ToOSFileMode() const;

  friend constexpr bool operator==(FileMode, FileMode) = default;
  friend constexpr std::strong_ordering operator<=>(FileMode, FileMode) = default;

 private:
  uint32_t value_ = 0;
};

inline constexpr FileMode Empty{0};
inline constexpr FileMode Dir{0040000};
inline constexpr FileMode Regular{0100644};
inline constexpr FileMode Deprecated{0100664};
inline constexpr FileMode Executable{0100755};
inline constexpr FileMode Symlink{0120000};
inline constexpr FileMode Submodule{0160000};

// Parses an unsigned octal number of at most 32 bits; no validity check.
base::Result<FileMode> New(std::string_view text);

// "no equivalent git mode for %s" for anything but regular files, folders
// and symbolic links, and for temporary files.
base::Result<FileMode> NewFromOSFileMode(OSFileMode m);

std::ostream& operator<<(std::ostream& os, FileMode m);

}  // namespace gitengine::plumbing::filemode

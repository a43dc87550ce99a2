// Git's index file (the staging area) in memory: entries sorted by path and
// stage, and the cache-tree, resolve-undo and end-of-index extensions as read.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::format::index {

inline const base::Error ErrUnsupportedVersion = base::Error::New("unsupported version");
inline const base::Error ErrEntryNotFound = base::Error::New("entry not found");
inline const base::Error ErrMalformedSignature = base::Error::New("malformed index signature file");
inline const base::Error ErrInvalidChecksum = base::Error::New("invalid checksum");
inline const base::Error ErrNegativeTimestamp = base::Error::New("negative timestamps are not allowed");
inline const base::Error ErrBadPattern = base::Error::New("syntax error in pattern");
// A version-4 name that strips more than the previous name holds.
inline const base::Error ErrInvalidNameStrip = base::Error::New("index entry name strips more than its predecessor");
// An extension the index needs understood (its signature begins with a
// lower-case letter) that this reader does not know.
inline const base::Error ErrUnsupportedExtension = base::Error::New("unsupported required index extension");

// Points in time to the nanosecond; an absent time means none was recorded.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

struct Entry {
  plumbing::Hash Hash;
  std::string Name;  // "/"-separated, relative to the worktree
  std::optional<Time> CreatedAt;
  std::optional<Time> ModifiedAt;
  uint32_t Dev = 0;
  uint32_t Inode = 0;
  filemode::FileMode Mode;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Size = 0;
  // 0 an ordinary merged entry; in a conflict 1 the common ancestor, 2 our
  // side, 3 their side.
  int Stage = 0;
  bool SkipWorktree = false;
  bool IntentToAdd = false;

  // Six lines: mode, id, stage and name, then times, device and inode,
  // owner, size (flags always printed as 0).
  std::string String() const;
};

// The cache of tree ids ("TREE").
struct TreeEntry {
  std::string Path;  // empty for the root
  int Entries = 0;   // index entries the tree covers
  int Trees = 0;     // subtrees
  plumbing::Hash Hash;
};
struct Tree {
  std::vector<TreeEntry> Entries;
};

// What a resolved conflict was ("REUC"): the ids of the stages whose mode
// was not zero.
struct ResolveUndoEntry {
  std::string Path;
  std::map<int, plumbing::Hash> Stages;  // by stage 1, 2, 3
};
struct ResolveUndo {
  std::vector<ResolveUndoEntry> Entries;
};

// "EOIE", kept as read and never checked.
struct EndOfIndexEntry {
  uint32_t Offset = 0;
  plumbing::Hash Hash;
};

struct Index {
  uint32_t Version = 2;
  std::vector<std::shared_ptr<index::Entry>> Entries;
  std::shared_ptr<Tree> Cache;                         // only when read
  std::shared_ptr<index::ResolveUndo> ResolveUndo;     // only when read
  std::shared_ptr<index::EndOfIndexEntry> EndOfIndexEntry;  // only when read

  // Appends an entry of this path with every other field zero; no check for
  // an existing one, no sorting.
  std::shared_ptr<index::Entry> Add(std::string_view path);
  // The first entry of exactly this path, or ErrEntryNotFound.
  base::Result<std::shared_ptr<index::Entry>> Entry(std::string_view path) const;
  // Takes out the first entry of this path, keeping the others' order.
  base::Result<std::shared_ptr<index::Entry>> Remove(std::string_view path);
  // The entries whose whole path matches the shell pattern, in index order;
  // "*" and "?" match "/" as well. ErrBadPattern for a malformed pattern.
  base::Result<std::vector<std::shared_ptr<index::Entry>>> Glob(std::string_view pattern) const;
  std::string String() const;
};

// Whether the whole name matches the pattern, as Glob matches.
base::Result<bool> Match(std::string_view pattern, std::string_view name);

}  // namespace gitengine::plumbing::format::index

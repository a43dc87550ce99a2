// What a patch is to a writer of patches: files with their old and new side
// and runs of unchanged, added and deleted lines.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/hash.h"

namespace gitengine::plumbing::format::diff {

enum class Operation : int { Equal = 0, Add = 1, Delete = 2 };

// One side of a file patch.
class File {
 public:
  virtual ~File() = default;
  virtual plumbing::Hash Hash() const = 0;
  virtual filemode::FileMode Mode() const = 0;
  // A slash path without "a/" or "b/".
  virtual std::string Path() const = 0;
};

// Consecutive whole lines of one kind.
class Chunk {
 public:
  virtual ~Chunk() = default;
  // Each line with its line end, except possibly the last line of a file.
  virtual std::string_view Content() const = 0;
  virtual Operation Type() const = 0;
};

// The returned pointers stay valid while the file patch lives.
class FilePatch {
 public:
  virtual ~FilePatch() = default;
  virtual bool IsBinary() const = 0;
  // The old and the new side; either may be null (creation, deletion).
  virtual std::pair<const File*, const File*> Files() const = 0;
  virtual std::vector<const Chunk*> Chunks() const = 0;
};

// The returned pointers stay valid while the patch lives.
class Patch {
 public:
  virtual ~Patch() = default;
  virtual std::vector<const FilePatch*> FilePatches() const = 0;
  // Printed before the first file.
  virtual std::string Message() const = 0;
};

}  // namespace gitengine::plumbing::format::diff

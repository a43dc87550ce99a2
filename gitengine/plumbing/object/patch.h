// Patches: the line-level form of tree changes, printable as a unified diff,
// and the added and deleted lines they count per file. The Patch members of
// Change, Changes, Tree and Commit, and the statistics of a commit, are built
// here (patch.cpp).
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/format/diff/patch.h"
#include "gitengine/plumbing/object/change.h"
#include "gitengine/plumbing/object/file_stats.h"

namespace gitengine::plumbing::object {

// One side of a file patch, seen through its change entry. A side whose mode
// is not a file mode (a submodule, or a side that does not exist) is empty:
// zero hash and empty path.
class ChangeEntryWrapper : public format::diff::File {
 public:
  explicit ChangeEntryWrapper(ChangeEntry ce) : ce_(std::move(ce)) {}

  plumbing::Hash Hash() const override;
  filemode::FileMode Mode() const override { return ce_.TreeEntry.Mode; }
  std::string Path() const override;
  bool Empty() const { return !ce_.TreeEntry.Mode.IsFile(); }

 private:
  ChangeEntry ce_;
};

// Consecutive whole lines of one kind.
class TextChunk : public format::diff::Chunk {
 public:
  TextChunk(std::string content, format::diff::Operation op) : content_(std::move(content)), op_(op) {}

  std::string_view Content() const override { return content_; }
  format::diff::Operation Type() const override { return op_; }

 private:
  std::string content_;
  format::diff::Operation op_;
};

// The lines of one change. Binary content has no chunks; so has a text file
// that is empty on both sides, which is still text.
class TextFilePatch : public format::diff::FilePatch {
 public:
  TextFilePatch(ChangeEntry from, ChangeEntry to, std::vector<TextChunk> chunks, bool binary)
      : from_(std::move(from)), to_(std::move(to)), chunks_(std::move(chunks)), binary_(binary) {}

  bool IsBinary() const override { return binary_; }
  // Each side only when its mode is a file mode.
  std::pair<const format::diff::File*, const format::diff::File*> Files() const override;
  std::vector<const format::diff::Chunk*> Chunks() const override;

 private:
  ChangeEntryWrapper from_, to_;
  std::vector<TextChunk> chunks_;
  bool binary_;
};

class Patch : public format::diff::Patch {
 public:
  Patch(std::string message, std::vector<TextFilePatch> file_patches)
      : message_(std::move(message)), file_patches_(std::move(file_patches)) {}

  std::vector<const format::diff::FilePatch*> FilePatches() const override;
  std::string Message() const override { return message_; }

  // Writes the unified diff with three context lines; only the write can fail.
  [[nodiscard]] base::Error Encode(base::Writer& w) const;
  // The unified diff text, or "malformed patch: <failure>".
  std::string String() const;
  // Added and deleted lines per text file, in patch order.
  FileStats Stats() const;

 private:
  std::string message_;
  std::vector<TextFilePatch> file_patches_;
};

}  // namespace gitengine::plumbing::object

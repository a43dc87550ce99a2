/*
 * Turns changes between trees into line-level file patches. A call on a commit goes to its tree,
 * the tree finds its changes, and the changes go to PatchOf, which reads both sides of each one
 * and runs the line difference over them. Commit statistics take the same route and are counted
 * from the finished patch, so they need the file contents too. The variants without a context pass
 * the background context on, and the first error ends the whole patch.
 */
#include "gitengine/plumbing/object/patch.h"

#include <span>

#include "gitengine/plumbing/format/diff/unified_encoder.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tree.h"
#include "gitengine/utils/diff/diff.h"

namespace gitengine::plumbing::object {
namespace {

namespace fd = format::diff;

// The whole text of a side, or empty for a side without a file; whether it
// is binary.
struct SideText {
  std::string text;
  bool binary = false;
};

base::Result<SideText> ReadSide(const std::optional<object::File>& file) {
  SideText side;
  if (!file) return side;
  ASSIGN_OR_RETURN(side.binary, file->IsBinary());
  // Binary content is never compared by lines, so its text is not loaded and stays empty.
  if (!side.binary) {
    ASSIGN_OR_RETURN(side.text, file->Contents());
  }
  return side;
}

fd::Operation OperationOf(utils::diff::RunType type) {
  switch (type) {
    case utils::diff::RunType::Insert: return fd::Operation::Add;
    case utils::diff::RunType::Delete: return fd::Operation::Delete;
    // Equal leaves the switch here and shares the return below, which also gives every path of the
    // function a value.
    case utils::diff::RunType::Equal: break;
  }
  return fd::Operation::Equal;
}

base::Result<TextFilePatch> FilePatchOf(const base::Context& ctx, const Change& change) {
  ASSIGN_OR_RETURN(auto files, change.Files());
  ASSIGN_OR_RETURN(auto from, ReadSide(files.From));
  ASSIGN_OR_RETURN(auto to, ReadSide(files.To));
  // One binary side is enough: a text file that becomes binary gets no chunks at all, not a
  // deletion of its old lines.
  const bool binary = from.binary || to.binary;
  std::vector<TextChunk> chunks;
  if (!binary) {
    // The difference itself is not interrupted; its hour's limit bounds the cost.
    for (auto& run : utils::diff::Do(from.text, to.text)) {
      // All runs exist before this check, so a cancel takes effect between two runs; the chunks
      // gathered so far are dropped with the error.
      if (ctx.Err()) return std::unexpected(ErrCanceled);
      chunks.emplace_back(std::move(run.text), OperationOf(run.type));
    }
  }
  return TextFilePatch(change.From, change.To, std::move(chunks), binary);
}

// Keeps the order of the changes, which the printed diff and the statistics then follow. It is all
// or nothing: a cancel or a single unreadable file gives an error and no partial patch.
base::Result<object::Patch> PatchOf(const base::Context& ctx, std::string message, std::span<const Change> changes) {
  std::vector<TextFilePatch> file_patches;
  file_patches.reserve(changes.size());
  for (const auto& change : changes) {
    if (ctx.Err()) return std::unexpected(ErrCanceled);
    ASSIGN_OR_RETURN(auto fp, FilePatchOf(ctx, change));
    file_patches.push_back(std::move(fp));
  }
  return object::Patch(std::move(message), std::move(file_patches));
}

}  // namespace

plumbing::Hash ChangeEntryWrapper::Hash() const { return Empty() ? plumbing::Hash() : ce_.TreeEntry.Hash; }

std::string ChangeEntryWrapper::Path() const { return Empty() ? std::string() : ce_.Name; }

// A null pointer stands for a side without a file, so an added file has a null first and a deleted
// file a null second. The others point at members and are valid only while this object lives in
// its place.
std::pair<const fd::File*, const fd::File*> TextFilePatch::Files() const {
  return {from_.Empty() ? nullptr : &from_, to_.Empty() ? nullptr : &to_};
}

std::vector<const fd::Chunk*> TextFilePatch::Chunks() const {
  std::vector<const fd::Chunk*> out;
  out.reserve(chunks_.size());
  for (const auto& c : chunks_) out.push_back(&c);
  return out;
}

// The pointers refer to elements of file_patches_ and must not be used after this patch is gone.
std::vector<const fd::FilePatch*> Patch::FilePatches() const {
  std::vector<const fd::FilePatch*> out;
  out.reserve(file_patches_.size());
  for (const auto& fp : file_patches_) out.push_back(&fp);
  return out;
}

base::Error Patch::Encode(base::Writer& w) const { return fd::NewUnifiedEncoder(w, 3).Encode(*this); }

std::string Patch::String() const {
  base::StringWriter w;
  if (auto err = Encode(w)) return "malformed patch: " + err.Message();
  return w.Take();
}

FileStats Patch::Stats() const { return GetFileStatsFromFilePatches(FilePatches()); }

base::Result<object::Patch> Change::Patch() const { return PatchContext(base::Context::Background()); }

base::Result<object::Patch> Change::PatchContext(const base::Context& ctx) const {
  // Views this one change as a list of length one, so that it takes the same path as Changes
  // without being copied into a list.
  return PatchOf(ctx, "", std::span<const Change>(this, 1));
}

base::Result<object::Patch> Changes::Patch() const { return PatchContext(base::Context::Background()); }

base::Result<object::Patch> Changes::PatchContext(const base::Context& ctx) const { return PatchOf(ctx, "", *this); }

base::Result<object::Patch> Tree::Patch(const std::shared_ptr<Tree>& to) const {
  return PatchContext(base::Context::Background(), to);
}

base::Result<object::Patch> Tree::PatchContext(const base::Context& ctx, const std::shared_ptr<Tree>& to) const {
  ASSIGN_OR_RETURN(auto changes, DiffContext(ctx, to));
  return changes.PatchContext(ctx);
}

base::Result<object::Patch> Commit::Patch(const Commit& to) const {
  return PatchContext(base::Context::Background(), to);
}

base::Result<object::Patch> Commit::PatchContext(const base::Context& ctx, const Commit& to) const {
  // This commit is the old side and the argument the new one; swapping them would turn added lines
  // into deleted ones.
  ASSIGN_OR_RETURN(auto from_tree, Tree());
  ASSIGN_OR_RETURN(auto to_tree, to.Tree());
  return from_tree->PatchContext(ctx, to_tree);
}

base::Result<FileStats> Commit::Stats() const { return StatsContext(base::Context::Background()); }

base::Result<FileStats> Commit::StatsContext(const base::Context& ctx) const {
  ASSIGN_OR_RETURN(auto tree, Tree());
  // A root commit is compared with the empty tree: every line is added.
  auto parent_tree = std::make_shared<object::Tree>();
  if (NumParents() > 0) {
    // Only the first parent counts: a merge commit is measured against it, and its other parents
    // play no part.
    ASSIGN_OR_RETURN(auto parent, Parent(0));
    ASSIGN_OR_RETURN(parent_tree, parent->Tree());
  }
  ASSIGN_OR_RETURN(auto patch, parent_tree->PatchContext(ctx, tree));
  return patch.Stats();
}

}  // namespace gitengine::plumbing::object

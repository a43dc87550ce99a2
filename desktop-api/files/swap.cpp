// Pointing the library links inside one Sketch file at other libraries.
#include <fmt/format.h>

#include <map>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/commits/ciutil/changeset.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/registry/kinds.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/file/sketch/reader.h"
#include "zub/file/sketch/tree_writer.h"
#include "zub/file/varnelfile/info.h"
#include "zub/project.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

namespace sketch = zub::file::sketch;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// What a swapped link is given: the new library's id and its display name.
struct TargetLibrary {
  std::string ID;
  std::string Name;
};

// Existing library id to target library id.
base::Result<std::map<std::string, std::string>> parseSwaps(const std::vector<std::string>& swaps) {
  // If an existing id is given twice, the last pair wins.
  std::map<std::string, std::string> table;
  for (const std::string& swap : swaps) {
    // "a,b" passes; "a" (one part) and "a,b,c" (three) are rejected. Ids are taken as written,
    // spaces included.
    std::vector<std::string_view> parts = SplitOn(swap, ',');
    if (parts.size() != 2) {
      return std::unexpected(base::Error::New(fmt::format(
          "Invalid library swap, received: '{}', should be in format of 'existingID,targetID' two ids separated "
          "by a comma",
          swap)));
    }
    table[std::string(parts[0])] = std::string(parts[1]);
  }
  return table;
}

// Finds a name for every target, first among the project's recorded libraries, then as a file of
// the commit itself. One unknown target fails the whole call. Swaps that share a target share one
// entry.
base::Result<std::map<std::string, TargetLibrary>> prepareTargetLibraries(
    const std::map<std::string, std::string>& swaps, const zub::ProjectMeta& meta, zub::Commit& commit) {
  std::map<std::string, TargetLibrary> targets;
  for (const auto& [existing, target] : swaps) {
    if (meta.Libraries) {
      if (auto listed = meta.Libraries->find(target); listed != meta.Libraries->end()) {
        targets[target] = {target, listed->second.Name};
        continue;
      }
    }
    base::Result<zub::file::varnelfile::Info> info = zub::file::varnelfile::ReadInfoFromCommit(target, commit);
    if (!info) {
      return std::unexpected(base::Wrap(
          base::Error::WithCause(fmt::format("library id: '{}' not found", target), apiutil::ErrLibraryNotFound),
          "prepare target libraries"));
    }
    // The key is the id as the swap gave it, because SwapLibraries looks the target up by that
    // same string.
    targets[target] = {info->ID, info->Name};
  }
  return targets;
}

// Rewrites one object's link to its library; an object without a link is left untouched. The
// edited link has to be set back under the key that LibraryKey gives for this object.
void swapLibraryInObject(sketch::Object& object, const TargetLibrary& target) {
  std::optional<base::json::Map> link = sketch::Library(object.Meta);
  if (!link) return;
  link->Set("libraryId", target.ID);
  link->Set("sourceLibraryName", target.Name);
  object.Meta.Meta.Set(sketch::LibraryKey(object.Meta), *link);
  // The object's data spells the field "libraryID", while the link uses "libraryId". The data
  // field is updated only where it already exists and is never added.
  if (object.Data && object.Data->Contains("libraryID")) object.Data->Set("libraryID", target.ID);
}

// A reference the index does not hold has nothing to rewrite.
template <class Refs>
void swapLibraryInRefs(sketch::File& file, const Refs& refs, const TargetLibrary& target) {
  for (const auto& ref : refs) {
    auto found = file.Objects.find(ref.ID);
    if (found != file.Objects.end() && found->second) swapLibraryInObject(*found->second, target);
  }
}

}  // namespace

// Rewrites the links in memory, writes the result to git as a new tree, commits that on top of the
// descriptor's commit, finalizes the commit and, for the checked-out branch, refreshes the file on
// disk. The checks come first, so a refused call has written nothing.
base::Result<std::shared_ptr<zub::Commit>> service::SwapLibraries(const base::Context& ctx, Descriptor& d,
                                                                  std::string_view file_id,
                                                                  const std::vector<std::string>& swaps) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.SwapLibraries");
  FinishOnExit finish(span);
  // Held until the function returns, so the head check, the commit and the checkout all happen
  // under one lock.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  if (!d.Branch()) return std::unexpected(apiutil::NewValidationError(apiutil::ErrNoBranch, "branch"));
  if (!d.Commit()) return std::unexpected(apiutil::NewValidationError(apiutil::ErrNoCommit, "commit"));
  // The new commit takes the descriptor's commit as its parent, so that commit has to be the
  // branch head.
  RETURN_IF_ERROR(validateBranchHead(d));
  const std::shared_ptr<zub::Branch> branch = d.Branch();
  const std::shared_ptr<zub::Project> project = d.Project();
  // The final checkout would overwrite the file's uncommitted changes.
  auto current = project->CurrentBranchID();
  // This one flag governs both the guard here and the checkout at the end; on a branch that is not
  // checked out, neither runs.
  const bool is_current = current && *current == branch->ID;
  if (is_current) RETURN_IF_ERROR(guardFileHasNoChanges(span_ctx, *this, d, file_id));
  span->SetTag("project-id", project->ID());
  span->SetTag("branch-id", branch->ID);
  span->SetTag("file-id", std::string(file_id));
  base::Result<zub::ProjectMeta> meta = d.Commit()->ProjectMeta();
  if (!meta) return std::unexpected(base::Wrap(meta.error(), "get project meta"));
  // Swaps are parsed and targets resolved before the file is read, so a malformed pair or unknown
  // library stops the call before any git object is written.
  ASSIGN_OR_RETURN(auto table, parseSwaps(swaps));
  ASSIGN_OR_RETURN(auto targets, prepareTargetLibraries(table, *meta, *d.Commit()));

  sketch::VarnelFileReader reader;
  reader.FileID = std::string(file_id);
  reader.Commit = d.Commit();
  reader.StorePath = d.Store()->StorePath;
  base::Result<std::shared_ptr<sketch::File>> file = reader.ReadFile(span_ctx);
  if (!file) return std::unexpected(base::Wrap(file.error(), "read file"));
  // Each entry is looked up once by its old id, so swaps do not chain: with "A,B" and "B,C", the
  // entry for A ends as B and the entry for B ends as C. Entries not named in a swap are left
  // alone.
  for (auto& entry : (*file)->Manifest.LibraryRefs) {
    auto swap = table.find(entry.ID);
    if (swap == table.end()) continue;
    entry.ID = swap->second;
    // at() cannot throw here: prepareTargetLibraries stored an entry for every target in the table
    // or failed.
    const TargetLibrary& target = targets.at(swap->second);
    swapLibraryInRefs(**file, entry.SymbolRefs, target);
    swapLibraryInRefs(**file, entry.TextStyleRefs, target);
    swapLibraryInRefs(**file, entry.LayerStyleRefs, target);
  }

  base::Result<git_repository*> repo = project->GitRepo();
  if (!repo) return std::unexpected(base::Wrap(repo.error(), "could not open project repo"));
  // This stores the file's tree only; no commit refers to it until the next step.
  base::Result<std::string> tree_sha = sketch::WriteFileToGit(*repo, *file);
  if (!tree_sha) return std::unexpected(base::Wrap(tree_sha.error(), "create fileSHA"));
  // The entry replaces the folder that was read.
  const std::string name = std::string(file_id) + std::string(::files::registry::kExtContainer);
  // The octal mode 040000 is git's mode for a directory, needed because the file is stored as a
  // folder and not as a single blob.
  base::Result<std::string> commit_sha = zub::CreateCommitFromParentWithContext(
      span_ctx, "", *d.Commit(), fmt::format("Updated \"{}\" libraries", (*file)->Name()),
      {zub::RootEntry{name, *tree_sha, 040000}});
  if (!commit_sha) return std::unexpected(base::Wrap(commit_sha.error(), "failed to create commit"));

  // The commit has been created by now, so the branch is read again rather than reusing the
  // descriptor's object. The background context keeps a cancelled caller from stopping this read.
  auto fresh = project->GetBranchWithContext(base::Context::Background(), branch->ID);
  if (!fresh) return std::unexpected(base::Wrap(fresh.error(), "failed to get updated branch"));
  base::Result<std::shared_ptr<zub::Commit>> made = project->GetCommit(*commit_sha);
  if (!made) return std::unexpected(base::Wrap(made.error(), "failed to get updated commit"));
  const std::shared_ptr<zub::Commit> content = *made;
  // The callback ignores its arguments and works on `content`, which it co-owns. It holds
  // `span_ctx` by reference, so it must not be called after this function returns.
  zub::ChangesetCacher cacher = [&span_ctx, content](zub::Branch&, zub::Commit&) -> base::Error {
    if (auto cached = commits::ciutil::ChangesetAndCache(span_ctx, content); !cached) return cached.error();
    return {};
  };
  zub::CommitMeta commit_meta;
  commit_meta.Type = zub::CommitTypeFileLibrariesUpdated;
  commit_meta.FileIDs = {std::string(file_id)};
  auto finalized = zub::FinalizeCommit(span_ctx, **fresh, *content, commit_meta, cacher, std::nullopt);
  if (!finalized) return std::unexpected(base::Wrap(finalized.error(), "failed to finalize commit"));
  // Only this file's folder is checked out, leaving the rest of the working tree alone. An error
  // here comes after the commit was finalized, so it does not mean that nothing was committed.
  if (is_current) {
    if (base::Error err = (*fresh)->CheckoutPaths(span_ctx, {name})) {
      return std::unexpected(base::Wrap(err, "failed to checkout updated branch"));
    }
  }
  return *finalized;
}

}  // namespace desktopapi::files

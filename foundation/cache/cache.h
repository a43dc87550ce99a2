// The derived data of a store folder: blobs that can be computed again from
// the repositories, the preview images, and the Sketch editing copies.
//
//   DerivedData/<project>/<kind>/<key>                      cached blobs
//   DerivedData/<project>/previews/<sha[0:2]>/<sha[2:]>     previews of a commit
//   DerivedData/<project>/previews/_wip                     previews of uncommitted work
//   DerivedData/<project>/changesets                        changesets
//   Documents/com.bohemiancoding.sketch3[.beta]/Edits/<file>/<branch>    editing copies
//   Documents/com.bohemiancoding.sketch3[.beta]/Edits/.fileCache/<project>
//
// Ids, kinds, keys and SHAs become path parts: each must be a single safe
// path segment (fileutil::CheckPathSegment), else the call fails with
// fileutil::ErrUnsafePathSegment before anything is written or removed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mapped_file.h"

namespace foundation::cache {

// Writes through a temporary file renamed over the blob: a reader sees the
// old bytes or the new ones, never a part, even when the writer is killed
// (a cut-short blob would be read as a hit). The blob is not flushed to disk
// first: every reader checks a blob whole (its checksum, or that it decodes
// whole) and takes one that fails for a miss, so a crash of the machine costs
// at most the blob, and the flush cost a short command as much as its work.
[[nodiscard]] base::Error Write(const std::filesystem::path& store, std::string_view project_id, std::string_view kind,
                                std::string_view key, std::string_view bytes);
// Any failure (a missing blob too) is a miss for the callers.
base::Result<std::string> Read(const std::filesystem::path& store, std::string_view project_id, std::string_view kind,
                               std::string_view key);
// Read, none when there is no such blob: a miss that a cold call expects
// makes no failure.
base::Result<std::optional<std::string>> ReadIfPresent(const std::filesystem::path& store, std::string_view project_id,
                                                       std::string_view kind, std::string_view key);
// The names in the folder of the project's blobs of `kind` (temporary files
// of writes under way among them); none when there is no such folder.
base::Result<std::vector<std::string>> Keys(const std::filesystem::path& store, std::string_view project_id,
                                            std::string_view kind);
// The blob mapped rather than copied, for a large one that is only looked
// over and passed on: reading it took as many fresh pages as it has bytes.
// A blob is replaced by renaming, never rewritten in place, so the mapping
// keeps the bytes it was made from.
base::Result<base::MappedFile> Map(const std::filesystem::path& store, std::string_view project_id,
                                   std::string_view kind, std::string_view key);

// Removes the oldest preview images (".png", outside "_wip" folders) of all
// projects until their sizes add up to less than `limit` bytes. Never fails;
// a preview that cannot be removed is skipped.
[[nodiscard]] base::Error GCPreviewsCache(const std::filesystem::path& store, int64_t limit);

// Removes the project's previews, changesets and Sketch file caches, and the
// editing copies of the given files on every branch.
[[nodiscard]] base::Error RemoveProject(const std::filesystem::path& store, std::string_view project_id,
                                        const std::vector<std::string>& file_ids);
// Removes everything derived for the project: its whole DerivedData folder
// (the caches above, the per-commit facts, listings and histories), for a
// project that leaves the store.
[[nodiscard]] base::Error RemoveProjectDerivedData(const std::filesystem::path& store, std::string_view project_id);
// Removes the DerivedData folder of every project id for which `exists` is
// false: what a project left behind when it went without it. Names that are
// no project id are left alone. Never fails; a folder that cannot be removed
// is skipped.
void RemoveDerivedDataOfNoProject(const std::filesystem::path& store,
                                  const std::function<bool(std::string_view project_id)>& exists);
[[nodiscard]] base::Error RemoveUncommittedPreviews(const std::filesystem::path& store, std::string_view project_id);
// Removes the editing copies of the given files on one branch.
[[nodiscard]] base::Error ClearBranchEdits(const std::filesystem::path& store, std::string_view project_id,
                                           std::string_view branch_id, const std::vector<std::string>& file_ids);
// Removes the previews of the given commits, then their two-character parent
// folders once those are empty. SHAs need at least three characters.
[[nodiscard]] base::Error ClearPreviewsForCommits(const std::filesystem::path& store, std::string_view project_id,
                                                  const std::vector<std::string>& shas);

}  // namespace foundation::cache

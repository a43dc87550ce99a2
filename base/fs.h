// Folder helpers on top of the file system, with errno-carrying failures.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace base { class File; }

namespace base {

// Creates `path` and any missing parents with `mode` (before the umask).
// An existing folder is success; an existing non-folder fails with ENOTDIR.
// Failures read "mkdir <path>: <reason>" and carry their errno (ErrnoOf).
Error MkdirAll(const std::filesystem::path& path, mode_t mode);

// Removes `path` and everything under it, without following symbolic links.
// A path that does not exist is success. Failures carry their errno.
Error RemoveAll(const std::filesystem::path& path);

// Whether a replacement reaches the disk before it is renamed into place.
// kUnflushed is for content that its readers check whole and make again
// when the check fails (derived data): after a crash of the machine its path
// may hold the old content, the new, or bytes that fail the check, and the
// flush cost as much as the rest of a short command.
enum class Flush { kFlushed, kUnflushed };

// Replaces a file so that its path holds the old or the new content at every
// moment. Creates `temp_path` exclusively (it must not exist; `mode` before
// the umask), writes the new content through `write`, gives the new file the
// permission bits and extended attributes of `target` when that exists,
// flushes it to disk (unless `flush` says not to) and renames it over
// `target`. On any failure the temporary file is removed and `target` stays
// as it was. `temp_path` must be on the target's volume.
[[nodiscard]] Error ReplaceFile(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                const std::function<Error(File&)>& write, mode_t mode = 0666,
                                Flush flush = Flush::kFlushed);

// The steps of ReplaceFile before its flush, for replacements flushed
// together (SyncFiles) and renamed afterwards: creates `temp_path`
// exclusively, writes it through `write` and gives it the permission bits and
// extended attributes of `target`. On failure the temporary file is removed.
[[nodiscard]] Error WriteReplacement(const std::filesystem::path& target, const std::filesystem::path& temp_path,
                                     const std::function<Error(File&)>& write, mode_t mode = 0666);

// Flushes the content of every file named to disk. The flushes are started
// all together and waited for from several tasks: one file after another,
// each waited for alone, cost a journal commit apiece.
[[nodiscard]] Error SyncFiles(std::span<const std::filesystem::path> paths);

// Flushes a folder's own entries to disk: the files created in it and the
// renames into or out of it.
[[nodiscard]] Error SyncFolder(const std::filesystem::path& folder);

// ReplaceFile with `data` as the new content and a temporary beside `target`.
[[nodiscard]] Error WriteFileByRename(const std::filesystem::path& target, std::string_view data,
                                      mode_t mode = 0666, Flush flush = Flush::kFlushed);

// A path for a temporary file beside `target`: a hidden name made of the
// target's name and a random id, so it never names an existing file.
std::filesystem::path TempPathBeside(const std::filesystem::path& target);

}  // namespace base

// The per-user preference file of a stored document, {dir}/{file id}.json,
// kept beside the version store rather than in the document's tree. Every
// version of the format uses the same file and form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace files::varnel::internal {

std::string UserPrefsPath(std::string_view dir, std::string_view fileID);

// The map in the file; empty when the file is missing. A file id that is not
// one safe path segment is refused (ErrUnsafePathSegment of
// foundation/fileutil), so that no id reaches a file outside `dir`.
[[nodiscard]] base::Result<base::json::Map> ReadUserPrefs(std::string_view dir, std::string_view fileID);

// Replaces the file in one step (a temporary file beside it and a rename), so
// that a reader never sees half of it: missing folders are made with mode
// 0755 and a new file with 0666, both before the umask; an existing file
// keeps its mode. The file id must be one safe path segment.
[[nodiscard]] base::Error WriteUserPrefs(std::string_view dir, std::string_view fileID, const base::json::Map& prefs);

// What a document's UserPrefs gives: the stored map, or an empty one when no
// folder is set, the file is missing (silently) or cannot be read or decoded
// (logged as "error reading file prefs: ..." or "error deserializing file
// prefs: ..." at error level).
base::json::Map LoadUserPrefs(std::string_view dir, std::string_view fileID);

}  // namespace files::varnel::internal

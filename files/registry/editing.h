// The folder of a file's editing copy in the older layout of editing copies,
// relative to the store folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace files::registry {

// XD and Illustrator:  Documents/<bundle>/Edits/<project>/<branch>/<file>/<version>
// Sketch:              Documents/<bundle>/Edits/<file>/<branch>[/<version>]
// where <version> is "latest", or with `per_sha` the first seven characters
// of the SHA (which then must have at least seven). Every id, the bundle and
// the SHA must be one safe path segment, so the folder stays inside the
// store. Any other bundle fails with "unsupported bundleID <bundle>".
base::Result<std::string> LegacyEditingFileRelativeDir(std::string_view project_id, std::string_view branch_id,
                                                       std::string_view file_id, std::string_view sha,
                                                       bool per_sha, std::string_view bundle_id);

}  // namespace files::registry

/*
 * Settles the version part first, then the bundle's layout, then the ids, and joins the pieces
 * after their checks have passed. An input with several faults therefore reports the first in that
 * order.
 */
#include "files/registry/editing.h"

#include <fmt/format.h>

#include "files/illustrator/bundle.h"
#include "files/sketch/bundle.h"
#include "files/xd/bundle.h"
#include "foundation/fileutil/path_segment.h"

namespace files::registry {

namespace {
constexpr size_t kShortSHALength = 7;
}  // namespace

base::Result<std::string> LegacyEditingFileRelativeDir(std::string_view project_id, std::string_view branch_id,
                                                       std::string_view file_id, std::string_view sha,
                                                       bool per_sha, std::string_view bundle_id) {
  using foundation::fileutil::CheckPathSegment;
  std::string version = "latest";
  if (per_sha) {
    if (sha.size() < kShortSHALength) return std::unexpected(base::Errorf("sha too short: {}", sha));
    version = std::string(sha.substr(0, kShortSHALength));
    // Checks the seven characters kept, not the whole SHA: "../../x/y" is long enough but is cut
    // to "../../x" and refused.
    RETURN_IF_ERROR(CheckPathSegment("sha", version));
  }
  const bool app_folders = xd::IsXDBundle(bundle_id) || illustrator::IsIllustratorBundle(bundle_id);
  if (!app_folders && !sketch::IsSketchBundle(bundle_id)) {
    return std::unexpected(base::Errorf("unsupported bundleID {}", bundle_id));
  }
  RETURN_IF_ERROR(CheckPathSegment("file id", file_id));
  RETURN_IF_ERROR(CheckPathSegment("branch id", branch_id));
  if (app_folders) {
    // Sketch folders have no project part, so a bad project id fails only in this branch.
    RETURN_IF_ERROR(CheckPathSegment("project id", project_id));
    return fmt::format("Documents/{}/Edits/{}/{}/{}/{}", bundle_id, project_id, branch_id, file_id, version);
  }
  std::string dir = fmt::format("Documents/{}/Edits/{}/{}", bundle_id, file_id, branch_id);
  // Seven characters of a SHA cannot equal the six of "latest", so the comparison holds just for
  // per-SHA folders.
  if (version != "latest") dir += "/" + version;
  return dir;
}

}  // namespace files::registry

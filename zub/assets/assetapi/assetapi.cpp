/*
 * Builds the names of exported asset files and the cache folders they belong in. The path
 * functions nest: a file's folder extends its commit's folder, which extends the project's. Ids
 * are checked before they are joined, except in ProjectAssetsPath, which joins the project id as
 * given. Nothing here touches the disk.
 */
#include "zub/assets/assetapi/assetapi.h"

#include <cstdio>

#include "base/uuid.h"
#include "foundation/fileutil/path_segment.h"

namespace zub::assets::assetapi {

namespace fs = std::filesystem;

std::string ScaleSuffix(double scale) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "@%.2gx", scale);
  return buf;
}

std::string Asset::Filename() const { return ObjectID + ScaleSuffix(Scale) + "." + FileFormat; }

std::string Asset::ExportedFilename() const { return ExportID + ScaleSuffix(Scale) + "." + FileFormat; }

fs::path ProjectAssetsPath(const fs::path& store_path, std::string_view project_id) {
  return store_path / "DerivedData" / project_id / "assets";
}

base::Result<fs::path> CommitAssetsPath(const fs::path& store_path, std::string_view project_id,
                                        std::string_view sha) {
  RETURN_IF_ERROR(base::ValidateUUID(project_id));
  const bool hex = sha.size() == 40 && sha.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  if (!hex) return std::unexpected(base::Errorf("not a commit SHA: {}", sha));
  // The length check above keeps both substr calls in range: a SHA starting "0123" gives "01",
  // then a folder starting "23".
  return ProjectAssetsPath(store_path, project_id) / sha.substr(0, 2) / sha.substr(2);
}

base::Result<fs::path> FileAssetsPath(const fs::path& store_path, std::string_view project_id, std::string_view sha,
                                      std::string_view file_id) {
  RETURN_IF_ERROR(foundation::fileutil::CheckPathSegment("file id", file_id));
  ASSIGN_OR_RETURN(fs::path commit, CommitAssetsPath(store_path, project_id, sha));
  return commit / file_id;
}

}  // namespace zub::assets::assetapi

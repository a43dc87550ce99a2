// The asset records of export formats and the folders of the asset cache.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace zub::assets::assetapi {

// One file to export from a layer's export format.
struct Asset {
  std::string Path{};  // the file in the cache, once it is there
  std::string FileID{};
  std::string ObjectID{};  // the layer's identity; a master's "symbolID"
  std::string ObjectName{};
  std::string RootObjectID{};  // the top-level page item holding the layer
  std::string FormatName{};    // as the document stored it
  std::string FileFormat{};    // "png"...
  double NamingScheme = 0;
  double Scale = 0;
  std::string ExportID{};  // the layer the tool renders: a master's "do_objectID"
  bool IsDefaultVarnelFormat = false;
  std::string Error{};  // "Asset too large", "error moving generated asset"...

  // "<ObjectID>@<scale>x.<FileFormat>", the scale with at most two
  // significant digits (1, 0.5, 1e+02).
  std::string Filename() const;
  // The same with ExportID: the name the tool gives the rendered file.
  std::string ExportedFilename() const;
};
constexpr auto JSONFields(const Asset*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(
      Field{"path", &Asset::Path, kOmitEmpty}, Field{"fileId", &Asset::FileID}, Field{"objectId", &Asset::ObjectID},
      Field{"objectName", &Asset::ObjectName}, Field{"rootObjectId", &Asset::RootObjectID},
      Field{"formatName", &Asset::FormatName}, Field{"fileFormat", &Asset::FileFormat},
      Field{"namingScheme", &Asset::NamingScheme}, Field{"scale", &Asset::Scale}, Field{"exportId", &Asset::ExportID},
      Field{"defaultVarnelFormat", &Asset::IsDefaultVarnelFormat}, Field{"error", &Asset::Error, kOmitEmpty});
}

// "@<scale>x" with the scale as Filename writes it.
std::string ScaleSuffix(double scale);

// store / "DerivedData" / project / "assets".
std::filesystem::path ProjectAssetsPath(const std::filesystem::path& store_path, std::string_view project_id);
// That / the SHA's first two digits / its other 38. Only a UUID project id
// and a 40-digit hexadecimal SHA are taken.
base::Result<std::filesystem::path> CommitAssetsPath(const std::filesystem::path& store_path,
                                                     std::string_view project_id, std::string_view sha);
// That / file id (a single safe path segment).
base::Result<std::filesystem::path> FileAssetsPath(const std::filesystem::path& store_path, std::string_view project_id,
                                                   std::string_view sha, std::string_view file_id);

}  // namespace zub::assets::assetapi

// Assets of Sketch documents: every export format of the chosen layers read
// into an Asset, rendered by Sketch's command-line tool from a temporary
// copy of the document and moved into the asset cache.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zub/assets/assetapi/assetapi.h"

namespace files::fileapi {
class File;
class VarnelObject;
}  // namespace files::fileapi
namespace foundation::native {
class AppManager;
}

namespace zub::assets::sketch {

inline constexpr double kDefaultScale = 2;
// Width times height times scale above this: "Asset too large".
inline constexpr double kAssetSizeLimit = 250'000'000;

struct ExportOptions {
  bool Concurrent = false;       // the temporary document by the concurrent writer
  bool AddDefaultAsset = false;  // a png at 2x for every layer with formats
  // Read only these (page items); empty: every item of every page.
  std::vector<std::shared_ptr<files::fileapi::VarnelObject>> Objects;
  std::vector<assetapi::Asset> Assets;  // read before: Export uses them
  std::function<void(size_t done, size_t total)> OnProgress;
  std::filesystem::path TmpDir;  // empty: the system's temporary folder
  std::string BundleID;
  foundation::native::AppManager* AppManager = nullptr;
};

// Reads the assets. Every export format read gets "name" "@<scale>x" and
// "namingScheme" 0 (so the tool names files as ExportedFilename does); with
// AddDefaultAsset every layer with formats also gets the default format. An
// asset whose object id, export id or file format is no single safe path
// segment carries that error and is not rendered. Span "assets.sketch.Read".
base::Result<std::vector<assetapi::Asset>> Read(const base::Context& ctx, files::fileapi::File& doc,
                                                const ExportOptions& options);

// Reads (or takes options.Assets), renders and places the assets in
// `destination`; each returned asset has its Path or its Error. Span
// "assets.sketch.Export".
base::Result<std::vector<assetapi::Asset>> Export(const base::Context& ctx,
                                                  const std::shared_ptr<files::fileapi::File>& doc,
                                                  const std::filesystem::path& destination,
                                                  const ExportOptions& options);

}  // namespace zub::assets::sketch

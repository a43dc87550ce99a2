// Sketch's library list (`MSUserAssetLibrary`, the application delegate's
// `librariesController`).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"

namespace sketchplugin::hostapi {

struct AssetLibrary {
  std::filesystem::path location_on_disk;
  std::string library_id;  // the library document's "do_objectID"
  std::string name;        // the file name without ".sketch"
  bool enabled = true;
};

class LibrariesController {
 public:
  virtual ~LibrariesController() = default;
  // Adds the .sketch at `url` (the same entry when it is listed already).
  [[nodiscard]] virtual base::Result<AssetLibrary> AddAssetLibraryAtURL(const std::filesystem::path& url) = 0;
  virtual std::vector<AssetLibrary> Libraries() const = 0;
  // False when no library lies at `url`.
  virtual bool RemoveAssetLibraryAtURL(const std::filesystem::path& url) = 0;
};

}  // namespace sketchplugin::hostapi

// The stand-in's library list, kept in memory for the life of the process.
#pragma once

#include <mutex>
#include <vector>

#include "VarnelSketchPlugin/hostapi/libraries.h"

namespace sketchplugin::host {

class StandInLibraries : public hostapi::LibrariesController {
 public:
  base::Result<hostapi::AssetLibrary> AddAssetLibraryAtURL(const std::filesystem::path& url) override;
  std::vector<hostapi::AssetLibrary> Libraries() const override;
  bool RemoveAssetLibraryAtURL(const std::filesystem::path& url) override;

 private:
  mutable std::mutex mu_;  // guards libraries_
  std::vector<hostapi::AssetLibrary> libraries_;
};

}  // namespace sketchplugin::host

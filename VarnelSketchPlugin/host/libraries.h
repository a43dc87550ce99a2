// The stand-in's library list, kept in memory for the life of the process.
// A library loads by reading its package on the global queue.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "VarnelSketchPlugin/hostapi/libraries.h"

namespace sketchplugin::hostapi {
class Dispatch;
}

namespace sketchplugin::host {

class ClassTable;

class StandInLibraries : public hostapi::LibrariesController {
 public:
  StandInLibraries(const ClassTable& classes, hostapi::Dispatch& dispatch);

  std::shared_ptr<hostapi::UserAssetLibrary> NewUserAssetLibrary(const std::filesystem::path& url) override;
  void AppendUserLibrary(std::shared_ptr<hostapi::UserAssetLibrary> library) override;
  void NotifyLibraryChange() override;
  base::Result<hostapi::AssetLibrary> AddAssetLibraryAtURL(const std::filesystem::path& url) override;
  std::vector<hostapi::AssetLibrary> Libraries() const override;
  bool RemoveAssetLibraryAtURL(const std::filesystem::path& url) override;

  // How often the list was announced as changed.
  int LibraryChangeNotices() const;

 private:
  const ClassTable& classes_;
  hostapi::Dispatch& dispatch_;
  mutable std::mutex mu_;  // guards libraries_ and notices_
  std::vector<std::shared_ptr<hostapi::UserAssetLibrary>> libraries_;
  int notices_ = 0;
};

}  // namespace sketchplugin::host

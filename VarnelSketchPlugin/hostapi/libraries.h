// Sketch's library list (`MSUserAssetLibrary`, the application delegate's
// `librariesController`).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace sketchplugin::hostapi {

class LibrariesController;

// What the list shows of one library.
struct AssetLibrary {
  std::filesystem::path location_on_disk;
  std::string library_id;
  std::string name;  // the file name without ".sketch"
  bool enabled = true;
  // The libraries controller is its delegate and follows changes of its file;
  // false once its file monitor was cleared.
  bool watched = true;
  // Its document was read whole by loading.
  bool loaded = false;
};

// One library document (`initWithDocumentAtURL:` of "MSUserAssetLibrary"),
// named and given an id by its maker, then loaded in the background.
class UserAssetLibrary {
 public:
  virtual ~UserAssetLibrary() = default;
  virtual std::filesystem::path LocationOnDisk() const = 0;
  virtual void SetName(std::string name) = 0;
  virtual void SetLibraryID(std::string id) = 0;
  // `setDelegate:`: the controller follows changes of the file.
  virtual void SetDelegate(LibrariesController& controller) = 0;
  // `setFileMonitor:` with nothing: changes of the file go unnoticed.
  virtual void ClearFileMonitor() = 0;
  // "loadAsyncWithDispatchGroup:completionHandler:" or "loadAsyncWithCompletion:".
  virtual bool RespondsTo(std::string_view selector) const = 0;
  // Both read the document on a host queue and call the completion there
  // (the first without a group).
  virtual void LoadAsyncWithDispatchGroup(std::function<void()> completion) = 0;
  virtual void LoadAsyncWithCompletion(std::function<void()> completion) = 0;
  virtual AssetLibrary Snapshot() const = 0;
};

class LibrariesController {
 public:
  virtual ~LibrariesController() = default;
  // A library of the document at `url`, not yet listed; null when the host
  // has no library class.
  virtual std::shared_ptr<UserAssetLibrary> NewUserAssetLibrary(const std::filesystem::path& url) = 0;
  // Appends to `userLibraries` (main queue); `NotifyLibraryChange` then
  // tells Sketch's views.
  virtual void AppendUserLibrary(std::shared_ptr<UserAssetLibrary> library) = 0;
  virtual void NotifyLibraryChange() = 0;
  // What the user does in Sketch's preferences: adds the .sketch at `url`
  // (the same entry when it is listed already).
  [[nodiscard]] virtual base::Result<AssetLibrary> AddAssetLibraryAtURL(const std::filesystem::path& url) = 0;
  virtual std::vector<AssetLibrary> Libraries() const = 0;
  // `removeUserAssetLibrary:` of the library at `url`; false when none lies there.
  virtual bool RemoveAssetLibraryAtURL(const std::filesystem::path& url) = 0;
};

}  // namespace sketchplugin::hostapi

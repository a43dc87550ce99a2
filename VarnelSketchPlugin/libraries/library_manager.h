// Keeps the libraries of the current tracked document in Sketch's library
// list: on every change of the current document it asks varnel-cli which
// libraries the document's project and branch use, makes sure each has an
// editing copy, adds those to Sketch and removes the ones of other
// documents. It counts which open documents use which library and deletes
// read-only library copies that nothing uses any more.
//
// It works under the configured store: only libraries below the store's
// Documents folder are ever removed from Sketch or deleted from disk.
// Bookkeeping runs on the control queue under one lock; Sketch's list is
// changed on the main queue; copies are created one at a time on the load
// queue. Only the current document's libraries are listed: a library whose
// load completes after another document became current stays out.
//
// Every task it queues, and the completion of every library load, holds a
// share of its life: the destructor ends that life once no such task runs,
// and the ones that start later do nothing.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <vector>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/json/value.h"

namespace sketchplugin::bootstrap {
class VarnelPlugin;
}
namespace sketchplugin::hostapi {
class Document;
class Queue;
class UserAssetLibrary;
}  // namespace sketchplugin::hostapi

namespace sketchplugin::libraries {

using Metadata = sdk::SketchVarnelMetadata;

class SketchLibraryManager {
 public:
  explicit SketchLibraryManager(bootstrap::VarnelPlugin& plugin);
  ~SketchLibraryManager();
  SketchLibraryManager(const SketchLibraryManager&) = delete;
  SketchLibraryManager& operator=(const SketchLibraryManager&) = delete;

  void MainWindowDidChange(const std::shared_ptr<hostapi::Document>& document);
  void AddLibrariesForMeta(const Metadata& metadata);
  void RegisterActiveMetadata(const Metadata& metadata);
  void UnregisterActiveMetadata(const Metadata& metadata);
  bool IsLoadedAsLibrary(const Metadata& metadata) const;
  static bool LibraryIsTracked(const Metadata& metadata);
  // Removes every library below the store's Documents folder from Sketch (main queue).
  void RemoveAllVarnelLibraries();

  // The metadata of one record of `projects library-meta`; none for a record
  // that is not a Sketch file or whose project is not on disk.
  std::optional<Metadata> MetadataForLibraryRef(const base::json::Map& record, const Metadata& active) const;

  static std::string BranchKey(const Metadata& metadata);
  static std::string LibraryKey(const Metadata& metadata);
  std::filesystem::path DocumentsURL() const;

 private:
  struct Life {
    std::shared_mutex mu;  // shared while a task runs, exclusive to end
    bool ended = false;
  };
  // The task, run only while the manager lives.
  std::function<void()> Guarded(std::function<void()> task) const;
  void On(hostapi::Queue& queue, std::function<void()> task) const;
  using ToLoad = std::map<std::string, Metadata>;  // copy path → metadata
  void AddLibraries(const Metadata& metadata);
  // On the main queue: removes the listed libraries that the branch key
  // does not show and drops from `to_load` the ones already listed; the
  // removed paths are forgotten on the control queue, then `then` runs there.
  void RemoveInactiveVarnelLibraries(const Metadata& metadata, std::shared_ptr<ToLoad> to_load,
                                     std::function<void()> then);
  void ForgetRemovedLibraries(const std::string& branch_key, const std::vector<std::string>& paths);
  void LoadLibrariesForMeta(const Metadata& metadata, const std::shared_ptr<ToLoad>& to_load);
  // Makes a library of the copy, named after the file and identified by its
  // file id, and loads it; once loaded it is listed, unless the branch key
  // let it go meanwhile or Sketch lists that copy already.
  void LoadLibraryAtUrl(const std::filesystem::path& url, const std::string& branch_key, const Metadata& metadata);
  static void LoadLibraryAsyncWithCompletion(const std::shared_ptr<hostapi::UserAssetLibrary>& library,
                                             std::function<void()> completion);
  void LibraryLoaded(const std::shared_ptr<hostapi::UserAssetLibrary>& library, const Metadata& metadata,
                     const std::string& branch_key);
  void ReAddExistingLibrariesForBranchKey(const std::string& branch_key);
  // Drops a library key nobody uses (lock held); deletes its copy when read-only.
  void DropLibraryKey(const std::string& library_key);
  bool IsBelowDocuments(const std::filesystem::path& path) const;

  bootstrap::VarnelPlugin& plugin_;
  std::shared_ptr<hostapi::Queue> control_queue_, load_queue_;
  uint64_t observer_ = 0;

  mutable std::mutex mu_;  // guards the maps below
  std::map<std::string, std::set<std::string>> open_files_by_branch_key_, lib_keys_by_branch_key_,
      branch_keys_using_lib_key_, branch_key_lib_paths_;
  std::map<std::string, std::filesystem::path> cached_library_paths_;
  std::map<std::string, Metadata> libraries_metadata_, lib_path_to_meta_;
  std::map<std::string, std::string> branch_shas_;
  // The branch key of the current document; empty for one that is not tracked.
  std::string current_branch_key_;

  const std::shared_ptr<Life> life_ = std::make_shared<Life>();
};

}  // namespace sketchplugin::libraries

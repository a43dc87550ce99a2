// The file presenter of a tracked document: told by file coordination before
// the host writes the editing copy, it turns every save of an editable copy
// into a version request once the write is over, keeps the host's edited
// mark while a commit is in progress, and reminds about read-only copies.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"

namespace sketchplugin::bootstrap {

class SketchBootstrap;
class VarnelPlugin;

class SketchDocumentFilePresenter : public hostapi::FilePresenter,
                                    public std::enable_shared_from_this<SketchDocumentFilePresenter> {
 public:
  SketchDocumentFilePresenter(VarnelPlugin& plugin, std::shared_ptr<hostapi::Document> document,
                              std::weak_ptr<SketchBootstrap> bootstrap, sdk::SketchVarnelMetadata metadata);

  std::filesystem::path PresentedItemURL() const override;
  void RelinquishPresentedItemToWriter(std::function<void(std::function<void()> reacquirer)> writer) override;

  // Leaves file coordination; a read-only copy is reset to its unchanged version.
  void Teardown();

  bool StopShowingUntrackedFileWarning() const { return stop_showing_untracked_file_warning_; }

 private:
  void ShowUntrackedReminder();

  VarnelPlugin& plugin_;
  std::atomic<bool> stop_showing_untracked_file_warning_ = false;
  std::weak_ptr<SketchBootstrap> bootstrap_;
  std::shared_ptr<hostapi::Document> sketch_document_;
  const sdk::SketchVarnelMetadata metadata_;  // its save path decides: none for a read-only copy
};

}  // namespace sketchplugin::bootstrap

// The requests that walk over the documents open in Sketch: closing, saving
// and quitting (with restarting), listing the tracked ones, passing commit
// notices to their bootstraps, taking new settings, and upgrading files on
// disk by a save of the running Sketch.
//
// The walks run on the main queue and end once the save group is empty, so
// their last step (the reply, or quitting) comes after every version that
// their saves started has been recorded. A document whose save fails is
// kept open with its edits: closing it would lose them.
#pragma once

#include <memory>
#include <string>

#include "VarnelSketchPlugin/manager/plugin_manager.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::bootstrap {
class VarnelPlugin;
}
namespace sketchplugin::hostapi {
class Document;
}
namespace sketchplugin::sdk {
class SketchMessage;
}

namespace sketchplugin::liaison {

class SketchFileLiaison {
 public:
  explicit SketchFileLiaison(bootstrap::VarnelPlugin& plugin);

  // Hands the requests of this liaison to the plug-in's manager.
  void InstallHandlers();

  base::Error CloseSketchFiles(const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock& reply);
  base::Error SaveOpenFiles(const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock& reply);
  // Saves the edited tracked documents, closes them and quits; returns at once.
  void SafeTerminate();
  // The same, after which Sketch is started again.
  void RestartSketch();

  base::Error ListOpenFiles(const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock& reply);
  base::Error NotifyCommit(const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock& reply);
  void ConfigurePlugin(const std::shared_ptr<sdk::SketchMessage>& message);

  base::Error UpgradeFilesAtPaths(const std::shared_ptr<sdk::SketchMessage>& message,
                                  const manager::ReplyBlock& reply);

  // Opens and shows a file on disk, with one layer selected when asked.
  base::Error OpenFilePath(const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock& reply);
  // Shows the layer's page, selects the layer alone, makes the document's
  // window key and zooms to the layer, later on the main queue; nothing for
  // a layer the document lacks or one on no page.
  void FocusDocumentLayerId(const std::shared_ptr<hostapi::Document>& document, const std::string& layer_id);

  // Assembles an older container into a .sketch at the output path. The file
  // is saved beside the output under a temporary name and renamed over it
  // only once the save succeeded, so a failure leaves what was there.
  base::Error AssembleLegacyVarnelFile(const std::shared_ptr<sdk::SketchMessage>& message,
                                       const manager::ReplyBlock& reply);

 private:
  bootstrap::VarnelPlugin& plugin_;
};

}  // namespace sketchplugin::liaison

/*
 * Turns a drawing into a file tree and puts that tree on disk in place of the old container. Both
 * Save overloads that take a drawing build the tree through TreeOf and end in the overload that
 * takes a tree, which writes through DrawingDocument and ReplaceContainer. A tree that cannot be
 * built comes back as the return value, and the completion is not called. Later outcomes go to the
 * completion, and the return value is then empty. Failure alerts are queued on the host's main
 * queue.
 */
#include "VarnelSketchPlugin/container/file_saver.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <stdio.h>

#include <cerrno>

#include "VarnelSketchPlugin/container/drawing.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "VarnelSketchPlugin/sdk/json_coder.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/file.h"
#include "base/fs.h"

namespace sketchplugin::container {

namespace fs = std::filesystem;

base::Error ReplaceContainer(const FileWrapper& tree, const fs::path& path) {
  // The temporary lies beside the target because a rename works only within one file system.
  auto temp = base::TempPathBeside(path);
  if (auto err = WriteFileWrapper(tree, temp)) {
    (void)base::RemoveAll(temp);
    return err;
  }
  // The exchange needs both names to exist. Once it succeeds, `temp` names the old container,
  // which is why that is what gets removed next.
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    // The new container is in place; an old one that cannot be removed only
    // costs space.
    if (auto err = base::RemoveAll(temp)) logging::Logger()->error("removing old container: {}", err.Message());
    return {};
  }
  // Kept before the second rename, which may overwrite errno.
  int exchange_errno = errno;
  // ENOENT is the first save: there is nothing at `path` to exchange with, so a plain rename puts
  // the new tree there.
  if (exchange_errno == ENOENT && ::rename(temp.c_str(), path.c_str()) == 0) return {};
  // Reports the last rename tried: ENOENT and then EACCES gives EACCES, while an exchange failing
  // with EINVAL gives EINVAL.
  auto err = base::ErrnoError("replacing " + path.string(), exchange_errno == ENOENT ? errno : exchange_errno);
  (void)base::RemoveAll(temp);
  return err;
}

base::Result<DrawingDocument> DrawingDocument::ReadFromURL(const fs::path& path) {
  auto tree = ReadFileWrapper(path);
  if (!tree) return std::unexpected(tree.error());
  return DrawingDocument(std::move(*tree));
}

base::Error DrawingDocument::SaveToURL(const fs::path& path) const { return ReplaceContainer(wrapper_, path); }

base::Result<FileWrapper> RotamoFileSaver::TreeOf(const Drawing& drawing) const {
  auto tree = drawing.ToFileWrapper();
  if (!tree && host_ && base::Is(tree.error(), sdk::ErrInvalidJSONWrite)) {
    hostapi::Alert alert{"Could not save Varnel version",
                         "Whoops! You stumbled upon a Sketch bug that we have shared with their team and will "
                         "hopefully be fixed soon! \U0001F41B\U0001F41B\n\nIn order to save your file, look to see "
                         "if any text layers you added have a name with invalid characters (those funny looking "
                         "rectangles) and remove them before saving again.",
                         {"Got it"}};
    // The task may run after this function has returned, so it holds copies of the pointer and the
    // alert. The host itself must outlive the queued task.
    host_->Queues().MainQueue().Async([host = host_, alert] { host->RunModalAlert(alert); });
  }
  return tree;
}

base::Error RotamoFileSaver::Save(const Drawing& drawing, const sdk::SketchVarnelMetadata& metadata,
                                  const api::VarnelAPI& api, bool is_terminating, const Finished& finished) {
  auto tree = TreeOf(drawing);
  if (!tree) return tree.error();
  // Checked before any write, since the swap would otherwise replace a full container by an empty
  // one.
  if (tree->children.empty()) {
    logging::Logger()->info("file wrapper is empty!");
    finished(ErrEmptyFileWrapper);
    return {};
  }
  auto timer = logging::Timer::StartTimer("RTORotamoFileSaver: repo checks");
  if (metadata.IsReadOnly()) {
    logging::Logger()->info("Cannot save because file is read only. {}", metadata.Description());
    finished(ErrReadOnly);
    return {};
  }
  if (metadata.RepoIsOutOfSync(api)) {
    logging::Logger()->info("Cannot save because repo is out of sync with what opened the file. {}",
                            metadata.Description());
    finished(ErrRepoOutOfSync);
    return {};
  }
  timer.StopTimer();
  // ErrNoSavePath does not wrap ErrSaveSkipped, so the completion sees a failure here and not a
  // skip.
  if (!metadata.savePath || metadata.savePath->empty()) {
    finished(ErrNoSavePath);
    return {};
  }
  Save(*tree, *metadata.savePath, is_terminating, finished);
  return {};
}

// None of the other overload's checks run here, the one for an empty tree included.
base::Error RotamoFileSaver::Save(const Drawing& drawing, const fs::path& path, const Finished& finished) {
  auto tree = TreeOf(drawing);
  if (!tree) return tree.error();
  Save(*tree, path, false, finished);
  return {};
}

void RotamoFileSaver::Save(const FileWrapper& tree, const fs::path& path, bool is_terminating,
                           const Finished& finished) {
  auto timer = logging::Timer::StartTimer("RTORotamoFileSaver: create document");
  DrawingDocument document(tree);
  document.saveSynchronously = is_terminating;
  timer.StopTimer();
  auto err = document.SaveToURL(path);
  logging::Logger()->info("finished saving drawing document, saveSynchronously {}", is_terminating ? 1 : 0);
  if (err) {
    logging::Logger()->error("saving file wrapper error {}", err.Message());
    if (host_) {
      hostapi::Alert alert{"Could not save Varnel version", err.Message(), {"Got it"}};
      host_->Queues().MainQueue().Async([host = host_, alert] { host->RunModalAlert(alert); });
    }
  }
  finished(err);
}

}  // namespace sketchplugin::container

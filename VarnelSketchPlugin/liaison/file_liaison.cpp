/*
 * Answers requests about Sketch's open documents and about files on disk: closing, saving,
 * listing, upgrading, opening, assembling, quitting and configuring. InstallHandlers puts the
 * handlers into the plug-in manager, which passes each a message and a reply block. Closing,
 * saving and quitting share Walk, which visits documents on the main queue and runs a last step
 * once the plug-in's save group is empty. Upgrading uses a group and an error record of its own.
 * Handlers that start asynchronous work return an empty error at once, and the finished message
 * follows from a completion.
 */
#include "VarnelSketchPlugin/liaison/file_liaison.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "VarnelSketchPlugin/assembly/assembler.h"
#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/hostapi/defaults.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/model.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/hostapi/runtime.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "VarnelSketchPlugin/sdk/message.h"
#include "base/json/encode.h"
#include "base/uuid.h"

namespace sketchplugin::liaison {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using DocumentPtr = std::shared_ptr<hostapi::Document>;
using Metadata = sdk::SketchVarnelMetadata;

// Gives the message as the typed request. When the object is not of class T already, a new T is
// built from its type and info, so the accessors of T work either way. The message must not be
// null.
template <class T>
std::shared_ptr<T> As(const std::shared_ptr<sdk::SketchMessage>& message) {
  auto typed = std::dynamic_pointer_cast<T>(message);
  return typed ? typed : std::make_shared<T>(message->Type(), message->Info());
}

// Present on both sides and equal.
bool SameId(const std::optional<std::string>& a, const std::optional<std::string>& b) { return a && b && *a == *b; }

// No list at all lets every file through, while an empty list lets none through. Metadata without
// a fileId is looked up as an empty string, so it passes a list only when that list holds an empty
// string.
bool InFileIds(const Metadata& metadata, const std::optional<std::vector<std::string>>& file_ids) {
  if (!file_ids) return true;
  const std::string id = metadata.fileId.value_or("");
  return std::find(file_ids->begin(), file_ids->end(), id) != file_ids->end();
}

// Saves the document to its own place as an autosave: in place when its file
// exists, as a save to a new location when it does not.
void SaveDocument(const DocumentPtr& document, hostapi::Completion completion) {
  // The error_code overload of exists does not throw; a path that cannot be examined counts as
  // missing and so gets kAutosaveElsewhere.
  const fs::path url = document->FileURL();
  std::error_code ec;
  const auto operation =
      fs::exists(url, ec) ? hostapi::SaveOperation::kAutosaveInPlace : hostapi::SaveOperation::kAutosaveElsewhere;
  // This only starts the save. Work that depends on the written file belongs in the completion,
  // not after the call.
  document->SaveToURL(url, document->FileType(), operation, std::move(completion));
}

}  // namespace

SketchFileLiaison::SketchFileLiaison(bootstrap::VarnelPlugin& plugin) : plugin_(plugin) {}

void SketchFileLiaison::InstallHandlers() {
  manager::PluginManager& manager = plugin_.Manager();
  // Turns a member function into a handler. The handler keeps a plain `this`, so the liaison must
  // live as long as the manager can call it.
  auto bind = [this](auto method) {
    return [this, method](const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock& reply) {
      return (this->*method)(message, reply);
    };
  };
  manager.SetHandler("close-files", bind(&SketchFileLiaison::CloseSketchFiles));
  manager.SetHandler("save-open-files", bind(&SketchFileLiaison::SaveOpenFiles));
  manager.SetHandler("list-open-files", bind(&SketchFileLiaison::ListOpenFiles));
  manager.SetHandler("notify-commit", bind(&SketchFileLiaison::NotifyCommit));
  manager.SetHandler("upgrade-files-at-paths", bind(&SketchFileLiaison::UpgradeFilesAtPaths));
  manager.SetHandler("open-file-path", bind(&SketchFileLiaison::OpenFilePath));
  manager.SetHandler("assemble-legacy-varnel-file", bind(&SketchFileLiaison::AssembleLegacyVarnelFile));
  // The reply block goes unused here: the handler returns as soon as the walk is queued, and the
  // application ends later from the walk's last step.
  manager.SetHandler("safe-terminate", [this](const std::shared_ptr<sdk::SketchMessage>&, const manager::ReplyBlock&) {
    // A quit that a client asks for never relaunches.
    plugin_.Manager().SetNeedsRestart(false);
    SafeTerminate();
    return base::Error();
  });
  // Runs on the calling thread and sends no reply of its own; the returned empty error is the only
  // answer given here.
  manager.SetHandler("configure-varnel-plugin",
                     [this](const std::shared_ptr<sdk::SketchMessage>& message, const manager::ReplyBlock&) {
                       ConfigurePlugin(message);
                       return base::Error();
                     });
}

// The walk shared by closing, saving and quitting: on the main queue, each
// open document that has metadata goes to `action`; then `last_step` runs on
// `wait_queue` once the save group is empty.
namespace {
// The plug-in and the wait queue are captured by reference and used after this function has
// returned, so both must outlive the queued task. Everything else is copied into it.
void Walk(bootstrap::VarnelPlugin& plugin, std::function<void(const DocumentPtr&, const Metadata&)> action,
          hostapi::Queue& wait_queue, std::function<void()> last_step) {
  plugin.Host().Queues().MainQueue().Async([&plugin, action, &wait_queue, last_step] {
    // Documents() returns a vector of its own holding shared pointers, so an action may close a
    // document, and thereby change the controller's list, without disturbing this loop.
    for (const auto& document : plugin.Host().SharedDocumentController().Documents()) {
      auto metadata = plugin.MetadataFor(document);
      if (!metadata) continue;
      action(document, *metadata);
    }
    // Registered after the loop because Notify runs its task at once on an empty group; placed
    // before the loop it could run ahead of the saves. When no document matched and no other save
    // is under way, the last step still runs, so the request still gets its answer.
    plugin.SaveGroup().Notify(wait_queue, last_step);
  });
}
}  // namespace

base::Error SketchFileLiaison::CloseSketchFiles(const std::shared_ptr<sdk::SketchMessage>& message,
                                                const manager::ReplyBlock& reply) {
  auto request = As<sdk::CloseSketchFilesMessage>(message);
  const auto project_id = request->ProjectId(), branch_id = request->BranchId();
  const auto file_ids = request->FileIds();
  const bool save_files = request->SaveFiles(), close_read_only = request->CloseReadOnly();
  // Built now and captured, so the last step needs only the reply block and this message.
  auto finished = message->FinishedMessage({});
  Walk(
      plugin_,
      [this, project_id, branch_id, file_ids, save_files, close_read_only](const DocumentPtr& document,
                                                                           const Metadata& metadata) {
        // Read-only documents stay open unless the request asks for them too; one that passes here
        // goes through the same id filters and the same save choice as the others.
        if (metadata.IsReadOnly() && !close_read_only) return;
        // SameId is false when either side lacks the id, so a request without a project or branch
        // id closes nothing, rather than everything.
        if (!SameId(metadata.projectId, project_id) || !SameId(metadata.branchId, branch_id)) return;
        if (!InFileIds(metadata, file_ids)) return;
        if (!save_files) {
          // The document is closed here without a save being started, which is what a request with
          // save_files off asks for.
          plugin_.DocumentUtils().CloseDocument(document);
          return;
        }
        const std::string branch = branch_id.value_or("");
        // Closing waits for the save's outcome, so it sits in the completion. The captured pointer
        // keeps the document alive until then, and the branch name is copied for the log.
        SaveDocument(document, [this, document, branch](const base::Error& err) {
          if (err) {
            // Kept open: closing would drop the edits the save did not keep.
            logging::Logger()->error("error saving file on '{}' before closing, error ({})", branch, err.Message());
            return;
          }
          logging::Logger()->info("saved file on '{}' before closing", branch);
          plugin_.DocumentUtils().CloseDocument(document);
        });
      },
      plugin_.Manager().ProcessingQueue(),
      [reply, finished] {
        logging::Logger()->info("finished saving all files that were closed");
        reply(finished);
      });
  return {};
}

base::Error SketchFileLiaison::SaveOpenFiles(const std::shared_ptr<sdk::SketchMessage>& message,
                                             const manager::ReplyBlock& reply) {
  auto request = As<sdk::SaveOpenFilesMessage>(message);
  const auto project_id = request->ProjectId(), branch_id = request->BranchId();
  const auto file_ids = request->FileIds();
  Walk(
      plugin_,
      [project_id, branch_id, file_ids](const DocumentPtr& document, const Metadata& metadata) {
        // Read-only documents are skipped whatever the request says; unlike closing, saving has no
        // switch to include them.
        if (metadata.IsReadOnly()) return;
        if (!SameId(metadata.projectId, project_id) || !SameId(metadata.branchId, branch_id)) return;
        // The edited check comes last, so the document class's replaceable method is called just
        // for documents the request names. Unedited ones are left alone and their files are not
        // rewritten.
        if (!InFileIds(metadata, file_ids) || !document->IsDocumentEdited()) return;
        const std::string key = metadata.MetadataKey().value_or("");
        // The key is captured as a string of its own because the metadata reference points into
        // Walk's loop and is gone when the completion runs. A failed save is only logged; the
        // finished message carries no error.
        SaveDocument(document, [key](const base::Error& err) {
          if (err) {
            logging::Logger()->error("error saving file '{}', error ({})", key, err.Message());
          } else {
            logging::Logger()->info("saved file '{}'", key);
          }
        });
      },
      plugin_.Manager().ProcessingQueue(),
      [reply, message] {
        logging::Logger()->info("finished saving any files with unsaved changes");
        reply(message->FinishedMessage({}));
      });
  return {};
}

void SketchFileLiaison::SafeTerminate() {
  hostapi::Host& host = plugin_.Host();
  Walk(
      plugin_,
      [this](const DocumentPtr& document, const Metadata& metadata) {
        // Read-only documents are closed without saving, so they do not take part in the saves
        // before the quit.
        if (metadata.IsReadOnly()) {
          plugin_.DocumentUtils().CloseDocument(document);
          return;
        }
        // Nothing to save, or an untitled document with no place to save to: both are left open
        // for the host's own quitting to deal with.
        if (!document->IsDocumentEdited() || document->FileURL().empty()) return;
        SaveDocument(document, [this, document](const base::Error& err) {
          const std::string url = document->FileURL().string();
          if (err) {
            // Kept open with its edits: Sketch's own quitting asks about them.
            logging::Logger()->error("error saving file '{}' before quitting, error ({})", url, err.Message());
            return;
          }
          logging::Logger()->info("saved file '{}' before quitting", url);
          plugin_.DocumentUtils().CloseDocument(document);
        });
      },
      host.Queues().MainQueue(),
      [&host] {
        logging::Logger()->info("finished saving all files that were closed");
        host.Terminate();
      });
}

void SketchFileLiaison::RestartSketch() {
  plugin_.Host().Queues().MainQueue().Async([this] {
    // The flag is set before the walk is queued, so it is in place by the time the host
    // terminates. Called from the main queue, SafeTerminate does not run its walk inside this task
    // but queues it behind.
    plugin_.Manager().SetNeedsRestart(true);
    SafeTerminate();
  });
}

base::Error SketchFileLiaison::ListOpenFiles(const std::shared_ptr<sdk::SketchMessage>& message,
                                             const manager::ReplyBlock& reply) {
  // Read on the main queue, where Sketch opens, changes and closes documents.
  std::vector<Metadata> records;
  // Sync waits for the main queue, so this handler must not itself run there: it would wait for
  // ever. The metadata is copied out, and the JSON is built afterwards without holding up the main
  // queue.
  plugin_.Host().Queues().MainQueue().Sync([&] {
    for (const auto& document : plugin_.Host().SharedDocumentController().Documents()) {
      if (auto metadata = plugin_.MetadataFor(document)) records.push_back(std::move(*metadata));
    }
  });
  json::List files;
  for (const auto& m : records) {
    // Turns a missing field into an error that names it, for example "open file metadata has no
    // branchId".
    auto required = [&](const std::optional<std::string>& value, std::string_view name) -> base::Result<std::string> {
      if (!value) return std::unexpected(base::Error::New("open file metadata has no " + std::string(name)));
      return *value;
    };
    auto branch_id = required(m.branchId, "branchId");
    auto base_sha = required(m.baseSHA, "baseSHA");
    auto file_id = required(m.fileId, "fileId");
    auto tree_sha = required(m.fileTreeSHA, "fileTreeSHA");
    auto name = required(m.name, "name");
    auto project_id = required(m.projectId, "projectId");
    // The first missing field in this order ends the whole request: one document with incomplete
    // metadata means no list, and the error is returned without a call to reply. Past this loop
    // the six results can be dereferenced.
    for (const auto* r : {&branch_id, &base_sha, &file_id, &tree_sha, &name, &project_id}) {
      if (!*r) return r->error();
    }
    if (!m.varnelFileVersion) return base::Error::New("open file metadata has no varnelFileVersion");
    // Optional names fall back to an empty string. The tree SHA is given under both spellings of
    // its key, so a reader of either one finds the same value.
    files.Append(json::Map{{"branchId", *branch_id},
                           {"branchName", m.branchName.value_or("")},
                           {"sha", m.ActualSHA()},
                           {"baseSHA", *base_sha},
                           {"fileId", *file_id},
                           {"fileTreeSha", *tree_sha},
                           {"fileTreeSHA", *tree_sha},
                           {"name", *name},
                           {"projectId", *project_id},
                           {"projectName", m.projectName.value_or("")},
                           {"readOnly", m.IsReadOnly()},
                           {"version", *m.varnelFileVersion}});
  }
  reply(message->FinishedMessage(json::Map{{"files", files}}));
  return {};
}

base::Error SketchFileLiaison::NotifyCommit(const std::shared_ptr<sdk::SketchMessage>& message,
                                            const manager::ReplyBlock& reply) {
  auto request = As<sdk::NotifyCommitMessage>(message);
  // Missing values become empty strings and a missing file list becomes an empty one, so the
  // bootstraps cannot tell "not given" from "none".
  const std::string project_id = request->ProjectId().value_or(""), branch_id = request->BranchId().value_or("");
  const std::string status = request->Status().value_or("");
  const std::vector<std::string> file_ids = request->FileIds().value_or(std::vector<std::string>{});
  for (const auto& bootstrap : plugin_.RegisteredBootstraps()) {
    bootstrap->NotifyCommit(project_id, branch_id, status, file_ids);
  }
  reply(message->FinishedMessage({}));
  return {};
}

void SketchFileLiaison::ConfigurePlugin(const std::shared_ptr<sdk::SketchMessage>& message) {
  auto request = As<sdk::ConfigMessage>(message);
  manager::PluginManager& manager = plugin_.Manager();
  auto current = manager.Config();
  // The new configuration is derived from the current one and the request's values, then installed
  // as a whole. The current configuration must not be null, since it is dereferenced here.
  auto config = config::VarnelConfig::ConfigFromConfig(*current, request->NewConfig());
  manager.SetConfig(config);
  logging::Logger()->info("[Config] New config: {}", json::Encode(config->Dict()).value_or(""));
}

namespace {
constexpr std::string_view kUpgradeFingerprint = "RTOSketchVarnelFileLiaison.upgradeFilesAtPaths:";
constexpr std::string_view kUpgradeSaveFingerprint = "^saveToURL:ofType:ForSaveOperation:completionHandler:";

// Shared by the loop and the save completions of one upgrade request.
struct UpgradeRun {
  std::mutex mu;  // guards error_text and error_path
  // Set together by whichever failure comes first and not overwritten by later ones. A filled
  // error_text also tells the loop to start no further file.
  std::optional<std::string> error_text, error_path;
};
}  // namespace

base::Error SketchFileLiaison::UpgradeFilesAtPaths(const std::shared_ptr<sdk::SketchMessage>& message,
                                                   const manager::ReplyBlock& reply) {
  auto request = As<sdk::UpgradeFilesAtPathsMessage>(message);
  hostapi::Host& host = plugin_.Host();
  auto run = std::make_shared<UpgradeRun>();
  auto group = host.Queues().NewGroup();
  const bool reset_color_profile = request->ResetColorProfile();
  int64_t color_space = 2;
  if (reset_color_profile) {
    // A default that is missing or is not an integer gives 0.
    auto value = host.StandardUserDefaults().ObjectForKey("defaultColorSpace");
    color_space = value && value->IsInt() ? *value->IfInt() : 0;
  }
  const api::VarnelAPI& api = plugin_.Manager().API();
  // Each report carries the first failure's text (called under run->mu).
  auto report = [&api](const UpgradeRun& state, const std::string& path, bool in_save) {
    std::vector<std::string> fingerprint{std::string(kUpgradeFingerprint)};
    // Failed saves add a second entry to the fingerprint, so their reports differ from those about
    // files that are missing or cannot be read.
    if (in_save) fingerprint.emplace_back(kUpgradeSaveFingerprint);
    api.ReportMessage(state.error_text, json::Map{{"filePath", path}}, std::nullopt, fingerprint);
  };
  // Captures by reference and so serves only the loop, which ends before this function does. The
  // save completions can run later, so they repeat these steps with their own copies.
  auto fail = [&](const std::string& path, const std::string& text) {
    std::lock_guard lock(run->mu);
    if (!run->error_text) {
      run->error_text = text;
      run->error_path = path;
    }
    report(*run, path, false);
  };

  // With paths a, b and c where b is missing and a saves well, a is saved and gets a progress
  // message, b sets the error, and c is not touched. The finished message then names b.
  for (const std::string& path : request->FilePaths().value_or(std::vector<std::string>{})) {
    {
      // Checked before each file because the completion of an earlier save may have failed
      // meanwhile. Saves already started still run to their end.
      std::lock_guard lock(run->mu);
      if (run->error_text) break;
    }
    std::error_code ec;
    if (!fs::exists(path, ec)) {
      fail(path, "upgrade file does not exist at path");
      break;
    }
    // A copy of its own, read from disk: a document the user has open keeps
    // its unsaved edits out of the upgraded file.
    base::Error read_error;
    DocumentPtr document = plugin_.DocumentUtils().ReadDocument(path, &read_error);
    if (read_error || !document) {
      // A null document without an error is treated as a failure too, with a general text, so the
      // save below always has a document.
      fail(path, read_error ? read_error.Message() : "could not read the file");
      break;
    }
    // Entered before the save starts, so the completion's Leave has its match and the final Notify
    // cannot run while this save is pending.
    group->Enter();
    // Waits until the save has been started, not until it is done, so several saves may be pending
    // at once. As in ListOpenFiles, the handler must not be on the main queue. The reference
    // captures hold because Sync returns only after the block has run.
    host.Queues().MainQueue().Sync([&] {
      if (reset_color_profile) {
        if (auto data = document->DocumentDataObject(); data && data->Root()) {
          // For a mutable object Properties() is the live map, so this changes the model itself;
          // it has to come before SaveToURL to be part of the written file.
          data->Root()->Properties().Set("colorSpace", color_space);
        }
      }
      document->SaveToURL(
          document->FileURL(), document->FileType(), hostapi::SaveOperation::kAutosaveInPlace,
          [this, run, group, document, path, reply, message, report](const base::Error& err) {
            if (err) {
              logging::Logger()->error("error upgrading file at path {}, error ({})", path, err.Message());
              std::lock_guard lock(run->mu);
              if (!run->error_text) {
                run->error_text = err.Message();
                run->error_path = path;
              }
              report(*run, path, true);
            } else {
              logging::Logger()->info("upgraded file at path {}", path);
              reply(message->ProgressMessage(json::Map{{"filePath", path}}));
            }
            // The document read for the upgrade is closed whether the save worked or not. Leaving
            // the group comes last, so the finished message cannot overtake this file's progress
            // message.
            plugin_.DocumentUtils().CloseDocument(document);
            group->Leave();
          });
    });
  }
  // With no paths, or a failure before the first save, the group is empty and this runs at once.
  // An empty body means success; otherwise it holds the first failure's text and path.
  group->Notify(host.Queues().GlobalQueue(), [run, reply, message] {
    std::lock_guard lock(run->mu);
    json::Map body;
    if (run->error_text) {
      body.Set("error", *run->error_text);
      body.Set("filePath", run->error_path.value_or(""));
    }
    reply(message->FinishedMessage(body));
  });
  return {};
}

base::Error SketchFileLiaison::OpenFilePath(const std::shared_ptr<sdk::SketchMessage>& message,
                                            const manager::ReplyBlock& reply) {
  auto request = As<sdk::OpenFilePathMessage>(message);
  const std::string path = request->FilePath().value_or("");
  std::error_code ec;
  // A missing path is answered with an error inside the finished message, while the handler itself
  // returns no error.
  if (path.empty() || !fs::exists(path, ec)) {
    reply(message->FinishedMessage(json::Map{{"error", "Cannot open file; file does not exist."}}));
    return {};
  }
  const std::string focused = request->FocusedObjectId().value_or("");
  plugin_.DocumentUtils().OpenAndDisplaySketchURL(
      path, [this, message, reply, focused, path](DocumentPtr document, bool, const base::Error& err) {
        // A file Sketch cannot open still gets the plain reply.
        if (err) logging::Logger()->error("could not open file {}: {}", path, err.Message());
        // Focusing queues its own task on the main queue, so the reply does not wait for the layer
        // to be selected. An unknown layer id leaves the opened document as it is and does not
        // alter the reply.
        if (document && !focused.empty()) FocusDocumentLayerId(document, focused);
        reply(message->FinishedMessage({}));
      });
  return {};
}

void SketchFileLiaison::FocusDocumentLayerId(const DocumentPtr& document, const std::string& layer_id) {
  auto data = document->DocumentDataObject();
  auto layer = data ? data->LayerWithID(layer_id) : nullptr;
  auto page = layer ? data->ParentPage(*layer) : nullptr;
  // Null when there is no document data, no layer with that id or no page holding it; in each case
  // nothing is changed.
  if (!page) return;
  plugin_.Host().Queues().MainQueue().Async([this, document, page, layer] {
    // The order matters: the page must be current before its layer is selected, and the zoom comes
    // last because it works from the selection.
    document->SetCurrentPage(page->ObjectID());
    // The layer alone, by id or, on pages of older Sketch versions, as a list.
    auto page_class = plugin_.Host().ClassRuntime().ClassNamed(page->ClassName());
    if (page_class && (page_class->RespondsTo("setSelectedLayerIDs:") ||
                       page_class->RespondsTo("changeSelectionBySelectingLayers:"))) {
      document->SetSelectedLayerIDs({layer->ObjectID()});
    }
    document->MakeKeyWindow();
    document->ZoomToSelection();
  });
}

namespace {
// Refuses paths that the request may not name; the text of the reply, or none.
std::optional<std::string> CheckAssemblyPaths(const fs::path& tree, const fs::path& output) {
  std::error_code ec;
  // The checks run in order and the first that fails gives the text. A relative tree path that
  // does exist gets past this one and is refused below for not being absolute.
  if (tree.empty() || !fs::exists(tree, ec)) return "file tree does not exist";
  if (output.empty()) return "output path is required";
  if (!tree.is_absolute() || !output.is_absolute()) return "file tree and output paths must be absolute";
  if (!fs::is_directory(tree, ec) || !fs::is_regular_file(tree / "info", ec)) {
    return "file tree is not a folder holding an info file";
  }
  // An existing regular file is accepted as the output; the final rename replaces it.
  if (fs::is_directory(output, ec)) return "output path is a directory";
  return std::nullopt;
}
}  // namespace

base::Error SketchFileLiaison::AssembleLegacyVarnelFile(const std::shared_ptr<sdk::SketchMessage>& message,
                                                        const manager::ReplyBlock& reply) {
  auto request = As<sdk::AssembleLegacyVarnelFileMessage>(message);
  const fs::path tree_path = request->FileTreePath().value_or("");
  const fs::path output = request->OutputPath().value_or("");
  // Answers with an error text and returns an empty error. Failures of the assembler and of
  // ReadFile below take the other way: they are returned as errors, without a call to reply.
  auto fail = [&](const std::string& text) {
    reply(message->FinishedMessage(json::Map{{"error", text}}));
    return base::Error();
  };
  if (auto refused = CheckAssemblyPaths(tree_path, output)) return fail(*refused);
  auto tree = container::ReadFileWrapper(tree_path);
  if (!tree) return fail("error reading file tree: " + tree.error().Message());
  auto assembler = assembly::SketchFileAssembler::FromVarnelFile(*tree, &plugin_.Manager().API());
  if (!assembler) return assembler.error();
  auto result = assembler->ReadFile(plugin_.Host(), plugin_.DocumentUtils());
  if (!result) return result.error();
  // Reading can succeed and still hold no document, so this is checked apart from the result.
  if (!result->document) return fail("failed to read document");

  logging::Logger()->info("Saving legacy file to: {}", output.string());
  std::error_code ec;
  fs::create_directories(output.parent_path(), ec);
  // The temporary file lies in the output's own folder so that the rename stays on one file
  // system, and an older output file stays whole until the new one is written. The UUID keeps two
  // requests for the same output apart: /out/a.sketch is first written as /out/.a.sketch. followed
  // by the UUID.
  const fs::path temporary = output.parent_path() / ("." + output.filename().string() + "." + base::NewUUID());
  DocumentPtr document = result->document;
  plugin_.DocumentUtils().SaveDocumentAndSkipVarnelVersion(
      document, temporary, [this, document, temporary, output, message, reply](const base::Error& err) {
        std::string failure = err ? err.Message() : std::string();
        std::error_code ec;
        if (failure.empty()) {
          fs::rename(temporary, output, ec);
          // The text is taken from ec here because the removal below uses the same ec again.
          if (ec) failure = "could not move the saved file into place: " + ec.message();
        }
        // Whether the save or the rename failed, no partial file is left behind if it can be
        // removed; a failed removal is ignored and does not hide the first error.
        if (!failure.empty()) fs::remove(temporary, ec);
        plugin_.DocumentUtils().CloseDocument(document);
        json::Map body;
        // A failed rename reads "error saving legacy document: could not move the saved file into
        // place: " and then the system's text. Without a failure the body stays empty.
        if (!failure.empty()) body.Set("error", "error saving legacy document: " + failure);
        reply(message->FinishedMessage(body));
      });
  return {};
}

}  // namespace sketchplugin::liaison

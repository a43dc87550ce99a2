/*
 * Answers a preview request by choosing a document to draw from and exporting the wanted layers to
 * image files. GeneratePreviews checks the request, takes a matching open document or reads the
 * file, and hands over to ExportLayers, which does its work on queues made for that run. A serial
 * control task finds the layers, starts one export task for each and waits for them, so the
 * completion comes after the last progress call. The tasks share an atomic failure flag, which
 * stops new layers from being started, and a semaphore that bounds how many run at once.
 */
#include "VarnelSketchPlugin/liaison/previews.h"

#include <spdlog/spdlog.h>

#include <atomic>

#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/codec/layer_utils.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/hostapi/document.h"
#include "VarnelSketchPlugin/hostapi/exporter.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "VarnelSketchPlugin/runtime/document_utils.h"
#include "VarnelSketchPlugin/sdk/message.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "VarnelSketchPlugin/sdk/varnel_metadata.h"
#include "base/file.h"
#include "base/fs.h"

namespace sketchplugin::liaison {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using DocumentPtr = std::shared_ptr<hostapi::Document>;

constexpr std::string_view kExportFingerprint = "RTOSketchPluginManager#exportLayers:inDocument:outputFormat:";

// One error for a whole run: the completion learns that some layer failed, while the cause goes to
// the log and the report of that layer.
inline const base::Error ErrPreviewSaveFailed = base::Error::New("Layer preview save to disk failed");

// The id becomes part of a file name, so a slash or a dot name could lead out of the directory
// that the format gives. "a/b", ".." and "" are refused, while "..a" passes. A NUL would cut the
// path short in the system calls.
bool IsSingleSegment(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

// The error_code overload does not throw inside a queue task; a failed lookup and a directory both
// count as absent.
bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

// Queued tasks capture this object as a plain pointer, so it and the plugin must outlive every
// run.
PreviewGenerator::PreviewGenerator(bootstrap::VarnelPlugin& plugin, fs::path stock_image)
    : plugin_(plugin), stock_image_(std::move(stock_image)) {}

base::Result<fs::path> PreviewGenerator::OutputPath(std::string_view format, std::string_view object_id) {
  if (!IsSingleSegment(object_id)) {
    return std::unexpected(base::Error::New("object id is not a single path segment: " + std::string(object_id)));
  }
  // "%s" wins even where "%@" stands earlier, and just the first match is replaced.
  size_t at = format.find("%s");
  if (at == std::string_view::npos) at = format.find("%@");
  if (at == std::string_view::npos) {
    return std::unexpected(base::Error::New("the output path needs to contain %s as placeholder"));
  }
  std::string path(format.substr(0, at));
  path += object_id;
  path += format.substr(at + 2);
  return fs::path(path);
}

// An error returned from here means that reply was not called; otherwise the finished message goes
// through reply, here or from the export's completion.
base::Error PreviewGenerator::GeneratePreviews(const std::shared_ptr<sdk::SketchMessage>& message,
                                               const manager::ReplyBlock& reply) {
  // A message that is not of the typed class is rebuilt as one from its type and info, to get the
  // accessors used below.
  auto typed = std::dynamic_pointer_cast<sdk::GeneratePreviewsMessage>(message);
  auto request = typed ? typed : std::make_shared<sdk::GeneratePreviewsMessage>(message->Type(), message->Info());
  auto ids = request->ObjectIds();
  if (!ids) return ids.error();
  auto count = request->ObjectIdsCount();
  if (!count) return count.error();
  const api::VarnelAPI& api = plugin_.Manager().API();
  // The list and the separately stated count must agree, or nothing is exported: three ids with a
  // count of 4 are refused.
  if (static_cast<int64_t>(ids->size()) != *count) {
    const std::string text =
        fmt::format("Object id count not equal {} != {}, {}", ids->size(), *count, message->Identifier());
    logging::Logger()->error("{}", text);
    api.ReportMessage(text, message->Info().Clone(), std::nullopt, {"RTOSketchPluginManager#generatePreviews"});
    return base::Error::New(text);
  }
  logging::Logger()->info("generating {} previews for {}", ids->size(), message->Identifier());

  // The document: the open, editable one of the same project and file whose
  // repository is on its branch, else the file read from disk.
  const fs::path file_path = request->FilePath().value_or("");
  DocumentPtr document;
  bool read_here = false;
  hostapi::Host& host = plugin_.Host();
  auto open_documents = host.SharedDocumentController().Documents();
  auto urls = plugin_.Manager().URLManager();
  if (!open_documents.empty() && urls) {
    const auto file_meta = sdk::SketchVarnelMetadata::MetadataWithURL(file_path, *urls);
    if (!file_meta.IsReadOnly()) {
      for (const auto& open : open_documents) {
        auto meta = plugin_.MetadataFor(open);
        // Both ids must be present before they are compared, since two empty optionals would count
        // as equal.
        if (!meta || meta->IsReadOnly() || !meta->projectId || meta->projectId != file_meta.projectId ||
            !meta->fileId || meta->fileId != file_meta.fileId || meta->RepoIsOutOfSync(api)) {
          continue;
        }
        document = open;
        break;
      }
    }
  }
  if (!document) {
    // A copy of its own, never the user's open document of the file.
    base::Error read_error;
    document = plugin_.DocumentUtils().ReadDocument(file_path, &read_error);
    read_here = document && !read_error;
  }
  if (!document) {
    reply(message->FinishedMessage({}));
    return {};
  }

  // A scale that is not given becomes 1. A format that is not given becomes an empty text, which
  // OutputPath refuses for each layer.
  ExportLayers(
      std::move(*ids), document, request->OutputPathFormat().value_or(""), request->Scale().value_or(1),
      [reply, message](const std::string& id) { reply(message->ProgressMessage(json::Map{{"objectId", id}})); },
      [this, reply, message, document, read_here](const base::Error& err) {
        // Runs after the control task has waited for the group, so no export task still reads the
        // document when it is closed.
        if (read_here) plugin_.DocumentUtils().CloseDocument(document);
        reply(message->FinishedMessage(err ? json::Map{{"error", err.Message()}} : json::Map{}));
      });
  return {};
}

// Ids without a layer are logged and do not fail the run. The callbacks run on the run's own
// queues, and progress may be called by several export tasks at once.
void PreviewGenerator::ExportLayers(std::vector<std::string> object_ids, DocumentPtr document,
                                    std::string output_format, double scale, Progress progress,
                                    ExportCompletion completion) {
  hostapi::Dispatch& queues = plugin_.Host().Queues();
  auto control = queues.NewSerialQueue("com.varnelapp.pluginmanager.export.control.q");
  // The queue keeps itself alive through the task it runs.
  control->Async([this, control, &queues, object_ids = std::move(object_ids), document, output_format, scale,
                  progress, completion] {
    auto find_timer = logging::Timer::StartTimer("RTOSketchPluginManager: exportLayers:inDocument:outputFormat: findLayers");
    auto found = codec::SketchLayerUtils::FindLayersWithObjectIDs(object_ids, *document);
    find_timer.StopTimer();
    if (found.size() < object_ids.size()) {
      for (const auto& id : object_ids) {
        if (std::none_of(found.begin(), found.end(), [&](const auto& f) { return f.id == id; })) {
          logging::Logger()->info("[Export] could not find layer {}", id);
        }
      }
    }
    auto config = plugin_.Manager().Config();
    auto export_queue = queues.NewConcurrentQueue("com.varnelapp.pluginmanager.export.q");
    auto limit = queues.NewSemaphore(config && config->IsTestEnvironment() ? 1 : kExportLimit);
    auto group = queues.NewGroup();
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto export_timer =
        logging::Timer::StartTimer("RTOSketchPluginManager: exportLayers:inDocument:outputFormat: exportLayers");
    const api::VarnelAPI& api = plugin_.Manager().API();
    hostapi::Exporter& exporter = plugin_.Host().LayerExporter();
    for (const auto& entry : found) {
      // Layers already past this check still run. With a limit of 4, if layer 5 is waiting for a
      // slot when layer 2 fails, layer 5 is exported and layer 6 is not started.
      if (*failed) break;
      // Entered before the task is queued, or the wait below could return while a task had yet to
      // enter.
      group->Enter();
      limit->Wait();
      export_queue->Async([this, &api, &exporter, entry, document, output_format, scale, progress, failed, limit,
                           group] {
        // The first render error outlives the retry, so that a layer that fails in the end is
        // reported with its cause.
        base::Error kept;
        bool done = false;
        auto path = OutputPath(output_format, entry.id);
        if (!path) {
          logging::Logger()->error("[Export] {}", path.error().Message());
        } else {
          const hostapi::ExportRequest request{.layer_id = entry.id, .scale = scale};
          auto rendered = exporter.ExportLayer(*document, request);
          if (!rendered) {
            logging::Logger()->error("[Export] Exception exporting (try old school) {}", rendered.error().Message());
            kept = rendered.error();
            rendered = exporter.ExportLayer(*document, request);
            if (!rendered) {
              logging::Logger()->error("[Export] Another exception exporting (giving up) {}",
                                       rendered.error().Message());
            }
          }
          bool written = false;
          if (rendered) {
            base::Error err = base::WriteFileByRename(*path, *rendered);
            if (err) logging::Logger()->error("[Export] could not write preview {}: {}", path->string(), err.Message());
            written = !err;
          }
          // Reached when both renders failed and also when the rendered image could not be
          // written. A stock image that is written counts as success, so the client gets its
          // progress reply and the run goes on.
          if (!written) {
            auto stock = base::ReadFile(stock_image_);
            base::Error err = stock ? base::WriteFileByRename(*path, *stock) : stock.error();
            if (err) {
              logging::Logger()->error("[Export] got an error or no success copying item at url {} {}",
                                       path->string(), err.Message());
            }
            written = !err;
          }
          done = written && Exists(*path);
        }
        if (done) {
          progress(entry.id);
        } else {
          *failed = true;
          logging::Logger()->error("[Export] generating preview for {}, '{}' failed", entry.id, entry.name);
          const json::Map extra{{"id", entry.id}, {"name", entry.name}};
          if (kept) {
            api.ReportException(kept, extra, std::nullopt, {std::string(kExportFingerprint)});
          } else {
            api.ReportMessage("Failed to generate preview", extra, std::nullopt, {std::string(kExportFingerprint)});
          }
        }
        // Each path through the task has to arrive here. An early return above would keep the slot
        // and the group entry, and the control task would wait forever.
        limit->Signal();
        group->Leave();
      });
    }
    group->Wait();
    export_timer.StopTimer();
    completion(*failed ? ErrPreviewSaveFailed : base::Error());
  });
}

}  // namespace sketchplugin::liaison

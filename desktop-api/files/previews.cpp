// Preview images of chosen objects of one file, by Sketch's command-line
// tool and the design application's plug-in.
#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <set>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/kinds.h"
#include "files/sketch/bundle.h"
#include "foundation/fileutil/copy.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "plugin/client/client.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/branch.h"
#include "zub/file/sketch/sketchcmd/sketchcmd.h"
#include "zub/project.h"
#include "zub/store.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace climsg = plugin::message::climsg;
namespace sketchcmd = zub::file::sketch::sketchcmd;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// Compared with the descriptor's SHA in GeneratePreviews. A match passes the tool a null commit
// and makes the plug-in path look for an editing copy first.
constexpr std::string_view kWorkingCopySHA = "WorkingCopySHA";
constexpr auto kPluginTimeout = std::chrono::seconds(300);

// Fills in only the first "%s" and returns a format without one unchanged. "/out/%s.png" with id
// "A1" gives "/out/A1.png"; a second "%s" would stay in the path as text.
std::string ReplaceFirst(const std::string& format, std::string_view id) {
  std::string out = format;
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, id);
  return out;
}

// Which of the requested previews are in place, and the first failure; the
// listener's calls go through it from any task.
class PreviewTracker {
 public:
  // Copying the ids into a set drops duplicates, so an object requested twice needs just one
  // preview to count as complete.
  PreviewTracker(const std::vector<std::string>& ids, PreviewGeneratedListener listener)
      : wanted_(ids.begin(), ids.end()), listener_(std::move(listener)) {}

  // The listener runs after the lock is released: the mutex is not recursive, so a listener that
  // called back into the tracker would otherwise deadlock. Placing an id twice leaves the set as
  // it was but calls the listener again.
  void Placed(const std::string& id) {
    {
      std::lock_guard lock(mu_);
      placed_.insert(id);
    }
    listener_(id, {});
  }
  // The tool's failure: the plug-in is still asked for what is missing.
  void ToolFailed(const base::Error& err) {
    // Leaves reply_failure_ as it is, because the progress handler drops the plug-in's replies
    // once that field is set.
    std::lock_guard lock(mu_);
    if (!first_failure_) first_failure_ = err;
    tool_failure_ = err;
  }
  // A failure of a listener call's preview; the listener hears of it.
  void Failed(const base::Error& err) {
    {
      std::lock_guard lock(mu_);
      if (!first_failure_) first_failure_ = err;
      if (!reply_failure_) reply_failure_ = err;
    }
    listener_("", err);
  }
  // The first failure met while handling the plug-in's replies.
  std::optional<base::Error> ReplyFailure() {
    std::lock_guard lock(mu_);
    return reply_failure_;
  }
  // Needs no lock, since wanted_ is const and never changes after construction.
  bool Wanted(const std::string& id) const { return wanted_.contains(id); }
  // The first failure while a requested preview is missing. With every one
  // in place, the tool's failure to render some of them (which the plug-in
  // then made) is still told, so that callers can report it; else none.
  base::Error Result() {
    // Walks the ids in sorted order and stops at the first one missing. With A and B wanted and
    // only A placed, the caller gets the first recorded failure, or "no preview was made for
    // object B" when none was recorded.
    std::lock_guard lock(mu_);
    for (const std::string& id : wanted_) {
      if (placed_.contains(id)) continue;
      if (first_failure_) return *first_failure_;
      return base::Errorf("no preview was made for object {}", id);
    }
    // Any other kind of tool failure is dropped here, because by now the plug-in has supplied
    // every requested preview.
    if (tool_failure_ && base::As<sketchcmd::FailedToolPreviewGenerationError>(*tool_failure_)) return *tool_failure_;
    return {};
  }

 private:
  const std::set<std::string> wanted_;
  // Called without mu_ held, so two tasks may be inside it at once and it has to do its own
  // locking.
  const PreviewGeneratedListener listener_;
  std::mutex mu_;  // guards placed_ and the failures
  std::set<std::string> placed_;
  // Set once by whichever failure comes first, from the tool or from a reply, and never
  // overwritten.
  std::optional<base::Error> first_failure_;
  std::optional<base::Error> reply_failure_;
  std::optional<base::Error> tool_failure_;
};

std::string ScaleText(double scale) { return fmt::format("{}", scale); }

}  // namespace

// Returns the first rule broken, so the order decides which message a caller sees when several
// inputs are wrong. GeneratePreviews calls it before it touches the disk, so a refused request
// leaves no output directory behind.
base::Error validateGeneratePreviews(const Descriptor& d, std::string_view file_id,
                                     std::string_view output_path_format, const std::vector<std::string>& object_ids) {
  if (!d.Commit()) return apiutil::NewValidationError(apiutil::ErrNoCommit, "commit");
  RETURN_IF_ERROR(d.validateParams(ParamsMode::ShaOrBranch));
  if (file_id.empty()) return base::Error::New("file id is required");
  if (output_path_format.empty()) return base::Error::New("output format is required");
  if (output_path_format.find("%s") == std::string_view::npos) {
    return base::Error::New("the output path needs to contain %s as placeholder");
  }
  if (object_ids.empty()) return base::Error::New("need to provide at least one object id");
  return {};
}

// A failed send, a reply of another type and a reply without a file list all count as "not open",
// so trouble reaching the plug-in does not stop the tool from being tried. A record has to match
// project, branch and file together.
bool service::checkFileOpen(const base::Context& ctx, plugin::client::Client& client, std::string_view project_id,
                            std::string_view branch_id, std::string_view file_id) {
  auto sent = client.Send(ctx, std::make_shared<climsg::ListOpenFiles>(), {plugin::client::IsOptional});
  if (sent.err) return false;
  auto* reply = dynamic_cast<climsg::ListOpenFilesResponse*>(sent.reply.get());
  if (!reply || !reply->Files) return false;
  for (const auto& record : *reply->Files) {
    if (record.ProjectID == project_id && record.BranchID == branch_id && record.FileID == file_id) return true;
  }
  return false;
}

base::Error service::GeneratePreviews(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                      const std::string& output_path_format, double scale,
                                      const std::vector<std::string>& object_ids, bool use_tool, bool concurrent,
                                      const PreviewGeneratedListener& listener) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.GeneratePreviews");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(validateGeneratePreviews(d, file_id, output_path_format, object_ids));
  // The branch may be null for a request made by SHA; the id is then empty, both in the span and
  // in the search for an open file.
  const std::string branch_id = d.Branch() ? d.Branch()->ID : std::string();
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", branch_id);
  span->SetTag("file-id", std::string(file_id));

  std::error_code ec;
  // "/out/nested/%s.png" gives "/out/nested". A bare "%s.png" has no parent, so nothing is created
  // and the path stays relative.
  const fs::path output_dir = fs::path(output_path_format).parent_path();
  if (!output_dir.empty()) {
    // A directory that already exists is no error here, but its mode is still reset to 0755.
    fs::create_directories(output_dir, ec);
    if (!ec) fs::permissions(output_dir, fs::perms(0755), ec);
    if (ec) return base::Wrap(base::Error::New(ec.message()), "could not create the output directory");
  }
  auto file = d.File(span_ctx, file_id);
  if (!file) return base::Wrap(file.error(), "could not get read file");
  const std::string kind = (*file)->Type();
  auto client = d.clientForFileType(kind);
  if (!client) return base::Wrap(client.error(), "plugin error");
  const bool working_copy = d.SHA() == kWorkingCopySHA;

  // Shared with the progress handlers, which may outlive a send that timed out.
  auto tracker_ptr = std::make_shared<PreviewTracker>(object_ids, listener);
  PreviewTracker& tracker = *tracker_ptr;
  // Starts as the full request and shrinks only when the tool's error names the objects it missed.
  std::vector<std::string> to_render = object_ids;
  std::shared_ptr<plugin::message::Outgoing> msg;
  bool legacy = false;
  if (kind == ::files::registry::kTypeSketch) {
    const bool open = checkFileOpen(span_ctx, **client, d.Project()->ID(), branch_id, file_id);
    // The tool is passed over only when the working copy is wanted and the file is open in the
    // application. For a commit it runs even if the file is open.
    if (use_tool && !(working_copy && open)) {
      ASSIGN_OR_RETURN(std::string path, d.varnelFilePath(file_id));
      base::Error err = sketchcmd::SketchtoolGeneratePreviews(
          span_ctx, object_ids, ScaleText(scale), working_copy ? nullptr : d.Commit(),
          [&](const std::string& id, const base::Error& e) {
            if (e) {
              tracker.Failed(e);
            } else {
              tracker.Placed(id);
            }
          },
          path, output_path_format, ::files::sketch::FindBundleIDOrStable(d.BundleIDs()), *AppManager);
      // When the tool succeeds the plug-in gets no render request. Result still checks each id, so
      // a success that left one out comes back as an error.
      if (!err) return tracker.Result();
      Logger->Errorf("got error {} from SketchtoolGeneratePreviews", err.Message());
      tracker.ToolFailed(err);
      // Other errors name no objects, so the plug-in is then asked for the whole list, including
      // previews the tool may already have placed.
      if (const auto* failed = base::As<sketchcmd::FailedToolPreviewGenerationError>(err)) {
        to_render = failed->FailedPreviewObjectIDs;
      }
    }
    legacy = (*file)->Version() < 2;
  }

  // Stays empty when the stored folder or an editing copy is rendered. The removals below test it,
  // which keeps them from deleting the user's editing copy.
  std::string preview_path;  // a preview file written for this call
  if (legacy) {
    ASSIGN_OR_RETURN(std::string path, d.varnelFilePath(file_id));
    auto made = climsg::NewExportBitmaps(path, output_path_format, d.SHA(), to_render, scale, d.Store()->TmpPath());
    if (!made) return base::Wrap(made.error(), "could not create the output directory");
    (*made)->OnProgress = [tracker_ptr](const std::shared_ptr<plugin::message::Incoming>& reply) {
      if (auto* r = dynamic_cast<climsg::ExportBitmapsResponse*>(reply.get())) tracker_ptr->Placed(r->LayerID);
    };
    msg = *made;
  } else {
    std::string render_path;
    std::string client_id;
    if (working_copy) {
      ASSIGN_OR_RETURN(render_path, d.editingFilePath(**file, false));
      // client_id doubles as the signal: it is set only if the editing copy exists on disk, and
      // while it is empty a preview file is written and replaces render_path.
      if (fs::exists(render_path)) client_id = d.fileKey((*file)->ID());
    }
    if (client_id.empty()) {
      auto key = d.previewFileKey(file_id);
      if (!key) return base::Wrap(key.error(), "could not get preview file key");
      auto written = createPreviewFile(span_ctx, d, file_id, concurrent);
      if (!written) return base::Wrap(written.error(), "could not create file to generate previews from");
      render_path = preview_path = *written;
      client_id = *key;
    }
    if (kind == ::files::registry::kTypeXD) {
      // XD has to have the file open before it is asked to render. Early returns from here to the
      // send must delete the preview file themselves.
      if (base::Error err = openFileDirectlyToObject(span_ctx, render_path, kind, "", true)) {
        if (!preview_path.empty()) fs::remove(preview_path, ec);
        return base::Wrap(err, "could not open file to generate previews from");
      }
    }
    auto made = climsg::NewGeneratePreviews(render_path, output_path_format, to_render,
                                            kind == ::files::registry::kTypeSketch, scale, d.Store()->TmpPath());
    if (!made) {
      if (!preview_path.empty()) fs::remove(preview_path, ec);
      return made.error();
    }
    (*made)->SetClientID(client_id);
    (*made)->OnProgress = [logger = Logger, tracker_ptr,
                           output_path_format](const std::shared_ptr<plugin::message::Incoming>& reply) {
      PreviewTracker& tracker = *tracker_ptr;
      auto* r = dynamic_cast<climsg::GeneratePreviewsResponse*>(reply.get());
      if (!r) return;
      // After one failed reply the later ones neither move files nor reach the listener, so the
      // first error is the one that stands.
      if (auto before = tracker.ReplyFailure()) {
        logger->Infof("skipping progress for message {} because of a previous error ({})", r->ID(), before->Message());
        return;
      }
      if (!r->Err.empty()) {
        tracker.Failed(base::Error::New(r->Err));
        return;
      }
      if (!r->OutputPath.empty()) {
        // A reply naming an object that was not asked for moves nothing.
        if (!tracker.Wanted(r->ObjectID)) {
          logger->Infof("skipping preview {} of message {}: the object was not requested", r->OutputPath, r->ID());
          return;
        }
        // The plug-in may render to a place of its own. With format "/out/%s.png" and object A, a
        // reply naming "/tmp/A.png" is moved to "/out/A.png", while one already naming
        // "/out/A.png" is left alone.
        const std::string target = ReplaceFirst(output_path_format, r->ObjectID);
        if (target != r->OutputPath) {
          if (base::Error err = foundation::fileutil::Move(r->OutputPath, target)) {
            tracker.Failed(err);
            return;
          }
        }
      }
      // Comes after the move, so a listener told of a moved preview finds it at its final path.
      tracker.Placed(r->ObjectID);
    };
    msg = *made;
  }

  CleanupOnExit cleanup(msg);
  auto sent = (*client)->Send(span_ctx, msg, {plugin::client::ProgressiveTimeout(kPluginTimeout)});
  // Runs before the error check so that the preview file goes away after a failed send too. A
  // failure to delete it is ignored.
  if (!preview_path.empty()) fs::remove(preview_path, ec);
  // A failed send outranks the tracker: the caller gets the plug-in error even if some previews
  // were placed before it.
  if (sent.err) return base::Wrap(sent.err, "plugin error");
  return tracker.Result();
}

}  // namespace desktopapi::files

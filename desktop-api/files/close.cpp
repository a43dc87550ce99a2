// Closing the documents of a branch in the running design applications.
#include <fmt/format.h>

#include <chrono>
#include <deque>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/registry/kinds.h"
#include "files/xd/bundle.h"
#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"
#include "foundation/tracing/tracing.h"
#include "plugin/api/api.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/project.h"

namespace desktopapi::files {

namespace {

namespace climsg = plugin::message::climsg;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

}  // namespace

// Asks the running design applications to close given documents of a branch. The file IDs are
// grouped by kind, each kind leads to one application, and those that run get a message through
// their plug-in client. Failures are gathered while the loop goes on, so trouble with one
// application does not keep the others from being asked. JoinIDs only builds the comma-separated
// list for the trace.
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    if (!out.empty()) out += ",";
    out += id;
  }
  return out;
}

// Success means that no failure was recorded, which includes applications that do not run. The two
// checks before the loop are different: they return at once, before any message is sent.
base::Error service::Close(const base::Context& ctx, Descriptor& d, const std::vector<std::string>& file_ids, bool save,
                           bool close_read_only) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Close");
  FinishOnExit finish(span);
  // Comes before the tags because those already use the project.
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.BranchID);
  span->SetTag("file-ids", JoinIDs(file_ids));

  auto by_type = d.fileIDsByType(span_ctx, file_ids);
  if (!by_type) return base::Wrap(by_type.error(), "cannot fetch commit's files");

  std::vector<base::Error> failures;
  // The messages are cleaned up when Close returns.
  std::deque<CleanupOnExit> cleanups;
  for (const auto& [kind, ids] : *by_type) {
    auto bundle_id = d.bundleIDForFileType(kind);
    if (!bundle_id) {
      failures.push_back(bundle_id.error());
      continue;
    }
    if (!AppManager->IsRunning(*bundle_id, kRunningWait)) continue;

    auto msg = std::make_shared<climsg::CloseFiles>();
    msg->ProjectID = d.Project()->ID();
    msg->BranchID = d.BranchID;
    msg->FileIDs = ids;
    msg->SaveFiles = save;
    msg->CloseReadOnly = close_read_only;
    // Registered before the plug-in is looked up, so each way out of the loop body below leaves
    // the message to be cleaned up. A deque grows without moving the elements it holds.
    cleanups.emplace_back(msg);

    const std::string plugin_error = fmt::format("plugin error ({})", *bundle_id);
    auto got = d.PluginManager()->Get(*bundle_id);
    // Tested ahead of the general lookup failure, which would otherwise make this case an error.
    if (!got && NoInboundPlugins(got.error())) {
      // XD's plug-ins reach only the service: a process without one has
      // nobody to ask, and no document of this store can be open there.
      Logger->Infof("not closing files of {}: no plug-in of it can reach this process", *bundle_id);
      continue;
    }
    if (!got) {
      failures.push_back(base::Wrap(got.error(), plugin_error));
      continue;
    }
    // Every registered XD plug-in gets it, and nobody waits for replies.
    std::vector<plugin::client::MessageOption> options;
    if (kind == ::files::registry::kTypeXD) options = {plugin::client::SendToAll, plugin::client::SkipResponses};
    if (base::Error err = plugin::api::CloseFiles(span_ctx, *got->client, msg, std::move(options)).err) {
      failures.push_back(base::Wrap(err, plugin_error));
      continue;
    }
    // No reply was awaited from XD, so its list of open files is consulted instead. After an
    // earlier failure this is skipped, as the result is already decided.
    if (*bundle_id == ::files::xd::kBundleID && failures.empty()) {
      auto open = listOpenFileIDs(*bundle_id);
      if (!open) {
        failures.push_back(base::Wrap(open.error(), "failed to list open files"));
        continue;
      }
      for (const std::string& id : ids) {
        if (open->contains(id)) {
          failures.push_back(apiutil::ErrFilesOpen);
          break;
        }
      }
    }
  }
  for (const base::Error& err : failures) Logger->Error(base::Wrap(err, "error while closing file"));
  // All failures are logged, but the caller gets only the first, in the order the kinds were
  // visited.
  if (!failures.empty()) return failures.front();
  return {};
}

}  // namespace desktopapi::files

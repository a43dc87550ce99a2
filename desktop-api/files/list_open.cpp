// The documents open in the running design applications.
#include <fmt/format.h>

#include "desktop-api/files/internal/service.h"
#include "files/registry/kinds.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/native/app_manager.h"
#include "foundation/tracing/tracing.h"
#include "plugin/client/server_client.h"
#include "plugin/manager/manager.h"
#include "plugin/message/climsg/climsg.h"
#include "zub/branch.h"
#include "zub/project.h"

namespace desktopapi::files {

namespace {

namespace climsg = plugin::message::climsg;
namespace fileutil = foundation::fileutil;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// The documents the XD plug-ins registered, one record per key that names a
// file, in key order. XD plug-ins do not answer a request sent to all of
// them, but each registers under the key of the document it shows.
base::Result<std::vector<::files::varnelv2::Metadata>> RegisteredXDFiles(plugin::manager::Manager& plugins,
                                                                        std::string_view bundle_id) {
  // A failed plug-in lookup is an error, whereas a client of another class, below, simply means
  // that there are no registrations to read.
  auto got = plugins.Get(bundle_id);
  if (!got) return std::unexpected(got.error());
  std::vector<::files::varnelv2::Metadata> records;
  auto* inbound = dynamic_cast<plugin::client::ServerClient*>(got->client.get());
  if (!inbound) return records;
  for (const auto& [key, client] : inbound->RegisteredClients()) {
    // The current key form is tried first and the legacy form second. A key that fits neither
    // names no file and is skipped without an error.
    auto ref = fileutil::NewFileRefFromKey(key);
    if (!ref) ref = fileutil::NewFileRefFromLegacyKey(key);
    if (!ref) continue;
    ::files::varnelv2::Metadata& record = records.emplace_back();
    // Only what the key holds is filled in; the remaining fields, such as the name, keep their
    // defaults.
    record.ProjectID = ref->ProjectID;
    record.BranchID = ref->BranchID;
    record.FileID = ref->FileID;
    record.SHA = ref->SHA;
    record.ReadOnly = ref->ReadOnly();
  }
  return records;
}

}  // namespace

// The ids only decide which kinds of application are asked. Answers are appended whole, so the
// result can name documents that are not in file_ids. An error for one kind discards what earlier
// kinds returned.
base::Result<std::vector<::files::varnelv2::Metadata>> service::ListOpenFiles(
    const base::Context& ctx, Descriptor& d, const std::vector<std::string>& file_ids) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.ListOpenFiles");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(d.validateParams(ParamsMode::BranchRequired));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.Branch() ? d.Branch()->ID : std::string());

  auto by_type = d.fileIDsByType(span_ctx, file_ids);
  if (!by_type) return std::unexpected(base::Wrap(by_type.error(), "could not get file types"));

  std::vector<::files::varnelv2::Metadata> open;
  for (const auto& [kind, ids] : *by_type) {
    auto bundle_id = d.bundleIDForFileType(kind);
    if (!bundle_id) {
      return std::unexpected(
          base::Wrap(bundle_id.error(), fmt::format("could not get bundle ID for file type {}", kind)));
    }
    // An application that is not running has no open documents to report, so it is passed over
    // before its plug-in client is looked up. This holds for XD too, even if a plug-in is still
    // registered.
    if (!AppManager->IsRunning(*bundle_id, std::chrono::seconds(0))) continue;
    // XD is answered from the registration keys and then leaves the loop body, so the request
    // below is never sent to it.
    if (kind == ::files::registry::kTypeXD) {
      auto registered = RegisteredXDFiles(*d.PluginManager(), *bundle_id);
      if (!registered) return std::unexpected(base::Wrap(registered.error(), "plugin error"));
      open.insert(open.end(), registered->begin(), registered->end());
      continue;
    }
    auto client = d.clientForFileType(kind);
    if (!client) return std::unexpected(base::Wrap(client.error(), "plugin error"));
    // One request goes to all plug-ins of the kind, and the combined reply is read below.
    auto sent = (*client)->Send(span_ctx, std::make_shared<climsg::ListOpenFiles>(),
                                {plugin::client::IsOptional, plugin::client::SendToAll});
    if (sent.err) return std::unexpected(base::Wrap(sent.err, "plugin error"));
    // A missing reply, one of another type or one without a file list adds nothing and is not an
    // error.
    auto* reply = dynamic_cast<climsg::ListOpenFilesResponse*>(sent.reply.get());
    if (reply && reply->Files) open.insert(open.end(), reply->Files->begin(), reply->Files->end());
  }
  return open;
}

}  // namespace desktopapi::files

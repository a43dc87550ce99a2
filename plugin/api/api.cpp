/*
 * Wraps each plug-in request as one call: build or take the message, send it through the client
 * under kCallTimeout and hand back the outcome. Calls that take a context run inside a CallSpan
 * whose context is the parent of the time limit, so the send is traced as part of the call. The
 * option list given to SendWithTimeout settles whether the application may be started, whether
 * replies are awaited and how many instances are addressed.
 */
#include "plugin/api/api.h"

#include "foundation/tracing/tracing.h"
#include "plugin/message/message.h"

namespace plugin::api {
namespace {

namespace climsg = message::climsg;

// Sends under a time limit of its own on `ctx`, released on return.
client::SendResult SendWithTimeout(const base::Context& ctx, client::Client& client,
                                   std::shared_ptr<message::Outgoing> msg, std::vector<client::MessageOption> options) {
  auto [call_ctx, cancel] = base::WithTimeout(ctx, kCallTimeout);
  client::SendResult sent = client.Send(call_ctx, std::move(msg), std::move(options));
  cancel();
  return sent;
}

// A span of the call, as a child of the caller's; finished on return.
struct CallSpan {
  CallSpan(const base::Context& parent, std::string_view name) {
    // std::tie assigns both members from StartSpan's result, so they start out
    // default-constructed.
    std::tie(span, ctx) = foundation::tracing::StartSpan(parent, name);
  }
  ~CallSpan() { span->Finish(); }
  std::shared_ptr<foundation::tracing::Span> span;
  base::Context ctx;
};

}  // namespace

PingResult Ping(client::Client& client) {
  return {SendWithTimeout(base::Context::Background(), client, std::make_shared<climsg::Ping>(), {}).err};
}

QuitResult Quit(client::Client& client) {
  return {SendWithTimeout(base::Context::Background(), client, std::make_shared<climsg::SafeTerminate>(), {}).err};
}

ListOpenFilesResult ListOpenFiles(const base::Context& ctx, client::Client& client) {
  CallSpan call(ctx, "plugin.api.ListOpenFiles");
  auto request = std::make_shared<climsg::ListOpenFiles>();
  // `request` is kept, not moved, since its ID and SkipResp are needed below when no reply came.
  client::SendResult sent = SendWithTimeout(call.ctx, client, request, {client::IsOptional});
  ListOpenFilesResult result;
  // The cast gives null both for no reply and for a reply of another type; either way the result
  // is made up below.
  if (auto* reply = dynamic_cast<climsg::ListOpenFilesResponse*>(sent.reply.get())) {
    // Assigns just the reply part of the result; err is set after both branches.
    static_cast<climsg::ListOpenFilesResponse&>(result) = *reply;
  } else {
    result.Identifier = request->ID();
    result.Typ = std::string(message::kFinishedPrefix) + std::string(climsg::ListOpenFiles::kType);
    result.SkipResp = request->SkipResp;
    // An empty list here, while a reply without "files" leaves Value() at none.
    result.Files.emplace();
  }
  result.err = sent.err;
  return result;
}

NotifyHasChangesResult NotifyHasChanges(const base::Context& ctx, client::Client& client,
                                        std::shared_ptr<message::Outgoing> request) {
  CallSpan call(ctx, "plugin.api.NotifyHasChanges");
  return {SendWithTimeout(call.ctx, client, std::move(request),
                          {client::IsOptional, client::SkipResponses, client::SendToAll})
              .err};
}

NotifyBranchesUpdateResult NotifyBranchesUpdate(const base::Context& ctx, client::Client& client,
                                                std::shared_ptr<climsg::NotifyBranchesUpdate> request) {
  CallSpan call(ctx, "plugin.api.NotifyBranchesUpdate");
  return {SendWithTimeout(call.ctx, client, std::move(request),
                          {client::IsOptional, client::SkipResponses, client::SendToAll})
              .err};
}

OpenResult Open(const base::Context& ctx, client::Client& client, std::shared_ptr<message::Outgoing> request) {
  CallSpan call(ctx, "plugin.api.Open");
  return {SendWithTimeout(call.ctx, client, std::move(request), {}).err};
}

CloseFilesResult CloseFiles(const base::Context& ctx, client::Client& client,
                            std::shared_ptr<climsg::CloseFiles> request, std::vector<client::MessageOption> options) {
  CallSpan call(ctx, "plugin.api.CloseFiles");
  // Added last, so it holds whatever the caller passed; given twice, it just sets the same flag
  // again.
  options.push_back(client::IsOptional);
  return {SendWithTimeout(call.ctx, client, std::move(request), std::move(options)).err};
}

base::Error AssembleLegacyVarnelFile(const base::Context& ctx, client::Client& client, std::string file_tree_path,
                                     std::string output_path) {
  CallSpan call(ctx, "plugin.api.AssembleLegacyVarnelFile");
  auto request = std::make_shared<climsg::AssembleLegacyVarnelFile>();
  request->FileTreePath = std::move(file_tree_path);
  request->OutputPath = std::move(output_path);
  client::SendResult sent = SendWithTimeout(call.ctx, client, request, {});
  // A failed send comes first; only after it does the reply count, and no reply at all counts as
  // success.
  if (sent.err) return sent.err;
  return sent.reply ? sent.reply->Error() : base::Error();
}

}  // namespace plugin::api

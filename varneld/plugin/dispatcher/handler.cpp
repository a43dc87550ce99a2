// The handlers of the requests that plug-ins send.
#include <fmt/format.h>

#include "base/json/record.h"
#include "desktop-api/commits/service.h"
#include "desktop-api/files/descriptor.h"
#include "desktop-api/files/service.h"
#include "desktop-api/projects/service.h"
#include "foundation/exe/command_runner.h"
#include "foundation/tracing/tracing.h"
#include "varneld/plugin/dispatcher/dispatcher.h"
#include "varneld/plugin/message/plgmsg/plgmsg.h"
#include "zub/store.h"

namespace varneld::plugin::dispatcher {
namespace {

namespace plgmsg = message::plgmsg;
using Reply = base::Result<std::shared_ptr<::plugin::message::Outgoing>>;
using StorePtr = std::shared_ptr<zub::Store>;
using ::plugin::client::OnProgress;

const std::vector<std::string> kXDBundleIDs = {"com.adobe.xd"};

// The request record R of `raw`; a failure wrapped with `what`.
template <class R>
base::Result<R> Decode(std::string_view raw, std::string_view what) {
  auto request = base::json::DecodeRecord<R>(raw);
  // The cause is kept behind the prefix, as in "failed to unmarshal open file request: <cause>",
  // so callers can tell a malformed request from a later failure.
  if (!request) return std::unexpected(base::Wrap(request.error(), what));
  return request;
}

// Needs neither the store nor a span. It decodes directly instead of through Decode, so a decoding
// failure is returned without a prefix.
Reply Ping(const base::Context&, const StorePtr&, std::string_view raw, const OnProgress&) {
  ASSIGN_OR_RETURN(plgmsg::Ping request, base::json::DecodeRecord<plgmsg::Ping>(raw));
  return request.NewResponse();
}

// Resolves the project, branch and commit named in the request to a descriptor, lists the
// libraries found there and converts them to reply records. Each step wraps its failure with its
// own prefix, which tells the steps apart in the error text.
Reply ListLibraries(const base::Context& ctx, const StorePtr& store, std::string_view raw, const OnProgress&) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.dispatcher.handler.listLibrariesRequest");
  // Ends the span on every way out of the function, including the early returns hidden in
  // ASSIGN_OR_RETURN. The calls below take span_ctx rather than ctx so that their work is traced
  // under this span.
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(auto request, Decode<plgmsg::ListLibraries>(raw, "failed to unmarshal list libraries request"));
  auto files = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  // Unlike OpenFile, this leaves SkipNetworkOps at its default.
  auto descriptor = files->ResolveDescriptor(span_ctx, store, request.ProjectID, kXDBundleIDs,
                                             {.BranchID = request.BranchID, .SHA = request.SHA});
  if (!descriptor) return std::unexpected(base::Wrap(descriptor.error(), "failed to create descriptor"));
  // The type argument keeps libraries of other kinds, such as "sketch", out of the reply.
  auto libraries = files->ListLibraries(span_ctx, **descriptor, "xd");
  if (!libraries) return std::unexpected(base::Wrap(libraries.error(), "failed to list libraries"));
  auto reply = request.NewResponseWithLibraries(*libraries);
  if (!reply) return std::unexpected(base::Wrap(reply.error(), "failed to create response with files"));
  // The result holds a pointer to the concrete reply type; unwrapping it lets the pointer convert
  // to the Outgoing pointer that Reply carries.
  return *reply;
}

// Opens the requested file and answers only after the open has succeeded. The reply repeats the
// file ID from the request.
Reply OpenFile(const base::Context& ctx, const StorePtr& store, std::string_view raw, const OnProgress&) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.dispatcher.handler.openFileRequest");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(auto request, Decode<plgmsg::OpenFile>(raw, "failed to unmarshal open file request"));
  auto files = desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr);
  // Network operations are skipped here, so the descriptor has to be resolved from what the store
  // already holds.
  auto descriptor =
      files->ResolveDescriptor(span_ctx, store, request.ProjectID, kXDBundleIDs,
                               {.BranchID = request.BranchID, .SHA = request.SHA, .SkipNetworkOps = true});
  if (!descriptor) return std::unexpected(base::Wrap(descriptor.error(), "failed to create descriptor"));
  // An Error converts to true when it holds a failure, so the body runs only if the file could not
  // be opened.
  if (base::Error err =
          files->Open(span_ctx, **descriptor, request.FileID, request.ProjectName, "", false, request.MasterToMain)) {
    return std::unexpected(base::Wrap(err, "failed to open file"));
  }
  return request.NewResponseWithOpenFileID(request.FileID);
}

// Passes the commit on to the desktop application instead of committing here. The project is
// resolved first, so an unknown one is reported as "could not create descriptor" whether or not
// the application is running.
Reply QuickCommit(const base::Context& ctx, const StorePtr& store, std::string_view raw, const OnProgress&) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.dispatcher.handler.quickCommitRequest");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(auto request, Decode<plgmsg::QuickCommit>(raw, "failed to unmarshal quick commit request"));
  auto commits = desktopapi::commits::NewServiceWithOpts();
  auto descriptor = commits->ResolveDescriptor(span_ctx, store, request.ProjectID, {.BranchID = request.BranchID});
  if (!descriptor) return std::unexpected(base::Wrap(descriptor.error(), "could not create descriptor"));
  // A title or description missing from the request is still an empty string at this point and is
  // sent as such.
  if (base::Error err = commits->NotifyDesktop(span_ctx, *descriptor, request.FileID, "", "", request.Title,
                                               request.Description, request.Advanced, request.PerformCommit)) {
    return std::unexpected(base::Wrap(err, "failed to notify desktop commit"));
  }
  // The desktop application took the request: a plain finished reply, not the
  // generic reply's "response not supported" failure.
  return plgmsg::NewReplyTo<plgmsg::QuickCommitResponse>(request);
}

// Works without the store, since the link is built from the request alone.
Reply OpenShareLink(const base::Context& ctx, const StorePtr&, std::string_view raw, const OnProgress&) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.dispatcher.handler.openShareLinkRequest");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(auto request, Decode<plgmsg::OpenShareLink>(raw, "failed to unmarshal open share link request"));
  // One argument, no shell: the link cannot become a command.
  auto opened =
      foundation::exe::Default().ExecWithContext(span_ctx, "open", {ShareLink(request.Kind, request.LinkParams)});
  // A command that ran but exited with a nonzero status is reported here as well, not just one
  // that could not be started.
  if (opened.error) return std::unexpected(base::Wrap(opened.error, "failed to open share link"));
  return request.NewResponse();
}

Reply ProjectChangeset(const base::Context& ctx, const StorePtr& store, std::string_view raw, const OnProgress&) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.dispatcher.handler.projectChangesetRequest");
  foundation::tracing::FinishOnExit finish(span);
  ASSIGN_OR_RETURN(auto request,
                   Decode<plgmsg::ProjectChangeset>(raw, "failed to unmarshal project changeset request"));
  auto projects = desktopapi::projects::NewServiceWithOpts();
  // The request names only a project, so no branch or commit is passed on.
  auto descriptor = projects->ResolveDescriptor(span_ctx, store, request.ProjectID, {});
  if (!descriptor) return std::unexpected(base::Wrap(descriptor.error(), "failed to create descriptor"));
  auto changeset = projects->Changeset(span_ctx, *descriptor);
  if (!changeset) return std::unexpected(base::Wrap(changeset.error(), "failed to generate changeset for project"));
  // A successful result may still hold a null changeset. It is answered with an empty response,
  // because dereferencing it would be undefined behaviour.
  return request.NewResponseWithChangesetResponse(*changeset ? **changeset : zub::json::jsonv2::ChangesetResponse{});
}

}  // namespace

// The table is built on the first call and shared by all callers afterwards; whoever wants
// different handlers copies it and changes the copy. The transparent comparator std::less<> allows
// a lookup by string_view without building a std::string. A type without an entry is refused as
// not supported.
const std::map<std::string, Handler, std::less<>>& Handlers() {
  static const std::map<std::string, Handler, std::less<>> handlers = {
      {"server-ping", Ping},           {"list-libraries", ListLibraries},   {"open-file", OpenFile},
      {"quick-commit", QuickCommit},   {"open-share-link", OpenShareLink}, {"project-changeset", ProjectChangeset},
  };
  return handlers;
}

}  // namespace varneld::plugin::dispatcher

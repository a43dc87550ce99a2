// The Projects service: network and maintenance work on whole projects, and
// the notices that callers ask the service to pass to the plug-ins.
#include <fmt/format.h>

#include <chrono>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "plugin/api/api.h"
#include "plugin/message/message.h"
#include "store/store.h"
#include "varneld/proto/service_convert.h"
#include "varneld/server/core/errors.h"
#include "varneld/server/grpcsrv/internal/handler.h"
#include "varneld/server/grpcsrv/server.h"
#include "zub/store.h"
#include "zubapi/errors.h"

namespace varneld::server::grpcsrv {

namespace {

namespace projects = desktopapi::projects;
namespace climsg = plugin::message::climsg;
using grpc::StatusCode;
using internal::ConfigOf;
using internal::SendFinal;

// Five minutes, given to the service as the time limit of a clone and of a fetch; push and pull
// set no limit here.
constexpr std::chrono::seconds kTransferTimeout{300};

// Store progress as one item of the given kind; send failures are ignored.
template <class Response>
::store::storeapi::FetchProgressCallback FetchProgressTo(const StreamPtr<Response>& stream, varneld::EntityType type) {
  // The callback holds copies of the stream handle and the type, because this function's
  // parameters are gone by the time a transfer calls it.
  return [stream, type](float percent, std::string_view source, uint64_t bytes, uint64_t rate, bool downloading) {
    Response response;
    auto* p = response.mutable_fetch_progress();
    // The whole transfer counts as item 1 of 1, so a caller sees movement only in the percentage,
    // bytes, rate and direction. At 40 percent the message still says item 1 of 1, with 40 as the
    // item's completion.
    p->set_total_items(1);
    p->set_current_item_type(type);
    p->set_current_item_number(1);
    p->set_current_item_percent_complete(percent);
    p->set_current_item_source(std::string(source));
    p->set_current_item_bytes_received(bytes);
    p->set_current_item_rate(rate);
    p->set_current_item_downloading(downloading);
    (void)stream->Send(response);
  };
}

// Clone and Fetch ask this before they do any work and answer UNIMPLEMENTED for such a store; the
// other calls do not ask.
bool IsLibgit2(const zub::Store& store) { return store.GitImpl == ::store::ImplG2G; }

// Separates a project that has no master branch from the other ways resolving can fail. Fetch,
// Pull and HasChanges answer that case with a normal final message, while Push, Repack and
// PartialRepack return it as an error like any other. A new handler has to choose between the two.
bool NoMaster(const base::Error& err) { return base::Is(err, desktopapi::apiutil::ErrNoMasterBranch); }

// Notices of changes and of commits go out alike.
internal::PluginSend HasChangesNotice(std::shared_ptr<plugin::message::Outgoing> msg) {
  // The message is held by its base type, which is why both kinds of notice fit. NotifyPlugins
  // calls this function once for each application it finds a client for, so both sends use the
  // same message object and it must not be consumed by the first.
  return [msg = std::move(msg)](const base::Context& ctx, plugin::client::Client& client) {
    return plugin::api::NotifyHasChanges(ctx, client, msg).err;
  };
}

// Unless the list is the single "*", every entry must be a file id.
base::Error CheckFileIDs(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  // The star counts only when it stands alone: a list of just "*" passes here, but "*" beside
  // another entry goes through the loop and is tested as an id itself. An empty list passes too,
  // since the loop has nothing to test.
  if (ids.size() == 1 && ids[0] == "*") return {};
  for (const auto& id : ids) {
    if (!desktopapi::apiutil::IsFileIDValid(id)) {
      // The check stops at the first bad entry, so the message names that one even when later ones
      // are bad as well.
      return core::StatusError(StatusCode::INVALID_ARGUMENT, fmt::format("invalid file id: {}", id));
    }
  }
  return {};
}

// Absent, as the plug-ins read it, when the request has none.
std::optional<std::vector<std::string>> FileIDList(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  // A repeated field cannot tell "not given" from "given but empty", so both become the absent
  // value and an empty vector is never passed on.
  if (ids.empty()) return std::nullopt;
  return std::vector<std::string>(ids.begin(), ids.end());
}

// For the extras of an error report. Unlike FileIDList, it turns no ids into an empty JSON list,
// so the "file_ids" key has a value in either case.
base::json::Value TextList(const google::protobuf::RepeatedPtrField<std::string>& ids) {
  base::json::List list;
  for (const auto& id : ids) list.Append(base::json::Value(id));
  return base::json::Value(std::move(list));
}

// The options with which the handlers below resolve a project's descriptor: without network
// operations, whatever the request's configuration says. The helper of the same name in the
// internal namespace is another thing, as it reads the configuration's own flag.
desktopapi::apiutil::ResolveDescriptorOpts SkipNetwork() { return {.SkipNetworkOps = true}; }

}  // namespace

// Checks the request first, then builds one message, passes it to both applications and closes
// with an empty final message. If either application fails, the caller gets that error and no
// final message, though the other application may already have had the notice. Repeating the call
// can therefore notify one of them twice.
grpc::Status ProjectsServer::NotifyHasChanges(grpc::ServerContext* call,
                                              const varneld::ProjectsNotifyHasChangesRequest* request,
                                              grpc::ServerWriter<varneld::ProjectsNotifyHasChangesResponse>* writer) {
  using Response = varneld::ProjectsNotifyHasChangesResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/NotifyHasChanges", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The store itself is not used; only the failure to get one matters. A request whose
        // configuration yields no store ends here, before any plug-in hears of it.
        RETURN_IF_ERROR(FailureOf(StoreFor(*Core, ConfigOf(*request))));
        RETURN_IF_ERROR(CheckFileIDs(request->file_ids()));
        auto msg = std::make_shared<climsg::NotifyHasChanges>();
        msg->ProjectID = request->project_id();
        msg->HasChanges = request->has_changes();
        msg->BranchID = request->branch_id();
        msg->FileIDs = FileIDList(request->file_ids());
        // The extras function refers to the request instead of copying it, which holds because
        // NotifyPlugins calls it, if at all, before returning.
        RETURN_IF_ERROR(internal::NotifyPlugins(ctx, ConfigOf(*request), HasChangesNotice(msg), [&] {
          return base::json::Map{{"project_id", base::json::Value(request->project_id())},
                                 {"branch_id", base::json::Value(request->branch_id())},
                                 {"file_ids", TextList(request->file_ids())}};
        }));
        return SendFinal(stream);
      });
}

// Takes the same road as NotifyHasChanges, with the commit's status in place of the changes flag.
// The status also goes into the extras, so a report shows which stage of the commit the plug-ins
// missed.
grpc::Status ProjectsServer::NotifyCommit(grpc::ServerContext* call, const varneld::ProjectsNotifyCommitRequest* request,
                                          grpc::ServerWriter<varneld::ProjectsNotifyCommitResponse>* writer) {
  using Response = varneld::ProjectsNotifyCommitResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/NotifyCommit", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        RETURN_IF_ERROR(FailureOf(StoreFor(*Core, ConfigOf(*request))));
        // Checked before the message is made, so one malformed id keeps the whole notice from
        // going out, not just that id.
        RETURN_IF_ERROR(CheckFileIDs(request->file_ids()));
        auto msg = std::make_shared<climsg::NotifyCommit>();
        msg->ProjectID = request->project_id();
        msg->BranchID = request->branch_id();
        msg->Status = request->status();
        msg->FileIDs = FileIDList(request->file_ids());
        RETURN_IF_ERROR(internal::NotifyPlugins(ctx, ConfigOf(*request), HasChangesNotice(msg), [&] {
          return base::json::Map{{"project_id", base::json::Value(request->project_id())},
                                 {"branch_id", base::json::Value(request->branch_id())},
                                 {"status", base::json::Value(request->status())},
                                 {"file_ids", TextList(request->file_ids())}};
        }));
        return SendFinal(stream);
      });
}

// Brings a project into the store, streaming progress messages while it runs and one empty final
// message after success. A failure ends the call without the final message, so a caller must not
// take the last progress message for completion.
grpc::Status ProjectsServer::Clone(grpc::ServerContext* call, const varneld::ProjectsCloneRequest* request,
                                   grpc::ServerWriter<varneld::ProjectsCloneResponse>* writer) {
  using Response = varneld::ProjectsCloneResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/Clone", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        // Refused before the service is called, so the caller gets a clear status and no progress
        // messages.
        if (IsLibgit2(*store)) {
          return core::StatusError(StatusCode::UNIMPLEMENTED, "the libgit2 store implementation cannot clone");
        }
        projects::CloneOptions opts{.TimeoutDuration = kTransferTimeout,
                                    .OnProgress = FetchProgressTo(stream, varneld::branch)};
        // The request type narrows the clone in two steps. Selective sets the branch to master and
        // leaves the depth alone; partial sets master and also a depth of 1. Any other type leaves
        // both options at their defaults.
        if (request->type() == varneld::ProjectsCloneRequest::selective ||
            request->type() == varneld::ProjectsCloneRequest::partial) {
          opts.BranchID = "master";
        }
        if (request->type() == varneld::ProjectsCloneRequest::partial) opts.Depth = 1;
        // The descriptor is made from the store alone, and the project's id goes to Clone
        // separately. Resolving by project, as Fetch does, would look for a project that the clone
        // has yet to bring in.
        auto target = projects_->ResolveDescriptorNoProject(store);
        RETURN_IF_ERROR(FailureOf(projects_->Clone(ctx, target, request->project_id(), opts)));
        return SendFinal(stream);
      });
}

// Fetches into a project already known to the store, narrowed by the branch, commit hashes and
// depth of the request. Progress is labelled as a project here, where Clone labels it as a branch.
grpc::Status ProjectsServer::Fetch(grpc::ServerContext* call, const varneld::ProjectsFetchRequest* request,
                                   grpc::ServerWriter<varneld::ProjectsFetchResponse>* writer) {
  using Response = varneld::ProjectsFetchResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/Fetch", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        if (IsLibgit2(*store)) {
          return core::StatusError(StatusCode::UNIMPLEMENTED, "the libgit2 store implementation cannot fetch");
        }
        auto target = projects_->ResolveDescriptor(ctx, store, request->project_id(), SkipNetwork());
        // A project without a master branch ends as a success with the empty final message, and
        // nothing is fetched. Other failures to resolve are returned unchanged.
        if (!target) return NoMaster(target.error()) ? SendFinal(stream) : target.error();
        projects::FetchOptions opts{.BranchID = request->branch_id(),
                                    .SHAs = {request->shas().begin(), request->shas().end()},
                                    .Depth = static_cast<int>(request->depth()),
                                    .LocalOnly = request->local_only(),
                                    .TimeoutDuration = kTransferTimeout,
                                    .OnProgress = FetchProgressTo(stream, varneld::project),
                                    .UseBranchDrafts = request->use_branch_drafts()};
        // The service returns a pair, and only its second half, the error, decides the outcome.
        // The first half is dropped because the final message carries nothing.
        RETURN_IF_ERROR(projects_->Fetch(ctx, *target, opts).second);
        return SendFinal(stream);
      });
}

// Pushes branches and answers with a single final message that holds both the pushed ids and the
// failures. A failure of one branch does not fail the call: if "a" is pushed and "b" is refused,
// the status is still OK, with "a" in the pushed list and "b" in the errors map. Callers must read
// that map to know that everything went through.
grpc::Status ProjectsServer::Push(grpc::ServerContext* call, const varneld::ProjectsPushRequest* request,
                                  grpc::ServerWriter<varneld::ProjectsPushResponse>* writer) {
  using Response = varneld::ProjectsPushResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/Push", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        ASSIGN_OR_RETURN(auto target, projects_->ResolveDescriptor(ctx, store, request->project_id(), SkipNetwork()));
        projects::PushOptions opts{.BranchIDs = {request->branch_ids().begin(), request->branch_ids().end()},
                                   .OnProgress = [stream](double percentage) {
                                     // Each progress message is a fresh Response, apart from the
                                     // final one built below, so a percentage and a final answer
                                     // do not share a message.
                                     Response progress;
                                     progress.mutable_progress()->set_percentage(percentage);
                                     (void)stream->Send(progress);
                                   }};
        // Only an error of the push as a whole returns here. Failures of single branches come back
        // in the second half of the result.
        ASSIGN_OR_RETURN(auto pushed, projects_->Push(ctx, target, opts));
        Response response;
        auto* final = response.mutable_final_response();
        for (const auto& id : pushed.first) final->add_pushed(id);
        for (const auto& [branch_id, failure] : pushed.second) {
          // Since the call goes on to succeed, a branch's failure would otherwise show only in the
          // caller's answer; it is logged and reported here, one by one, for the service's side.
          foundation::logger::Default()->Errorf("could not push branch {} for project {}: {}", failure.BranchID,
                                                request->project_id(), failure.Error.Message());
          foundation::ravenclient::Report(failure.Error,
                                          {{"project-id", base::json::Value(request->project_id())},
                                           {"branch-id", base::json::Value(failure.BranchID)}},
                                          true);
          varneld::ProjectsPushError error;
          error.set_branch_id(failure.BranchID);
          error.set_message(failure.Error.Message());
          // Code 2 marks a push refused as not a fast-forward, and 1 stands for every other
          // failure. Callers can tell the two apart without reading the message text, so the
          // numbers are part of the protocol and must stay as they are.
          error.set_code(base::As<zubapi::ErrNonFastForward>(failure.Error) ? 2 : 1);
          (*final->mutable_errors())[failure.BranchID] = std::move(error);
        }
        return stream->Send(response);
      });
}

// Updates a project and lists the branches that changed, each with its computed parent and
// starting commit. The answer is built in full before it is sent, so an error on any branch means
// that the caller gets no list at all, though the pull itself has already been done.
grpc::Status ProjectsServer::Pull(grpc::ServerContext* call, const varneld::ProjectsPullRequest* request,
                                  grpc::ServerWriter<varneld::ProjectsPullResponse>* writer) {
  using Response = varneld::ProjectsPullResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/Pull", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        auto target = projects_->ResolveDescriptor(ctx, store, request->project_id(), SkipNetwork());
        if (!target) {
          // With no master branch there is nothing to pull, and the empty final message reads as
          // "no branches updated".
          if (NoMaster(target.error())) return SendFinal(stream);
          return base::Wrap(target.error(), "could not create new project descriptor");
        }
        auto pulled = projects_->Pull(ctx, *target);
        // The error is a field of the result, not a wrapper round it, so nothing forces this
        // check; it has to come before the updated branches are read.
        RETURN_IF_ERROR(pulled.Err);
        Response response;
        auto* final = response.mutable_final_response();
        for (const auto& branch : pulled.Updated) {
          varneld::Branch converted = proto::NewZubBranch(*branch);
          ASSIGN_OR_RETURN(auto parent, branch->Meta->ComputedParentMeta());
          // A branch may have no parent, which is not an error: the parent id then stays unset. A
          // failure to compute the parent is one, and has returned on the line above.
          if (parent) converted.set_parent_id(parent->ID());
          ASSIGN_OR_RETURN(std::string started_at, branch->Meta->ComputedStartedAtSHA());
          converted.set_started_at_sha(started_at);
          *final->add_branches() = std::move(converted);
        }
        return stream->Send(response);
      });
}

// Like Clone, it works from a descriptor of the store alone and passes the project's id
// separately, so a project that can no longer be resolved, for instance for want of a master
// branch, is not turned away at that step.
grpc::Status ProjectsServer::Remove(grpc::ServerContext* call, const varneld::ProjectsRemoveRequest* request,
                                    grpc::ServerWriter<varneld::ProjectsRemoveResponse>* writer) {
  using Response = varneld::ProjectsRemoveResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/Remove", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        RETURN_IF_ERROR(projects_->Remove(ctx, projects_->ResolveDescriptorNoProject(store), request->project_id()));
        return SendFinal(stream);
      });
}

// Says whether a project, or the one file named in the request, has changes. The answer is always
// a single final message, even for a project without a master branch.
grpc::Status ProjectsServer::HasChanges(grpc::ServerContext* call, const varneld::ProjectsHasChangesRequest* request,
                                        grpc::ServerWriter<varneld::ProjectsHasChangesResponse>* writer) {
  using Response = varneld::ProjectsHasChangesResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/HasChanges", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        Response response;
        auto* final = response.mutable_final_response();
        auto target = projects_->ResolveDescriptor(ctx, store, request->project_id(), SkipNetwork());
        if (!target) {
          if (!NoMaster(target.error())) return base::Wrap(target.error(), "could not create new project descriptor");
          // Without a master branch there is nothing to compare, so the answer repeats the ids of
          // the request and leaves the branch id and the changes flag unset, which a caller reads
          // as an empty id and false.
          final->set_project_id(request->project_id());
          final->set_file_id(request->file_id());
          return stream->Send(response);
        }
        ASSIGN_OR_RETURN(auto changes, projects_->HasChanges(ctx, *target, request->file_id()));
        // The ids are taken from the service's result, not from the request, so they name what was
        // really examined, including the branch, which the caller did not give.
        final->set_project_id(changes.ProjectID);
        final->set_branch_id(changes.BranchID);
        final->set_file_id(changes.FileID);
        final->set_has_changes(changes.HasChanges);
        return stream->Send(response);
      });
}

// Resolves the project and repacks it with the request's two switches. A missing master branch is
// an error here: an empty success would tell the caller that a repack had taken place.
grpc::Status ProjectsServer::Repack(grpc::ServerContext* call, const varneld::ProjectsRepackRequest* request,
                                    grpc::ServerWriter<varneld::ProjectsRepackResponse>* writer) {
  using Response = varneld::ProjectsRepackResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/Repack", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        ASSIGN_OR_RETURN(auto target, projects_->ResolveDescriptor(ctx, store, request->project_id(), SkipNetwork()));
        RETURN_IF_ERROR(projects_->Repack(ctx, target, request->delta_compression(), request->safe_repack()));
        return SendFinal(stream);
      });
}

// The one call of this service that is not streamed. Its response parameter has no name because
// nothing is written to it: the caller learns the outcome from the status alone.
grpc::Status ProjectsServer::PartialRepack(grpc::ServerContext* call,
                                           const varneld::ProjectsPartialRepackRequest* request,
                                           varneld::ProjectsPartialRepackFinalResponse*) {
  return calls_->Unary(call, "/varneld.ProjectsService/PartialRepack", request,
                       [&](const base::Context& ctx) -> base::Error {
                         ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
                         ASSIGN_OR_RETURN(auto target, projects_->ResolveDescriptor(ctx, store, request->project_id(),
                                                                                    SkipNetwork()));
                         // The request's amount of files is passed on unchecked by this handler,
                         // so what zero or a very large number means is up to the service.
                         return projects_->PartialRepack(ctx, target, request->delta_compression(),
                                                         request->amount_of_files());
                       });
}

// Works on the whole store, not on one project, which is why the request's configuration and the
// garbage collection switch are all it reads. The final message is sent even when nothing was
// removed, and its list is then empty.
grpc::Status ProjectsServer::Cleanup(grpc::ServerContext* call, const varneld::ProjectsCleanupRequest* request,
                                     grpc::ServerWriter<varneld::ProjectsCleanupResponse>* writer) {
  using Response = varneld::ProjectsCleanupResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.ProjectsService/Cleanup", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        ASSIGN_OR_RETURN(auto removed, projects_->Cleanup(ctx, projects_->ResolveDescriptorNoProject(store),
                                                          {.GarbageCollect = request->garbage_collect()}));
        Response response;
        auto* final = response.mutable_final_response();
        for (const auto& [project_id, result] : removed) {
          // An entry does not by itself mean that the project is gone. The flag says so, while the
          // branch list names what was removed within it, so a project can stay and still appear
          // here for the branches it lost.
          auto* entry = final->add_removed();
          entry->set_project_id(project_id);
          entry->set_project_removed(result.Removed);
          for (const std::string& branch : result.BranchesRemoved) entry->add_branches_removed(branch);
        }
        return stream->Send(response);
      });
}

}  // namespace varneld::server::grpcsrv

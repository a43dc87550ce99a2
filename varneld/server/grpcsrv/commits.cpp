// The Commits service: listing, reading, restoring and diffing commits
// through the commits operations.
#include <google/protobuf/unknown_field_set.h>

#include "varneld/proto/service_convert.h"
#include "varneld/server/grpcsrv/internal/handler.h"
#include "varneld/server/grpcsrv/server.h"

namespace varneld::server::grpcsrv {

namespace {

namespace commits = desktopapi::commits;
using internal::ConfigOf;
using internal::SkipNetwork;

// Every call: the store, the target resolved with `opts` and the stream's
// callbacks, then `respond` with it. Failures are returned as they are.
template <class Request, class Response>
base::Error WithTarget(core::Core& core, commits::Service& service, const base::Context& ctx, const Request& request,
                       const StreamPtr<Response>& stream, desktopapi::apiutil::ResolveDescriptorOpts opts,
                       const std::function<base::Error(const commits::Descriptor&)>& respond) {
  ASSIGN_OR_RETURN(auto store, StoreFor(core, ConfigOf(request)));
  opts.OnProgress = internal::ProgressTo(stream);
  opts.OnEntity = internal::EntitiesTo(stream);
  ASSIGN_OR_RETURN(auto target, service.ResolveDescriptor(ctx, store, request.project_id(), std::move(opts)));
  return respond(target);
}

}  // namespace

grpc::Status CommitsServer::List(grpc::ServerContext* call, const varneld::CommitsListRequest* request,
                                 grpc::ServerWriter<varneld::CommitsListResponse>* writer) {
  using Response = varneld::CommitsListResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.CommitsService/List", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        return WithTarget(
            *Core, *commits_, ctx, *request, stream,
            {.BranchID = request->branch_id(), .SkipNetworkOps = SkipNetwork(*request)},
            [&](const commits::Descriptor& target) -> base::Error {
              // The listing is one message, and each commit goes into it as
              // it is listed, as the bytes of its field: one record, used
              // again for every commit, is encoded into them. Building ten
              // thousand records and encoding them all at the end cost
              // about as much as the rest of a first listing. The bytes are
              // those of the commits as fields of the record: a message's
              // unknown fields are written after its known ones, and the
              // branch, the field before the commits, is the only one set.
              Response response;
              auto* final = response.mutable_final_response();
              google::protobuf::UnknownFieldSet& commits = *final->GetReflection()->MutableUnknownFields(final);
              varneld::Commit record;
              RETURN_IF_ERROR(commits_->ListInto(
                  ctx, target,
                  {.FileID = request->file_id(),
                   .LayerID = request->layer_id(),
                   .StartSHA = request->start_sha(),
                   .EndSHA = request->end_sha(),
                   .CommitsLimit = static_cast<int64_t>(request->commits_limit())},
                  {.OnBranch =
                       [&](const zub::json::jsonv1::Branch& branch) {
                         *final->mutable_branch() = proto::NewBranch(branch);
                         return base::Error{};
                       },
                   .OnCommit =
                       [&](const zub::json::jsonv1::Commit& commit) {
                         record.Clear();
                         proto::SetCommit(commit, record);
                         // A record without required fields always encodes.
                         record.AppendToString(
                             commits.AddLengthDelimited(varneld::CommitsListFinalResponse::kCommitsFieldNumber));
                         return base::Error{};
                       }}));
              return stream->Send(response);
            });
      });
}

grpc::Status CommitsServer::Get(grpc::ServerContext* call, const varneld::CommitsGetRequest* request,
                                grpc::ServerWriter<varneld::CommitsGetResponse>* writer) {
  using Response = varneld::CommitsGetResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.CommitsService/Get", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        return WithTarget(*Core, *commits_, ctx, *request, stream,
                          {.SHA = request->sha(), .SkipNetworkOps = SkipNetwork(*request)},
                          [&](const commits::Descriptor& target) -> base::Error {
                            ASSIGN_OR_RETURN(auto commit, commits_->Get(ctx, target));
                            Response response;
                            *response.mutable_final_response()->mutable_commit() = proto::NewCommit(commit);
                            return stream->Send(response);
                          });
      });
}

grpc::Status CommitsServer::Restore(grpc::ServerContext* call, const varneld::CommitsRestoreRequest* request,
                                    grpc::ServerWriter<varneld::CommitsRestoreResponse>* writer) {
  using Response = varneld::CommitsRestoreResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.CommitsService/Restore", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // Restoring works on what is local: the network flag is not read.
        return WithTarget(*Core, *commits_, ctx, *request, stream,
                          {.BranchID = request->branch_id(), .SHA = request->sha_to_restore()},
                          [&](const commits::Descriptor& target) -> base::Error {
                            ASSIGN_OR_RETURN(auto commit, commits_->Restore(ctx, target, request->commit_message()));
                            Response response;
                            *response.mutable_final_response()->mutable_commit() = proto::NewCommit(commit);
                            return stream->Send(response);
                          });
      });
}

grpc::Status CommitsServer::Changeset(grpc::ServerContext* call, const varneld::CommitsChangesetRequest* request,
                                      grpc::ServerWriter<varneld::CommitsChangesetResponse>* writer) {
  using Response = varneld::CommitsChangesetResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.CommitsService/Changeset", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        return WithTarget(
            *Core, *commits_, ctx, *request, stream, {.SHA = request->sha(), .SkipNetworkOps = SkipNetwork(*request)},
            [&](const commits::Descriptor& target) -> base::Error {
              ASSIGN_OR_RETURN(auto changeset, commits_->Changeset(ctx, target));
              Response response;
              *response.mutable_final_response()->mutable_changeset() = proto::NewChangesetResponse(changeset);
              return stream->Send(response);
            });
      });
}

}  // namespace varneld::server::grpcsrv

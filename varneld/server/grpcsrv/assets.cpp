// The Assets service: exporting, downloading and checking assets through the
// assets operations, with the web clients of the call's user.
#include <string>
#include <vector>

#include "varneld/server/grpcsrv/internal/handler.h"
#include "varneld/server/grpcsrv/server.h"

namespace varneld::server::grpcsrv {

namespace {

namespace assets = desktopapi::assets;
using internal::ConfigOf;
using internal::EntitiesTo;
using internal::ProgressTo;
using internal::SendFinal;
using internal::SkipNetwork;

template <class Request>
std::vector<std::string> BundleIDs(const Request& request) {
  // Copies the repeated field into a vector. A request without a config reads as the default one
  // and gives an empty list.
  return {request.config().bundle_ids().begin(), request.config().bundle_ids().end()};
}

// A resolved target, or the failure wrapped as every asset call wraps it.
template <class Request, class Response>
base::Result<std::shared_ptr<assets::Descriptor>> Resolve(assets::Service& service, const base::Context& ctx,
                                                          const std::shared_ptr<zub::Store>& store,
                                                          const Request& request, const StreamPtr<Response>& stream,
                                                          std::string branch_id = {}) {
  // Progress and entity messages go out on the call's own stream while the target is being
  // resolved, so a client may see them before the operation proper starts. branch_id stays empty
  // except in Export, the one caller that passes it; the others identify the target by project and
  // SHA.
  auto [target, err] = service.ResolveDescriptor(ctx, store, request.project_id(),
                                                 {.BranchID = std::move(branch_id),
                                                  .SHA = request.sha(),
                                                  .OnProgress = ProgressTo(stream),
                                                  .OnEntity = EntitiesTo(stream),
                                                  .SkipNetworkOps = SkipNetwork(request)});
  if (err) return std::unexpected(base::Wrap(err, "could not create descriptor"));
  return target;
}

// Export steps as progress messages; failed sends are ignored.
template <class Response>
assets::progress::Export ExportProgressTo(const StreamPtr<Response>& stream) {
  // The callback holds its own copy of the stream pointer, so it does not depend on the caller's
  // variable. Being a template, it fills the progress field of whichever response type the call
  // streams.
  return [stream](const std::string& step, int64_t completed, int64_t total, double percentage) {
    Response response;
    auto* progress = response.mutable_progress();
    progress->set_step_name(step);
    // The counts are narrowed from 64 to 32 bits, so they arrive unchanged up to 2147483647.
    progress->set_completed(static_cast<int32_t>(completed));
    progress->set_total(static_cast<int32_t>(total));
    progress->set_percentage(percentage);
    (void)stream->Send(response);
  };
}

}  // namespace

grpc::Status AssetsServer::ExportChanged(grpc::ServerContext* call, const varneld::AssetsExportChangedRequest* request,
                                         grpc::ServerWriter<varneld::AssetsExportChangedResponse>* writer) {
  using Response = varneld::AssetsExportChangedResponse;
  // The lambda borrows the request and this server by reference, so it has to finish before the
  // method returns. Its returned error decides the outcome of the call; an empty one means
  // success.
  return calls_->Streaming<Response>(
      call, "/varneld.AssetsService/ExportChanged", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The order matters: the target is resolved against this store, and a failure at either
        // step ends the call before any export begins.
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        ASSIGN_OR_RETURN(auto target, Resolve(*assets_, ctx, store, *request, stream));
        RETURN_IF_ERROR(assets_->ExportChanged(ctx, *target, Core->NewDQNClient(), Core->NewAPIClient(),
                                               request->with_concurrency(), BundleIDs(*request),
                                               ExportProgressTo(stream)));
        // Reached only after the export succeeded, so a failed call ends with its status and
        // without a final message.
        return SendFinal(stream);
      });
}

grpc::Status AssetsServer::Export(grpc::ServerContext* call, const varneld::AssetsExportRequest* request,
                                  grpc::ServerWriter<varneld::AssetsExportResponse>* writer) {
  using Response = varneld::AssetsExportResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.AssetsService/Export", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        ASSIGN_OR_RETURN(auto target, Resolve(*assets_, ctx, store, *request, stream, request->branch_id()));
        // The wrapping adds context for the error chain, but the client's code still follows the
        // cause: an unknown file id arrives as INVALID_ARGUMENT with "invalid file id: nope",
        // without this prefix.
        if (base::Error err = assets_->Export(ctx, *target, request->file_id(), Core->NewDQNClient(),
                                              Core->NewAPIClient(), request->with_concurrency(), BundleIDs(*request),
                                              ExportProgressTo(stream))) {
          return base::Wrap(err, "could not export assets");
        }
        return SendFinal(stream);
      });
}

grpc::Status AssetsServer::Download(grpc::ServerContext* call, const varneld::AssetsDownloadRequest* request,
                                    grpc::ServerWriter<varneld::AssetsDownloadResponse>* writer) {
  using Response = varneld::AssetsDownloadResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.AssetsService/Download", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        // The service has its own working directory, so a relative output would not point where
        // the caller means.
        RETURN_IF_ERROR(RequireAbsolutePath("output", request->output()));
        // The store is built for the user it records; no target is resolved.
        RETURN_IF_ERROR(FailureOf(StoreFor(*Core, ConfigOf(*request))));
        // The two lists pair up by index, urls[i] being saved under names[i], so they must have
        // equal lengths.
        const std::vector<std::string> urls(request->urls().begin(), request->urls().end());
        const std::vector<std::string> names(request->file_names().begin(), request->file_names().end());
        const foundation::api::Client objects = Core->NewDQNClient();
        // With expand, output is a directory that receives separate files; without it, output is
        // the archive's path, to which ".zip" is added.
        RETURN_IF_ERROR(request->expand()
                            ? assets_->DownloadAsFiles(ctx, urls, names, request->output(), objects)
                            : assets_->DownloadAsArchive(ctx, urls, names, request->output(), objects));
        return SendFinal(stream);
      });
}

grpc::Status AssetsServer::HasChanges(grpc::ServerContext* call, const varneld::AssetsHasChangesRequest* request,
                                      grpc::ServerWriter<varneld::AssetsHasChangesResponse>* writer) {
  using Response = varneld::AssetsHasChangesResponse;
  return calls_->Streaming<Response>(
      call, "/varneld.AssetsService/HasChanges", writer,
      [&](const base::Context& ctx, const StreamPtr<Response>& stream) -> base::Error {
        ASSIGN_OR_RETURN(auto store, StoreFor(*Core, ConfigOf(*request)));
        ASSIGN_OR_RETURN(auto target, Resolve(*assets_, ctx, store, *request, stream));
        auto changed = assets_->HasChanges(ctx, *target);
        // Failing to find out is an error of the call, kept apart from the answer "no changes".
        if (!changed) return base::Wrap(changed.error(), "could not check whether an asset has changed");
        Response response;
        // Touching the final response marks it as present even when the value is false, so a
        // client can tell "no changes" from a missing answer.
        response.mutable_final_response()->set_has_changes(*changed);
        // Handed to the stream is done: a failed send does not fail the call.
        (void)stream->Send(response);
        return {};
      });
}

}  // namespace varneld::server::grpcsrv

/*
 * Wraps the generated gRPC stub of the assets service. Each method copies its own fields from the
 * options into a request and hands stub method, request and options to internal::Call, which
 * returns the final record or an error. The two exports also pass a function that unpacks the
 * method's progress records for the caller's callback.
 */
#include "varneld/clients/assets.h"

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/assets_service.grpc.pb.h"

namespace varneld::clients {

// Holds the generated stub behind a type that the header only declares, so users of the header do
// not include the gRPC service code.
struct AssetsClient::Stub {
  std::unique_ptr<varneld::AssetsService::Stub> stub;
};

AssetsClient::AssetsClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{varneld::AssetsService::NewStub(std::move(conn))}) {}

// Defined here and not in the header because unique_ptr needs the complete Stub type to delete it.
AssetsClient::~AssetsClient() = default;

std::unique_ptr<AssetsClient> NewAssetsClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<AssetsClient>(std::move(conn));
}

base::Result<varneld::AssetsExportChangedFinalResponse> AssetsClient::ExportChanged(
    const base::Context& ctx, const AssetsExportChangedOptions& options) {
  // Config and ProjectID are not set here; they reach the request through the options given to
  // internal::Call.
  varneld::AssetsExportChangedRequest request;
  request.set_sha(options.SHA);
  request.set_with_concurrency(options.WithConcurrency);
  return internal::Call(ctx, *stub_->stub, &varneld::AssetsService::Stub::ExportChanged, request, options,
                        [&](const auto& p) {
                          // The caller may leave the callback unset, so it is tested for each
                          // record; without it the record is dropped.
                          if (options.OnAssetProgress)
                            options.OnAssetProgress(p.step_name(), p.completed(), p.total(), p.percentage());
                        });
}

base::Result<varneld::AssetsExportFinalResponse> AssetsClient::Export(const base::Context& ctx,
                                                                      const AssetsExportOptions& options) {
  varneld::AssetsExportRequest request;
  request.set_file_id(options.FileID);
  request.set_sha(options.SHA);
  request.set_with_concurrency(options.WithConcurrency);
  return internal::Call(ctx, *stub_->stub, &varneld::AssetsService::Stub::Export, request, options, [&](const auto& p) {
    if (options.OnAssetProgress) options.OnAssetProgress(p.step_name(), p.completed(), p.total(), p.percentage());
  });
}

base::Result<varneld::AssetsDownloadFinalResponse> AssetsClient::Download(const base::Context& ctx,
                                                                          const AssetsDownloadOptions& options) {
  varneld::AssetsDownloadRequest request;
  // Add with a range appends the whole list in order; an empty list leaves the field empty.
  request.mutable_file_names()->Add(options.FileNames.begin(), options.FileNames.end());
  request.mutable_urls()->Add(options.URLs.begin(), options.URLs.end());
  request.set_output(options.Output);
  request.set_expand(options.Expand);
  // No progress function is passed: the options have no callback for one.
  return internal::Call(ctx, *stub_->stub, &varneld::AssetsService::Stub::Download, request, options);
}

base::Result<varneld::AssetsHasChangesFinalResponse> AssetsClient::HasChanges(const base::Context& ctx,
                                                                              const AssetsHasChangesOptions& options) {
  varneld::AssetsHasChangesRequest request;
  request.set_sha(options.SHA);
  return internal::Call(ctx, *stub_->stub, &varneld::AssetsService::Stub::HasChanges, request, options);
}

}  // namespace varneld::clients

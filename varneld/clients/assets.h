// The typed client of the background service's assets service: one
// wrapper per method, each taking the caller's context and an options record
// (the request's configuration first, then the request's fields and the
// callbacks) and returning the method's final record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/progress.h"
#include "desktop-api/assets/progress/progress.h"
#include "varneld/proto/assets_service.pb.h"

namespace grpc {
// A declaration is enough, as the header just passes shared_ptr to the channel around. Including
// the gRPC headers here would pull them into each user of the client.
class Channel;
}

namespace varneld::clients {

// Callers fill the records with designated initialisers, which must follow the order of the
// members. Moving a member therefore breaks callers, while the default on each lets them leave out
// what they do not need.
struct AssetsExportChangedOptions {
  // A bare pointer that the record does not own; it must stay valid for the call, and it may be
  // null.
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string SHA = {};
  bool WithConcurrency = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
  // Gets the step name, the completed and total counts and the percentage of each progress record
  // that arrives before the final one.
  desktopapi::assets::progress::Export OnAssetProgress = {};
};

struct AssetsExportOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  // Not copied by the Export wrapper itself; it goes into the request by way of the shared call
  // code.
  std::string BranchID = {};
  std::string FileID = {};
  std::string SHA = {};
  bool WithConcurrency = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
  desktopapi::assets::progress::Export OnAssetProgress = {};
};

// Unlike its neighbours this record has no project, since the files are named by their URLs and
// file names.
struct AssetsDownloadOptions {
  const varneld::Config* Config = nullptr;
  std::vector<std::string> FileNames = {};
  std::vector<std::string> URLs = {};
  std::string Output = {};
  bool Expand = false;
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

struct AssetsHasChangesOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string SHA = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

// Can be neither copied nor moved, so it is handed around through the unique_ptr that
// NewAssetsClient returns.
class AssetsClient {
 public:
  explicit AssetsClient(std::shared_ptr<grpc::Channel> conn);
  ~AssetsClient();
  AssetsClient(const AssetsClient&) = delete;
  AssetsClient& operator=(const AssetsClient&) = delete;

  // The options are read by reference while the call runs, callbacks included, so they must live
  // until it returns.
  base::Result<varneld::AssetsExportChangedFinalResponse> ExportChanged(const base::Context& ctx,
                                                                        const AssetsExportChangedOptions& options);
  base::Result<varneld::AssetsExportFinalResponse> Export(const base::Context& ctx, const AssetsExportOptions& options);
  base::Result<varneld::AssetsDownloadFinalResponse> Download(const base::Context& ctx,
                                                              const AssetsDownloadOptions& options);
  base::Result<varneld::AssetsHasChangesFinalResponse> HasChanges(const base::Context& ctx,
                                                                  const AssetsHasChangesOptions& options);

 private:
  // Defined in the source file; that is why the destructor is declared above and not left to the
  // compiler.
  struct Stub;
  std::unique_ptr<Stub> stub_;
};

std::unique_ptr<AssetsClient> NewAssetsClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace varneld::clients

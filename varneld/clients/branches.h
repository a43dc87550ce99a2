// The typed client of the background service's branches service: one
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
#include "varneld/proto/branches_service.pb.h"

namespace grpc {
class Channel;
}

namespace varneld::clients {

struct BranchesNotifyUpdateOptions {
  const varneld::Config* Config = nullptr;
  std::string ProjectID = {};
  std::string BranchID = {};
  std::string BranchName = {};
  desktopapi::apiutil::OnProgressFunc OnProgress = {};
  desktopapi::apiutil::OnEntityFunc OnEntity = {};
};

class BranchesClient {
 public:
  explicit BranchesClient(std::shared_ptr<grpc::Channel> conn);
  ~BranchesClient();
  BranchesClient(const BranchesClient&) = delete;
  BranchesClient& operator=(const BranchesClient&) = delete;

  base::Result<varneld::BranchesNotifyUpdateFinalResponse> NotifyUpdate(const base::Context& ctx,
                                                                        const BranchesNotifyUpdateOptions& options);

 private:
  struct Stub;
  std::unique_ptr<Stub> stub_;
};

std::unique_ptr<BranchesClient> NewBranchesClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace varneld::clients

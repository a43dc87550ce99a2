// The typed client of the background service's meta service. Nothing in the
// command-line program calls it; it answers whether the service is serving.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"

namespace grpc {
class Channel;
}

namespace varneld::clients {

class MetaClient {
 public:
  explicit MetaClient(std::shared_ptr<grpc::Channel> conn);
  ~MetaClient();
  MetaClient(const MetaClient&) = delete;
  MetaClient& operator=(const MetaClient&) = delete;

  // The service's liveness answer; the failed status as it came.
  base::Error Ping(const base::Context& ctx);

 private:
  struct Stub;
  std::unique_ptr<Stub> stub_;
};

std::unique_ptr<MetaClient> NewMetaClient(std::shared_ptr<grpc::Channel> conn);

}  // namespace varneld::clients

/*
 * Asks the service for a liveness reply with one blocking unary call and reduces the outcome to an
 * error value, which is empty on success.
 */
#include "varneld/clients/meta.h"

#include "varneld/clients/internal/stream.h"
#include "varneld/proto/meta_service.grpc.pb.h"

namespace varneld::clients {

struct MetaClient::Stub {
  std::unique_ptr<varneld::MetaService::Stub> stub;
};

MetaClient::MetaClient(std::shared_ptr<grpc::Channel> conn)
    : stub_(new Stub{varneld::MetaService::NewStub(std::move(conn))}) {}

// Defined here, where Stub is complete, because unique_ptr must be able to delete it.
MetaClient::~MetaClient() = default;

base::Error MetaClient::Ping(const base::Context& ctx) {
  auto pong = internal::Unary<varneld::MetaPingResponse>(ctx, *stub_->stub, &varneld::MetaService::Stub::Ping,
                                                         varneld::MetaPingRequest());
  return pong ? base::Error() : pong.error();
}

std::unique_ptr<MetaClient> NewMetaClient(std::shared_ptr<grpc::Channel> conn) {
  return std::make_unique<MetaClient>(std::move(conn));
}

}  // namespace varneld::clients

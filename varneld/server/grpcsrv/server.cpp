#include "varneld/server/grpcsrv/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>

#include "foundation/tracing/rpc.h"
#include "varneld/proto/registry.h"

namespace varneld::server::grpcsrv {

namespace {

// The branch listings the service keeps between calls: a listing of 10,000
// commits takes about 5 MiB.
constexpr size_t kListingCacheBytes = size_t{32} << 20;

// The tracing framework's server span around a call, a child of the
// caller's span; failed calls are tagged "error".
core::Interceptor TracingInterceptor(std::shared_ptr<const foundation::tracing::Tracer> tracer) {
  return [tracer](const base::Context& ctx, const core::CallInfo& info, const core::Handler& next) {
    static const foundation::tracing::ServerMetadata kNone;
    auto [span, traced] =
        foundation::tracing::StartServerSpan(*tracer, ctx, info.FullMethod, info.Metadata ? *info.Metadata : kNone);
    foundation::tracing::FinishOnExit finish(span);
    base::Error err = next(traced);
    if (err) span->SetTag("error", true);
    return err;
  };
}

// The core's chain with the tracing span second.
std::vector<core::Interceptor> WithTracing(std::vector<core::Interceptor> chain, core::Interceptor tracing) {
  chain.insert(chain.begin() + 1, std::move(tracing));
  return chain;
}

}  // namespace

grpc::Status MetaServer::Ping(grpc::ServerContext* call, const varneld::MetaPingRequest* request,
                              varneld::MetaPingResponse* response) {
  return calls_->Unary(call, "/varneld.MetaService/Ping", request, [response](const base::Context&) {
    response->set_pong(true);
    return base::Error{};
  });
}

void Server::ServeConnection(int fd) {
  // gRPC reads its descriptors from shared pollers: a blocking one would stall
  // every call of the process on its next read.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // A call's answer leaves in several small writes (headers, message,
  // trailers): with Nagle's algorithm on, each after the first would wait
  // for the caller's acknowledgement of the one before. gRPC turns it off on
  // the connections it accepts itself, not on one handed to it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on a non-TCP socket
  grpc::AddInsecureChannelFromFd(RPC.get(), fd);
}

void Server::Shutdown() {
  if (RPC) RPC->Shutdown();
}

Server NewServer(CorePtr core) {
  auto tracer = std::make_shared<const foundation::tracing::Tracer>(foundation::tracing::GlobalTracer());
  // A tracer without a reporter records nothing: its chains go without the
  // server span, which every call would otherwise set up and tag.
  auto traced = [&](std::vector<core::Interceptor> chain) {
    return tracer->IsNoop() ? chain : WithTracing(std::move(chain), TracingInterceptor(tracer));
  };
  auto calls = std::make_shared<Calls>(traced(core->UnaryInterceptors()), traced(core->StreamInterceptors()));
  Server server;
  server.Services = {
      std::make_shared<AssetsServer>(core, calls, desktopapi::assets::NewServiceWithOpts()),
      std::make_shared<BranchesServer>(core, calls),
      std::make_shared<CommitsServer>(core, calls,
                                      desktopapi::commits::NewServiceWithOpts({.ListingCacheBytes = kListingCacheBytes})),
      std::make_shared<FilesServer>(core, calls,
                                    desktopapi::files::NewServiceWithOpts(nullptr, nullptr, nullptr, nullptr)),
      std::make_shared<MetaServer>(core, calls),
      std::make_shared<ProjectsServer>(core, calls, desktopapi::projects::NewServiceWithOpts()),
      std::make_shared<TraceServer>(core, calls),
  };
  // The reflection service looks the schema files up by name.
  varneld::proto::RegisterSchemaFiles();
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  for (const auto& service : server.Services) builder.RegisterService(service.get());
  server.RPC = builder.BuildAndStart();
  return server;
}

}  // namespace varneld::server::grpcsrv

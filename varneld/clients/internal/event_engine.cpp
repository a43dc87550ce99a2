#include "varneld/clients/internal/event_engine.h"

#include <grpc/event_engine/event_engine.h>

#include <mutex>

// The library's own engine. Its factory is exported by the library without
// being in its installed headers, and it is the one way to that engine once
// SetEventEngineFactory has replaced what CreateEventEngine makes.
namespace grpc_event_engine::experimental {
std::unique_ptr<EventEngine> DefaultEventEngineFactory();
}

namespace varneld::clients::internal {
namespace {

using grpc_event_engine::experimental::EndpointConfig;
using grpc_event_engine::experimental::EventEngine;
using grpc_event_engine::experimental::MemoryAllocator;
using grpc_event_engine::experimental::MemoryAllocatorFactory;

class LazyEventEngine final : public EventEngine {
 public:
  absl::StatusOr<std::unique_ptr<Listener>> CreateListener(
      Listener::AcceptCallback on_accept, absl::AnyInvocable<void(absl::Status)> on_shutdown,
      const EndpointConfig& config, std::unique_ptr<MemoryAllocatorFactory> memory_allocator_factory) override {
    return Made().CreateListener(std::move(on_accept), std::move(on_shutdown), config,
                                 std::move(memory_allocator_factory));
  }
  ConnectionHandle Connect(OnConnectCallback on_connect, const ResolvedAddress& addr, const EndpointConfig& args,
                           MemoryAllocator memory_allocator, Duration timeout) override {
    return Made().Connect(std::move(on_connect), addr, args, std::move(memory_allocator), timeout);
  }
  bool CancelConnect(ConnectionHandle handle) override { return Made().CancelConnect(handle); }
  bool IsWorkerThread() override { return Made().IsWorkerThread(); }
  std::unique_ptr<DNSResolver> GetDNSResolver(const DNSResolver::ResolverOptions& options) override {
    return Made().GetDNSResolver(options);
  }
  void Run(Closure* closure) override { Made().Run(closure); }
  void Run(absl::AnyInvocable<void()> closure) override { Made().Run(std::move(closure)); }
  TaskHandle RunAfter(Duration when, Closure* closure) override { return Made().RunAfter(when, closure); }
  TaskHandle RunAfter(Duration when, absl::AnyInvocable<void()> closure) override {
    return Made().RunAfter(when, std::move(closure));
  }
  bool Cancel(TaskHandle handle) override { return Made().Cancel(handle); }

 private:
  EventEngine& Made() {
    // Shared, as the library holds its engines: an engine may hand out
    // shared references to itself (it derives from enable_shared_from_this).
    std::call_once(made_, [this] { engine_ = grpc_event_engine::experimental::DefaultEventEngineFactory(); });
    return *engine_;
  }

  std::once_flag made_;
  std::shared_ptr<EventEngine> engine_;  // set once, under made_
};

}  // namespace

std::unique_ptr<EventEngine> NewLazyEventEngine() { return std::make_unique<LazyEventEngine>(); }

void UseLazyEventEngine() {
  static const bool installed = [] {
    grpc_event_engine::experimental::SetEventEngineFactory(NewLazyEventEngine);
    return true;
  }();
  (void)installed;
}

}  // namespace varneld::clients::internal

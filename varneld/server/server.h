// The service's server: everything it serves with, assembled once (Build),
// the accept loop on the one loopback port (Serve) and the closing of the
// process-wide resources (Shutdown).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>

#include "base/error.h"
#include "varneld/config/config.h"
#include "varneld/fwatcher/fwatcher.h"
#include "varneld/plugin/dispatcher/dispatcher.h"
#include "varneld/server/core/core.h"
#include "varneld/server/grpcsrv/server.h"
#include "varneld/server/httpsrv/server.h"
#include "varneld/server/mux/mux.h"

namespace varneld::server {

class Server {
 public:
  ~Server();

  // Accepts connections until Shutdown and hands each to the gRPC or the
  // HTTP server by its first bytes.
  void Serve();
  // Stops accepting and closes the plug-in clients and the logging manager.
  // Calls in progress are not waited for: they end with the process.
  void Shutdown();

  std::mutex Mutex;  // set-up in Serve against Shutdown
  std::atomic<bool> IsClosing{false};
  std::shared_ptr<core::Core> Core;
  grpcsrv::Server GRPC;
  std::unique_ptr<httpsrv::Server> HTTP;
  std::shared_ptr<plugin::dispatcher::Dispatcher> Dispatcher;
  int Listener = -1;

 private:
  std::unique_ptr<mux::Mux> mux_;
};

// Opens the default store, binds the configured host and the record's port
// and creates the servers. Connections that arrive from here on wait in the
// system's queue until Serve accepts them.
// The file watcher runs with `watcher`'s times.
base::Result<std::unique_ptr<Server>> Build(const config::Config& config, fwatcher::Settings watcher = {});

}  // namespace varneld::server

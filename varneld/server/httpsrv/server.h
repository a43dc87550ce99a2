// The service's HTTP/1 side: the health check and the registration through
// which the XD plug-in's websocket becomes a plug-in connection. It serves
// the connections that the one-port multiplexer routes to HTTP, each in a
// task of its own while it lasts (keep-alive included); finished tasks wait
// for the next connection instead of ending. A request that carries the
// origin of another site's page is refused (403) before its route runs.
#pragma once

#include <memory>

#include "varneld/server/core/http_logging.h"

namespace varneld::server::core {
class Core;
}

namespace varneld::server::httpsrv {

// "/healthz": "alive".
core::HTTPResult healthz(core::HTTPResponseWriter& w, const core::HTTPRequest& r);
// "/register_client?id=<file key>&bundle-id=<bundle>": hands the connection,
// upgraded to a websocket, to the application's plug-in client.
core::HTTPResult wsRegisterClient(core::HTTPResponseWriter& w, const core::HTTPRequest& r);

class Server {
 public:
  explicit Server(std::shared_ptr<core::Core> core);
  // Shuts down.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes the accepted socket (owned from now on; bytes peeked by the
  // multiplexer are still unread) and returns at once.
  void ServeConnection(int fd);
  // Closes every connection still served here and waits for their tasks;
  // websocket connections handed to plug-in clients are theirs to close.
  // Later connections are closed unread.
  void Shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace varneld::server::httpsrv

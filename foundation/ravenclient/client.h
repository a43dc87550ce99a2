// The crash-report client: events sent as JSON to the service named by a DSN
// ("https://<public key>[:<secret key>]@host[:port]/<project>").
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/json/value.h"

namespace foundation::ravenclient {

struct Dsn {
  std::string scheme, public_key, secret_key, host, port, project;
  // Where events are posted.
  std::string StoreURL() const;
  // The authentication header's value.
  std::string AuthHeader() const;
};

// Fails on anything but the DSN form above.
base::Result<Dsn> ParseDsn(std::string_view text);

// One event: a map in the service's event layout ("event_id", "level",
// "message", "exception", "user", "extra", "contexts", "tags", "fingerprint",
// "release", "environment", "server_name"...).
using Event = base::json::Map;

// A new event id: 32 lowercase hexadecimal digits.
std::string NewEventId();

class Client {
 public:
  // Runs on every event before it is sent; it may change the event.
  using BeforeSend = std::function<void(Event&)>;
  Client(Dsn dsn, BeforeSend before_send = {});
  ~Client();

  // Queues the event for sending in the background; returns its id.
  std::string Capture(Event event);
  // Waits up to `timeout` for the queue to be sent; false when it was not,
  // or when the service refused an event since the last flush.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  struct Queue;
  std::shared_ptr<Queue> queue_;
  std::thread sender_;  // waited for when the client goes
};

}  // namespace foundation::ravenclient

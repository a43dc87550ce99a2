// Transports carry one whole JSON message at a time between a program and one
// plug-in: a Unix-domain stream socket (the Sketch plug-in serves it) or a
// websocket (the Illustrator plug-in). They know nothing of identifiers,
// replies or time-outs beyond one read or one write.
//
// Unix socket framing: the message's JSON and one line feed; a read returns
// the bytes up to and including the next line feed, however long. Websocket
// framing: one text message holding the JSON and a line feed; a read returns
// the payload of the next message.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace plugin::message { class Outgoing; }

namespace plugin::client::transport {

// Nobody listens yet (no socket file, connection refused): worth retrying.
inline const base::Error ErrServerNotStarted = base::Error::New("server not started");
// The peer or this side closed the connection.
inline const base::Error ErrClosedConnection = base::Error::New("use of closed network connection");

// The time-out of a connect and of every write whose context has no deadline.
inline constexpr std::chrono::seconds defaultTimeout{30};

// What a read gives: the bytes read (also those read before a failure) and
// the failure.
struct ReadResult {
  std::string data;
  base::Error err;
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Safe from any task; a second Close does nothing.
  [[nodiscard]] virtual base::Error Close() = 0;
  // Opens the connection, replacing an earlier one (a read waiting on the
  // earlier one goes on with the new one).
  [[nodiscard]] virtual base::Error Connect(const base::Context& ctx) = 0;
  // Facts to log when connecting fails.
  virtual base::Result<std::map<std::string, std::string>> DebugInfo() = 0;
  // One message; called from one reader task only.
  virtual ReadResult Read() = 0;
  // One message, whole; safe from any task, lines never interleave.
  [[nodiscard]] virtual base::Error SendMessage(const base::Context& ctx, const message::Outgoing& msg) = 0;
};

// The same operations, for connections that a program accepted.
class ServerTransport : public Transport {
 public:
  // Whether the peer's request may become a connection at all, decided from
  // the request alone before anything is done for it; a refused request is
  // answered here. Connect refuses the same requests.
  [[nodiscard]] virtual base::Error Admit() { return {}; }
};

}  // namespace plugin::client::transport

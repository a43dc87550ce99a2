// The plug-in's end of the message socket: it listens on a Unix-domain
// stream socket, accepts any number of clients of this user, reads one JSON
// object a line from each, hands every message with a reply function to one
// callback, writes replies back one a line in the order they were given, and
// pings every client at an interval.
//
// Each client has its own serial queue of the host: its messages reach the
// callback there one after another, in the order received; its replies and
// pings are written there. One thread waits for connections and data.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "VarnelSketchPlugin/sdk/message.h"

namespace sketchplugin::hostapi {
class Dispatch;
}
namespace sketchplugin::sketch {
class SketchInstance;
}

namespace sketchplugin::sdk {

inline constexpr std::chrono::milliseconds kHealthPingInterval = std::chrono::seconds(10);

class VarnelMessageServer {
 public:
  // Sends one message to the client that sent the request; callable any
  // number of times, from any thread.
  using ReplyBlock = std::function<void(std::shared_ptr<SketchMessage>)>;
  using MessageReceivedCallback = std::function<void(std::shared_ptr<SketchMessage>, ReplyBlock)>;

  VarnelMessageServer(hostapi::Dispatch& dispatch, std::filesystem::path socket_path,
                      std::chrono::milliseconds ping_interval = kHealthPingInterval);
  // Shuts the server down at once.
  ~VarnelMessageServer();
  VarnelMessageServer(const VarnelMessageServer&) = delete;
  VarnelMessageServer& operator=(const VarnelMessageServer&) = delete;

  // $HOME/.varnel/<bundle id>/sketch.sock; the folder is made (mode 0700,
  // only this user may connect) when missing.
  static std::filesystem::path SocketPathForSketch(const sketch::SketchInstance& instance);
  static std::unique_ptr<VarnelMessageServer> ServerForSketchInstance(hostapi::Dispatch& dispatch,
                                                                      const sketch::SketchInstance& instance);

  // Stores the callback and starts listening. A failed step is logged and
  // leaves the server without a listener.
  void Start(MessageReceivedCallback callback);
  // Queues one message for a client; dropped when the client is gone.
  void SendMessage(std::shared_ptr<SketchMessage> message, int client_key);
  // Waits until every queued reply is written, then shuts down.
  void Invalidate();
  // Closes every client and the listener and removes the socket file.
  void InvalidateOnQueue();

  // Empty after shutdown.
  std::filesystem::path SocketPath() const;
  // -1 while none is open.
  int FileDescriptor() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace sketchplugin::sdk

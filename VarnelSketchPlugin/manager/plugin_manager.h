// The plug-in's one manager inside Sketch: what it knows of the host, its
// configuration with the paths and the command-line API built on it, the
// message server, and the routing of every request to its handler on the
// queue that suits it, with at most five handled at a time.
//
// Requests are routed one at a time in arrival order on the control queue,
// which adopts the request's "_cliPath", waits on the limit and hands the
// request to the concurrent processing queue; "generate-previews" goes to
// its own serial queue instead and is not counted. Every request gets
// exactly one finished reply: a handler that fails (an error or an exception)
// is logged, reported and answered with {"error": <text>}.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "VarnelSketchPlugin/api/varnel_api.h"
#include "VarnelSketchPlugin/sdk/message_server.h"

namespace sketchplugin::config {
class VarnelConfig;
}
namespace sketchplugin::hostapi {
class Group;
class Host;
class Queue;
class Semaphore;
}  // namespace sketchplugin::hostapi
namespace sketchplugin::sdk {
class SketchURLManager;
}

namespace sketchplugin::manager {

inline constexpr std::string_view kServerStartedNotification = "com.varnelapp.sketch.serverStarted";
inline constexpr int kConcurrencyLimit = 5;

using ReplyBlock = sdk::VarnelMessageServer::ReplyBlock;
// Sends progress replies and exactly one finished reply through the reply
// block, from any thread, at once or later. A failure it returns (or throws)
// before replying becomes the error reply.
using RequestHandler =
    std::function<base::Error(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply)>;

struct PluginManagerOptions {
  std::chrono::milliseconds command_time_limit = api::kDefaultCommandTimeLimit;
};

class PluginManager {
 public:
  explicit PluginManager(hostapi::Host& host, PluginManagerOptions options = {});
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // The handler of one request type. "safe-terminate" and
  // "configure-varnel-plugin" handlers are actions: the manager answers
  // them with an empty finished reply after they ran. A type with no
  // handler gets the empty finished reply.
  void SetHandler(std::string_view type, RequestHandler handler);

  // Starts the message server once, on the main queue.
  void StartServer();
  // The server's callback: hands the request to the control queue, then
  // posts the server-started notification.
  void MessageReceived(std::shared_ptr<sdk::SketchMessage> message, ReplyBlock reply);

  std::shared_ptr<config::VarnelConfig> Config() const;
  std::shared_ptr<sdk::SketchURLManager> URLManager() const;
  // Makes the configuration the manager's, with a new URL manager built on it.
  void SetConfig(std::shared_ptr<config::VarnelConfig> config);
  // The concurrent queue that runs the handlers.
  hostapi::Queue& ProcessingQueue() { return *processing_queue_; }
  const api::VarnelAPI& API() const { return api_; }
  const api::HostFacts& Facts() const { return facts_; }
  int32_t SketchMajorVersion() const { return sketch_major_version_; }

  // Relaunch Sketch when it terminates.
  void SetNeedsRestart(bool needs_restart) { needs_restart_ = needs_restart; }
  bool NeedsRestart() const { return needs_restart_; }
  void AppWillTerminate();

  // Whether a request's "_cliPath" may become the program path: an absolute
  // path of an executable regular file named varnel-cli.
  static bool IsAcceptableCliPath(std::string_view path);

 private:
  struct State;
  void Route(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply);
  void Dispatch(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply);
  // Runs the handler of the request's type, turning its failure into the error reply.
  void Handle(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply);
  void AnswerFailure(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply,
                     const base::Error& failure);
  RequestHandler HandlerFor(const std::string& type) const;

  hostapi::Host& host_;
  api::HostFacts facts_;
  int32_t sketch_major_version_ = 0;
  std::atomic<bool> needs_restart_ = false;
  std::shared_ptr<State> state_;  // config and paths, shared with the API's reports
  api::VarnelAPI api_;
  std::shared_ptr<hostapi::Queue> control_queue_, processing_queue_, preview_queue_;
  std::shared_ptr<hostapi::Semaphore> concurrency_limit_semaphore_;
  std::shared_ptr<hostapi::Group> in_flight_;  // the manager's own queued work, waited for when it goes
  uint64_t terminate_observer_ = 0;

  mutable std::mutex mu_;  // guards handlers_ and message_server_
  std::map<std::string, RequestHandler, std::less<>> handlers_;
  std::unique_ptr<sdk::VarnelMessageServer> message_server_;
};

}  // namespace sketchplugin::manager

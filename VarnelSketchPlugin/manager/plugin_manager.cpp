/*
 * Receives requests from the message server and carries each to its handler and reply. A message
 * goes from MessageReceived to Route on the control queue, then through Dispatch on the processing
 * queue or straight to Handle on the preview queue; failures end in AnswerFailure. Two locks are
 * used: mu_ for the handlers and the server, and the one in State for the configuration and URL
 * manager. Queued blocks hold a bare pointer to the manager, so all of them run through
 * in_flight_, which the destructor waits for.
 */
#include "VarnelSketchPlugin/manager/plugin_manager.h"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <filesystem>

#include "VarnelSketchPlugin/config/general_utils.h"
#include "VarnelSketchPlugin/config/plugin_utils.h"
#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/sdk/url_manager.h"
#include "VarnelSketchPlugin/sketch/sketch_instance.h"
#include "platform/apps/bundles.h"

namespace sketchplugin::manager {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kGeneratePreviews = "generate-previews";
constexpr std::string_view kUpgradeFilesAtPaths = "upgrade-files-at-paths";
constexpr std::string_view kSafeTerminate = "safe-terminate";
constexpr std::string_view kConfigureVarnelPlugin = "configure-varnel-plugin";
constexpr std::string_view kCliName = "varnel-cli";

// Facts that cannot be read keep their defaults: without a readable bundle the version stays
// empty, and a key missing from its info counts as empty text.
api::HostFacts ReadHostFacts(const hostapi::Host& host) {
  const hostapi::MainBundle bundle = host.MainBundleInfo();
  api::HostFacts facts{.sketch_bundle_id = bundle.bundle_identifier};
  if (!bundle.bundle_path.empty()) {
    if (auto read = platform::apps::ReadBundle(bundle.bundle_path)) {
      auto text = [&](const char* key) {
        auto it = read->info.find(key);
        return it == read->info.end() ? std::string() : it->second;
      };
      facts.sketch_version = text("CFBundleShortVersionString");
      facts.sketch_build_number = static_cast<int32_t>(config::IntegerValue(text("CFBuildNumber")));
    }
  }
  facts.plugin_build_number = static_cast<int32_t>(config::IntegerValue(config::PluginBundleVersion()));
  return facts;
}

// Falls back to an instance known by its bundle identifier alone when the host yields none.
sketch::SketchInstance HostInstance(const hostapi::Host& host, const api::HostFacts& facts) {
  auto hosted = sketch::SketchInstance::HostSketch(host);
  return hosted ? *hosted : sketch::SketchInstance(facts.sketch_bundle_id);
}

}  // namespace

struct PluginManager::State {
  mutable std::mutex mu;  // guards the two fields, replaced together
  std::shared_ptr<config::VarnelConfig> config;
  std::shared_ptr<sdk::SketchURLManager> url_manager;
};

// Members are initialised in the order the class declares them, and this relies on it: facts_
// comes before the major version and the API, and state_ before the API's weak pointer to it.
PluginManager::PluginManager(hostapi::Host& host, PluginManagerOptions options)
    : host_(host),
      facts_(ReadHostFacts(host)),
      sketch_major_version_(static_cast<int32_t>(config::IntegerValue(facts_.sketch_version))),
      state_(std::make_shared<State>()),
      // The state holds the paths, whose reports hold a copy of the API: the
      // API reads the state without owning it, or neither would ever go.
      api_(host, [weak = std::weak_ptr<State>(state_)]() -> std::shared_ptr<config::VarnelConfig> {
             // Locking the weak pointer keeps the state alive for this read; once the manager and
             // its state are gone, the API gets no configuration.
             auto state = weak.lock();
             if (!state) return nullptr;
             std::lock_guard lock(state->mu);
             return state->config;
           },
           facts_, options.command_time_limit) {
  logging::Logger()->info("Varnel Sketch Framework, Version {}", config::PluginBundleVersion());
  hostapi::Dispatch& queues = host_.Queues();
  control_queue_ = queues.NewSerialQueue("com.varnelapp.pluginmanager.control.q");
  processing_queue_ = queues.NewConcurrentQueue("com.varnelapp.pluginmanager.message.q");
  preview_queue_ = queues.NewSerialQueue("com.varnelapp.pluginmanager.preview.q");
  concurrency_limit_semaphore_ = queues.NewSemaphore(kConcurrencyLimit);
  in_flight_ = queues.NewGroup();

  SetConfig(config::VarnelConfig::ConfigFromUserDefaults(host_.StandardUserDefaults()));
  // The observer holds a bare pointer to the manager, so the destructor has to remove it.
  terminate_observer_ = host_.DefaultCenter().AddObserver(hostapi::kApplicationWillTerminateNotification, nullptr,
                                                          [this](const hostapi::Notification&) { AppWillTerminate(); });
}

// The order matters: first no more termination notices, then no more server, and last the wait for
// work already queued, which still uses the members.
PluginManager::~PluginManager() {
  host_.DefaultCenter().RemoveObserver(terminate_observer_);
  std::unique_ptr<sdk::VarnelMessageServer> server;
  {
    // The server is only moved out under the lock and destroyed after it, because requests still
    // running need mu_ to look up their handlers.
    std::lock_guard lock(mu_);
    server = std::move(message_server_);
  }
  server.reset();
  in_flight_->Wait();
}

void PluginManager::SetHandler(std::string_view type, RequestHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::string(type)] = std::move(handler);
}

// Returns a copy, so the handler runs without mu_ held and may itself call SetHandler. An empty
// function means that none is set.
RequestHandler PluginManager::HandlerFor(const std::string& type) const {
  std::lock_guard lock(mu_);
  auto it = handlers_.find(type);
  return it == handlers_.end() ? RequestHandler() : it->second;
}

std::shared_ptr<config::VarnelConfig> PluginManager::Config() const {
  std::lock_guard lock(state_->mu);
  return state_->config;
}

std::shared_ptr<sdk::SketchURLManager> PluginManager::URLManager() const {
  std::lock_guard lock(state_->mu);
  return state_->url_manager;
}

// The URL manager is built before the lock is taken, which then covers only the two assignments.
// It also has to be built before config is moved from.
void PluginManager::SetConfig(std::shared_ptr<config::VarnelConfig> config) {
  auto url_manager = std::make_shared<sdk::SketchURLManager>(
      HostInstance(host_, facts_), config,
      [api = api_](const std::string& message, const std::vector<std::string>& fingerprint) {
        api.ReportMessage(message, {}, "error", fingerprint);
      });
  std::lock_guard lock(state_->mu);
  state_->config = std::move(config);
  state_->url_manager = std::move(url_manager);
}

void PluginManager::StartServer() {
  // The check for an existing server happens inside the queued block, under mu_, so repeated calls
  // still start just one.
  in_flight_->Async(host_.Queues().MainQueue(), [this] {
    std::lock_guard lock(mu_);
    if (message_server_) return;
    message_server_ = sdk::VarnelMessageServer::ServerForSketchInstance(
        host_.Queues(), sketch::SketchInstance(facts_.sketch_bundle_id));
    message_server_->Start([this](std::shared_ptr<sdk::SketchMessage> message, ReplyBlock reply) {
      MessageReceived(std::move(message), std::move(reply));
    });
  });
}

void PluginManager::MessageReceived(std::shared_ptr<sdk::SketchMessage> message, ReplyBlock reply) {
  in_flight_->Async(*control_queue_, [this, message, reply] { Route(message, reply); });
  hostapi::Notification started;
  started.name = kServerStartedNotification;
  host_.DistributedCenter().Post(started);
}

// A relative "bin/varnel-cli" fails, and so does "/opt/varnel-cli/", whose file name is empty. The
// regular file test is needed because directories usually have the execute bit too. With the error
// code a missing file gives false and does not throw.
bool PluginManager::IsAcceptableCliPath(std::string_view path) {
  const fs::path p(path);
  std::error_code ec;
  return p.is_absolute() && p.filename() == kCliName && fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

void PluginManager::Route(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply) {
  const bool is_preview = message->Type() == kGeneratePreviews;
  const std::string cli_path = message->CliPath();
  // The path is adopted before the request is queued any further, so its handler already finds it
  // in the configuration. A refused path is only logged, and the request goes on without it.
  if (auto config = Config(); config && !cli_path.empty()) {
    if (IsAcceptableCliPath(cli_path)) {
      config->SetCliPath(cli_path);
    } else {
      logging::Logger()->error("ignoring _cliPath {}: not an absolute path of an executable file named varnel-cli",
                               cli_path);
    }
  }
  // Previews take no slot of the limit, so they call Handle directly: Dispatch would signal a
  // semaphore nobody waited on and raise the limit by one.
  if (is_preview) {
    in_flight_->Async(*preview_queue_, [this, message, reply] {
      logging::Logger()->info("process {}", message->Description());
      Handle(message, reply);
    });
    return;
  }
  // The wait blocks the control queue itself. With five requests being handled, the sixth stops
  // here and everything behind it, previews included, waits its turn. Dispatch gives the slot
  // back.
  concurrency_limit_semaphore_->Wait();
  in_flight_->Async(*processing_queue_, [this, message, reply] { Dispatch(message, reply); });
}

// The slot is freed when the handler returns, even if the handler sends its finished reply later
// from another thread.
void PluginManager::Dispatch(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply) {
  logging::Logger()->info("process {}", message->Description());
  Handle(message, reply);
  concurrency_limit_semaphore_->Signal();
}

void PluginManager::Handle(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply) {
  const std::string& type = message->Type();
  base::Error failure;
  try {
    // Looked up when the request runs, not when it arrives, so a handler set in the meantime is
    // used.
    RequestHandler handler = HandlerFor(type);
    if (!handler) {
      reply(message->FinishedMessage({}));
      return;
    }
    failure = handler(message, reply);
    // Only these two types are answered here. Other handlers send their own finished reply, and
    // another from here would be a second one.
    if (!failure && (type == kSafeTerminate || type == kConfigureVarnelPlugin)) reply(message->FinishedMessage({}));
  } catch (const std::exception& e) {
    failure = base::Error::New(e.what());
  } catch (...) {
    failure = base::Error::New("unknown exception");
  }
  if (!failure) return;
  // A failed upgrade is logged but answered like a success, with an empty finished reply. Only if
  // sending that reply throws does the new error go on to AnswerFailure.
  if (type == kUpgradeFilesAtPaths) {
    logging::Logger()->error("exception processing message (RECOVERED) ({}): {}, {}", message->Description(),
                             failure.Message(), failure.Stack());
    try {
      reply(message->FinishedMessage({}));
      return;
    } catch (const std::exception& e) {
      failure = base::Error::New(e.what());
    }
  }
  AnswerFailure(message, reply, failure);
}

void PluginManager::AnswerFailure(const std::shared_ptr<sdk::SketchMessage>& message, const ReplyBlock& reply,
                                  const base::Error& failure) {
  logging::Logger()->error("exception processing message ({}): {}, {}", message->Description(), failure.Message(),
                           failure.Stack());
  api_.ReportException(failure, message->Info().Clone(), std::nullopt,
                       {"RTOSKetchPluginManager#startServer", "message", message->Type()});
  // An exception from the reply is logged and stops here, so that Dispatch still reaches its
  // signal and the slot is not lost.
  try {
    reply(message->FinishedMessage(base::json::Map{{"error", failure.Message()}}));
  } catch (const std::exception& e) {
    logging::Logger()->error("could not answer message ({}): {}", message->Description(), e.what());
  }
}

// The instance is looked up at this moment, not kept from the start, and nothing happens unless a
// restart was asked for.
void PluginManager::AppWillTerminate() {
  if (needs_restart_) HostInstance(host_, facts_).Relaunch();
}

}  // namespace sketchplugin::manager

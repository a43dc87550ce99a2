/*
 * Implements the client that talks to one application's plug-in over a transport. Send enters the
 * message in a pool under its ID, unless replies are skipped, has sendMessage connect and write
 * it, and waits on a SendState. One reader thread matches incoming messages to the pool and
 * completes that state, or hands requests of the plug-in to the notifier. connect may start or
 * restart the application and holds mu_ throughout. Where locks nest, mu_ comes before a
 * SendState's mutex and before reader_mu_. Once closing, a client never connects again, and
 * closeReader answers the messages still in the pool.
 */
#include "plugin/client/client.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "base/json/value.h"
#include "base/text.h"
#include "files/sketch/bundle.h"
#include "files/sketch/sketchtool/sketchtool.h"
#include "foundation/desktop/app_not_installed.h"
#include "foundation/exe/command_runner.h"
#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/tracing/tracing.h"
#include "plugin/client/transport/transport.h"
#include "plugin/message/message.h"
#include "plugin/message/plgmsg/error.h"
#include "plugin/sketch/enable.h"

namespace plugin::client {
namespace {

using base::Clock;
using message::Incoming;
using message::Outgoing;

// Finishes a span on every way out.
struct SpanGuard {
  std::shared_ptr<foundation::tracing::Span> span;
  ~SpanGuard() { span->Finish(); }
};

// The tracer's text form of a span's identity: "trace:span:parent:flags" in
// hexadecimal; none for spans that record nothing.
std::string SpanText(const foundation::tracing::Span& span) {
  // The last field is fixed at 1, since only recording spans get past this line. Trace high 0x1
  // and low 0x2, span 0xa and parent 0 give "10000000000000002:a:0:1": the low half is padded to
  // 16 digits after a high half and stands bare, as "2", without one.
  if (!span.IsRecording()) return "";
  const auto& c = span.Context();
  std::string trace = c.trace_id_high != 0 ? fmt::format("{:x}{:016x}", c.trace_id_high, c.trace_id_low)
                                           : fmt::format("{:x}", c.trace_id_low);
  return fmt::format("{}:{:x}:{:x}:1", trace, c.span_id, c.parent_span_id);
}

// What the tasks of one send share: its result, its finished flag, its
// progress tasks and its progress timer. Tasks that deliver late find the
// send finished and drop their result without waiting.
struct SendState {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool finished = false;
  std::optional<SendResult> result;
  // Progress reports still running; a final answer waits for 0.
  int running_progress = 0;
  std::optional<Clock::time_point> final_arrived;
  Clock::time_point timer_deadline;
};

}  // namespace

bool Notifier::OnClose(std::string id) const {
  if (!Close) return false;
  return Close->TrySend(std::move(id));
}

MessageOption ProgressiveTimeout(std::chrono::milliseconds timeout) {
  return [timeout](MessageOptions& o) { o.progressiveTimeout = timeout; };
}
void IsOptional(MessageOptions& options) { options.isOptional = true; }
void SendToAll(MessageOptions& options) { options.sendToAll = true; }
void SkipResponses(MessageOptions& options) { options.skipResponses = true; }

namespace {

using ProgressCallback = std::function<void(std::shared_ptr<Incoming>)>;
using DoneCallback = std::function<void(std::shared_ptr<Incoming>, base::Error)>;

struct MessageHandler {
  std::shared_ptr<Outgoing> msg;
  ProgressCallback onProgress;
  DoneCallback onDone;
};

class DefaultClient final : public Client, public std::enable_shared_from_this<DefaultClient> {
 public:
  // Members are initialised in the order of their declaration, not of this list. The logger takes
  // the parameter bundle_id before bundle_id_ moves it away, and id_ and is_sketch_ read
  // bundle_id_ after that; reordering those fields would break this. Until SetID is called, the ID
  // is the bundle ID.
  DefaultClient(std::unique_ptr<transport::Transport> transport, std::shared_ptr<foundation::native::AppManager> apps,
                std::string bundle_id, std::shared_ptr<Notifier> notifier, ClientSettings settings)
      : transport_(std::move(transport)),
        logger_(foundation::logger::Default()->NewTaggedLogger(fmt::format("[client][{}]", bundle_id))),
        bundle_id_(std::move(bundle_id)),
        id_(bundle_id_),
        notifier_(std::move(notifier)),
        app_manager_(std::move(apps)),
        settings_(settings),
        is_sketch_(files::sketch::IsSketchBundle(bundle_id_)) {}

  ~DefaultClient() override {
    // Wakes the reader, which holds the transport but not the client, and
    // waits for it, so that it never runs on past what it uses (at the
    // program's exit, the logger). The reader may itself have dropped the
    // last reference; then it ends by itself on the closed transport.
    if (!is_closing_) (void)transport_->Close();
    std::thread reader = takeReader();  // lets the reader go when we run on it
    if (reader.joinable()) reader.join();
  }

  base::Error Close() override;
  base::Error Connect(const base::Context& ctx) override { return connect(ctx, true); }
  std::string ID() const override {
    std::shared_lock lock(mu_);
    return id_;
  }
  bool IsClosed() const override {
    std::shared_lock lock(mu_);
    return is_closing_;
  }
  SendResult Send(const base::Context& ctx, std::shared_ptr<Outgoing> msg, std::vector<MessageOption> options) override;
  void SetCLIPath(std::string path) override {
    std::lock_guard lock(cli_path_mu_);
    cli_path_ = std::move(path);
  }
  void SetID(std::string id) override {
    std::unique_lock lock(mu_);
    id_ = std::move(id);
    logger_->SetTag(fmt::format("[client][{}][{}]", bundle_id_, id_));
  }

 private:
  base::Error connect(const base::Context& ctx, bool launch);
  void sendMessage(const base::Context& ctx, const std::shared_ptr<Outgoing>& msg, const MessageOptions& options,
                   const ProgressCallback& onProgress, const DoneCallback& onDone);
  void startPluginViaTool(const base::Context& ctx);
  void reenable(const base::Context& ctx);
  void logTransportInfo();
  bool isConnected() const {
    std::shared_lock lock(mu_);
    return is_connected_ && !is_closing_;
  }
  void removeFromPool(const std::string& id) {
    std::unique_lock lock(mu_);
    pool_.erase(id);
  }
  // Static, with a weak reference, so that a waiting read does not keep the client alive.
  static void readIncomingMessage(std::shared_ptr<transport::Transport> transport, std::weak_ptr<DefaultClient> weak);
  void closeReader();
  base::Error closeOnce();
  std::thread takeReader();
  void incomingRequest(const message::IncomingBaseMsg& envelope, std::string raw);
  void handlePanic(std::string_view what, const std::string& raw);

  const std::shared_ptr<transport::Transport> transport_;
  const std::shared_ptr<foundation::logger::Manager> logger_;
  const std::string bundle_id_;
  mutable std::shared_mutex mu_;  // guards id_, pool_, retry_pool_, the flags below
  std::string id_;
  std::map<std::string, MessageHandler> pool_;
  // IDs whose write once failed on a closed connection; a second such failure ends the client.
  std::set<std::string> retry_pool_;
  const std::shared_ptr<Notifier> notifier_;
  bool is_connected_ = false;
  bool is_closing_ = false;
  bool reader_spawned_ = false;
  std::mutex reader_mu_;  // guards reader_
  std::thread reader_;    // the one reader a client starts; joined by Close and when the client goes
  std::mutex cli_path_mu_;  // guards cli_path_
  std::string cli_path_;
  const std::shared_ptr<foundation::native::AppManager> app_manager_;
  const ClientSettings settings_;
  const bool is_sketch_;
};

void DefaultClient::reenable(const base::Context& ctx) {
  if (base::Error err = sketch::Enable(ctx)) logger_->Info(base::Wrap(err, "could not re-enable plugin"));
}

void DefaultClient::startPluginViaTool(const base::Context& ctx) {
  logger_->Info("starting via sketchtool...");
  auto [tool_ctx, cancel] = base::WithTimeout(ctx, settings_.toolStartTimeout);
  // The task holds what it uses; the connection procedure does not wait.
  std::thread([tool_ctx = tool_ctx, cancel = cancel, apps = app_manager_, bundle = bundle_id_, logger = logger_] {
    foundation::exe::DefaultCommandRunner runner;
    if (base::Error err = files::sketch::sketchtool::StartPlugin(tool_ctx, bundle, *apps, runner)) {
      logger->Error(base::Wrap(err, "Could not start plugin via sketchtool"));
    }
    cancel();
  }).detach();
}

// Gives no error when connected already. `launch` false means that the application is neither
// opened nor restarted; where that would be needed, the answer is ErrWontOpenApp, which
// sendMessage turns into success. The lock is held while waiting, so Close, ID and SetID wait for
// it as well.
base::Error DefaultClient::connect(const base::Context& ctx, bool launch) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.client.defaultClient.connect");
  SpanGuard guard{span};
  // Held for the whole procedure: later sends wait for it.
  std::unique_lock lock(mu_);
  if (is_connected_) return {};
  if (is_closing_) return ErrClientClosing;
  logger_->Info("connecting to the server...");
  if (!app_manager_->IsInstalled(bundle_id_)) {
    return launch ? foundation::desktop::NewAppNotInstalledError(bundle_id_) : ErrWontOpenApp;
  }
  bool running;
  {
    auto [running_span, unused] = foundation::tracing::StartSpan(span_ctx, "plugin.client.defaultClient.connect.isAppRunning");
    SpanGuard running_guard{running_span};
    running = app_manager_->IsRunning(bundle_id_, settings_.appWait);
  }
  if (!running) {
    if (!launch) return ErrWontOpenApp;
    logger_->Infof("the plugin is not open. opening: {}", bundle_id_);
    if (!app_manager_->Open(bundle_id_, false)) return ErrCouldNotStartPlugin;
  }

  int failed = 0;
  bool restarted = false, enabled = false, tool_started = false, connected = false;
  while (!span_ctx.Done()) {
    base::Error err = transport_->Connect(span_ctx);
    if (!err) {
      // Connected after the tool was started, but with no restart that enabled the plug-in
      // already, so it is enabled now.
      if (tool_started && is_sketch_ && !enabled) reenable(span_ctx);
      connected = true;
      break;
    }
    // Waiting helps only while the server is not listening yet; other errors end the procedure.
    if (!base::Is(err, transport::ErrServerNotStarted)) return err;
    ++failed;
    // With attemptsBeforeRestart at 3, the third failure in a row restarts the application.
    // `restarted` allows this once per call; afterwards the count no longer matters, and the loop
    // goes on until it connects, meets another error or the context ends.
    if (!restarted && failed >= settings_.attemptsBeforeRestart) {
      if (!launch) return ErrWontOpenApp;
      logger_->Infof("the plugin seems to be in safe-mode. restarting: {}", bundle_id_);
      if (!app_manager_->QuitAndWait(bundle_id_, settings_.appWait)) {
        logger_->Errorf("the plugin {} did not close in 10 second", bundle_id_);
      }
      if (is_sketch_ && !enabled) {
        reenable(span_ctx);
        enabled = true;
      }
      if (!app_manager_->OpenAndWait(bundle_id_, false, settings_.appWait)) return ErrCouldNotRestartPlugin;
      failed = 0;
      restarted = true;
    }
    // Started at the first failure, once per call, and in parallel with the further attempts.
    if (is_sketch_ && !tool_started) {
      startPluginViaTool(span_ctx);
      tool_started = true;
    }
    (void)base::Sleep(span_ctx, settings_.attemptInterval);
  }
  if (!connected) return span_ctx.Err();

  is_connected_ = true;
  // The new reader takes mu_ before its first read, so it starts reading only after this method
  // has let go. After a retry the reader of the first connection may still be there and is kept.
  if (!reader_spawned_) {
    reader_spawned_ = true;
    // A client reads once: after its reader ends, it is closing for good.
    std::lock_guard reader_lock(reader_mu_);
    if (!reader_.joinable()) reader_ = std::thread(readIncomingMessage, transport_, weak_from_this());
  }
  return {};
}

// Runs sendMessage, on this thread or on a task of its own, and waits for the SendState to get a
// result, for the context to end or for the progressive timer to run out. The latter two give
// ErrMessageTimedOut. The state is shared, since the reader or a task may still hold it after Send
// has returned.
SendResult DefaultClient::Send(const base::Context& ctx, std::shared_ptr<Outgoing> msg,
                               std::vector<MessageOption> option_list) {
  auto [span, send_ctx] = foundation::tracing::StartSpan(ctx, "plugin.client.defaultClient.Send");
  SpanGuard guard{span};
  const bool quiet = msg->Type() == "server-ping" && msg->IsFinished();
  {
    // A lock of its own, so that setting the path does not wait for a connect that holds mu_.
    std::lock_guard lock(cli_path_mu_);
    msg->SetCLIPath(cli_path_);
  }
  if (!quiet) {
    auto json = msg->MarshalJSON();
    logger_->Infof("sending message to the plugin: {}", json ? *json : json.error().Message());
  }
  MessageOptions options;
  for (const MessageOption& option : option_list) option(options);
  if (options.skipResponses && !quiet) logger_->Infof("message {} won't wait for response", msg->ID());

  auto state = std::make_shared<SendState>();
  const auto progressive = options.progressiveTimeout;
  // The timer runs from here, so connecting counts too; writing the message and each progress
  // start it anew.
  state->timer_deadline = Clock::now() + progressive;

  // Delivers the final answer; the first one wins. It waits for running progress reports, so the
  // caller gets no result while a report is still at work. The wait lets go of state->mu but keeps
  // the calling thread, often the reader, until the reports are done or Send gives up.
  DoneCallback onDone = [state](std::shared_ptr<Incoming> reply, base::Error err) {
    std::unique_lock lock(state->mu);
    state->final_arrived = Clock::now();
    if (state->finished) return;  // late: dropped, never waited on
    state->cv.wait(lock, [&] { return state->running_progress == 0 || state->finished; });
    if (state->finished || state->result) return;
    state->result = SendResult{std::move(reply), std::move(err)};
    state->cv.notify_all();
  };
  // With a reply, reports it on a thread of its own, outside the lock; without one, as after the
  // write, it just restarts the timer. The count goes up before the thread starts, so a final
  // answer right behind it cannot miss the report. No order among the reports is promised.
  ProgressCallback onProgress = [state, msg, progressive](std::shared_ptr<Incoming> reply) {
    std::lock_guard lock(state->mu);
    if (reply) {
      ++state->running_progress;
      std::thread([state, msg, reply] {
        msg->ReportProgress(reply);
        std::lock_guard done(state->mu);
        --state->running_progress;
        state->cv.notify_all();
      }).detach();
    }
    if (progressive.count() > 0 && !state->finished) {
      state->timer_deadline = Clock::now() + progressive;
      state->cv.notify_all();
    }
  };

  // A message that is only written, on a connected client and with no timer
  // to keep, is written here: its write ends by its own deadline, and there
  // is nothing a task of its own could answer sooner. So is any message while
  // the application is not installed, which connecting refuses at once. Only
  // a connection that may wait (for the application to run, for its plug-in
  // to listen) gets a task, so that the context's end still cuts the wait.
  const bool connected = isConnected();
  if ((options.skipResponses && progressive.count() <= 0 && connected) ||
      (!connected && !app_manager_->IsInstalled(bundle_id_))) {
    sendMessage(send_ctx, msg, options, onProgress, onDone);
  } else {
    std::thread([self = shared_from_this(), send_ctx = send_ctx, msg, options, onProgress, onDone] {
      self->sendMessage(send_ctx, msg, options, onProgress, onDone);
    }).detach();
  }

  std::unique_lock lock(state->mu);
  if (state->result) {  // written here, or answered before we wait
    state->finished = true;
    return std::move(*state->result);
  }
  lock.unlock();
  // Registered before the lock is taken: an ended context calls it at once.
  auto wake = send_ctx.OnDone([state] {
    std::lock_guard lock(state->mu);
    state->cv.notify_all();
  });
  lock.lock();
  // The result is looked at first, so an answer that came together with the end of the context
  // still counts. Every wake-up, spurious ones included, goes through the checks again.
  for (;;) {
    if (state->result) {
      state->finished = true;
      return std::move(*state->result);
    }
    if (send_ctx.Done()) {
      state->finished = true;
      state->cv.notify_all();
      // state->mu must be free before removeFromPool takes mu_: closeReader holds mu_ while it
      // calls onDone, which takes state->mu, and the two orders together could deadlock. Once the
      // message is out of the pool, a late reply is logged as unknown.
      lock.unlock();
      logger_->Infof("context canceled: {}", msg->ID());
      removeFromPool(msg->ID());
      return {nullptr, ErrMessageTimedOut};
    }
    if (progressive.count() > 0 && Clock::now() >= state->timer_deadline) {
      state->finished = true;
      state->cv.notify_all();
      long long spent = 0;
      // A final answer may be there and still wait for progress reports: when it came at 1000 ms
      // and the timer ran out at 1500 ms, 500 is logged. Without one it stays 0.
      if (state->final_arrived) {
        spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *state->final_arrived).count();
      }
      lock.unlock();
      logger_->Errorf("message timed out: {} - spent {} ms waiting on progress callback", msg->ID(), spent);
      removeFromPool(msg->ID());
      return {nullptr, ErrMessageTimedOut};
    }
    if (progressive.count() > 0) {
      state->cv.wait_until(lock, state->timer_deadline);
    } else {
      state->cv.wait(lock);
    }
  }
}

// Connects, pools and writes the message, and goes round once more when the connection turned out
// closed. After a successful write the final answer is left to the reader, unless replies are
// skipped. Returns that find the context ended call no onDone, since Send sees that end by itself.
void DefaultClient::sendMessage(const base::Context& ctx, const std::shared_ptr<Outgoing>& msg,
                                const MessageOptions& options, const ProgressCallback& onProgress,
                                const DoneCallback& onDone) {
  for (;;) {
    auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "plugin.client.defaultClient.sendMessage");
    SpanGuard guard{span};
    if (std::string trace = SpanText(*span); !trace.empty()) msg->SetTrace(std::move(trace));

    if (base::Error err = connect(span_ctx, !options.isOptional)) {
      if (ctx.Done()) return;
      // Just an optional message gets this error, and for it an application that is not open is a
      // success without a reply.
      if (base::Is(err, ErrWontOpenApp)) {
        onDone(nullptr, {});
        logger_->Info("app is not open and that should be fine");
        return;
      }
      onDone(nullptr, err);
      logger_->Error("could not connect to the server", err.Message());
      logTransportInfo();
      return;
    }
    {
      // Checked and entered under one lock, so two sends that await replies cannot both take the
      // same ID. The entry must be there before the write, because the reply may arrive before
      // SendMessage returns.
      std::unique_lock lock(mu_);
      if (pool_.contains(msg->ID())) {
        lock.unlock();
        logger_->Errorf("message already processing: {}", msg->ID());
        onDone(nullptr, ErrMessageAlreadyProcessing);
        return;
      }
      if (!options.skipResponses) pool_[msg->ID()] = MessageHandler{msg, onProgress, onDone};
    }
    base::Error err = transport_->SendMessage(span_ctx, *msg);
    if (!err) break;
    if (ctx.Done()) return;
    logger_->Errorf("could not send the message: {}", err.Message());
    // A message that failed is answered here and leaves the pool first, so
    // that the reader's close never answers it a second time.
    if (!base::Is(err, transport::ErrClosedConnection)) {
      removeFromPool(msg->ID());
      onDone(nullptr, err);
      return;
    }
    // First closed connection: the ID goes into retry_pool_ and the loop connects anew. Second: it
    // is found there, and the client is given up. The pool entry goes first in both cases, else
    // the next round would take its own message for one already processing.
    std::unique_lock lock(mu_);
    pool_.erase(msg->ID());
    if (retry_pool_.erase(msg->ID()) == 0) {
      logger_->Info("retrying");
      is_connected_ = false;
      retry_pool_.insert(msg->ID());
      continue;  // reconnects
    }
    lock.unlock();
    logger_->Error("the client or the server seem dead");
    onDone(nullptr, err);
    (void)Close();
    return;
  }
  // Written: the progressive timer starts anew from here. With no reply to come, the write itself
  // is the final answer.
  onProgress(nullptr);
  if (options.skipResponses) onDone(nullptr, {});
}

void DefaultClient::logTransportInfo() {
  auto info = transport_->DebugInfo();
  if (!info) {
    logger_->Error("could not collect socket info for error report", info.error().Message());
    return;
  }
  std::string listed;
  for (const auto& [key, value] : *info) {
    listed += fmt::format("{}{}:{}", listed.empty() ? "" : ", ", base::Quote(key), base::Quote(value));
  }
  // Outer double braces print as single ones: two entries give map[string]string{k1:v1, k2:v2},
  // keys and values as base::Quote writes them.
  logger_->Infof("socket info: map[string]string{{{}}}\n", listed);
}

void DefaultClient::readIncomingMessage(std::shared_ptr<transport::Transport> transport,
                                        std::weak_ptr<DefaultClient> weak) {
  {
    // The scope lets go of the client before the first read; a strong reference held over a read
    // would keep the client from being destroyed.
    auto self = weak.lock();
    if (!self) return;
    std::unique_lock lock(self->mu_);
    if (self->is_closing_) {
      lock.unlock();
      self->logger_->Info("close requested before we started to read");
      self->closeReader();
      return;
    }
  }
  for (;;) {
    transport::ReadResult read = transport->Read();
    // The client may have gone while the read waited; then nobody listens.
    auto self = weak.lock();
    if (!self) return;
    if (read.err) {
      if (!base::Is(read.err, transport::ErrClosedConnection)) {
        self->logger_->Errorf("failed to read a response: {} - data in buffer: [{}]", read.err.Message(), read.data);
      }
      // The pool is answered before Close, so that waiting sends hear ErrCanceledByReader. Close,
      // called here, finds itself on the reader and detaches it instead of joining.
      self->closeReader();
      (void)self->Close();
      return;
    }
    auto envelope = base::json::DecodeRecord<message::IncomingBaseMsg>(read.data);
    if (!envelope) {
      self->logger_->Errorf("failed to decode an incoming message:\nError: {}\nMessage: {}", envelope.error().Message(),
                            read.data);
      continue;
    }
    if (envelope->Type() != "server-ping") self->logger_->Infof("server sent/responded with: {}", read.data);
    // A copy, so that the callbacks run without mu_; removeFromPool needs it exclusively and would
    // deadlock under the shared lock.
    std::optional<MessageHandler> handler;
    {
      std::shared_lock lock(self->mu_);
      if (auto it = self->pool_.find(envelope->Identifier); it != self->pool_.end()) handler = it->second;
    }
    if (handler) {
      auto reply = handler->msg->ParseResponse(read.data);
      if (!reply) {
        self->removeFromPool(envelope->Identifier);
        handler->onDone(nullptr, reply.error());
      } else if (envelope->IsFinished()) {
        self->removeFromPool(envelope->Identifier);
        // A reply that parsed to null has its error read from the envelope.
        base::Error err = *reply ? (*reply)->Error() : envelope->Error();
        handler->onDone(*reply, err);
      } else if (envelope->IsProgress()) {
        handler->onProgress(*reply);
      }
    } else if (envelope->IsResponse()) {
      self->logger_->Errorf("failed to find message {} from the pool (might have timed out)", envelope->Identifier);
    } else if (self->notifier_ && self->notifier_->AnswersAtOnce.contains(envelope->Type())) {
      self->incomingRequest(*envelope, std::move(read.data));
    } else {
      std::thread([self, envelope = *envelope, raw = std::move(read.data)]() mutable {
        self->incomingRequest(envelope, std::move(raw));
      }).detach();
    }
  }
}

void DefaultClient::closeReader() {
  logger_->Infof("stop reading data from the server ({})...", bundle_id_);
  std::unique_lock lock(mu_);
  for (auto& [id, handler] : pool_) handler.onDone(nullptr, ErrCanceledByReader);
  pool_.clear();  // answered once; no reply can come for them any more
  reader_spawned_ = false;
}

// Hands a request of the plug-in to the notifier and sends back its answer. `reply` copies what it
// needs and holds the client weakly, so a handler may keep `progress` and call it after this
// method has returned or the client has gone.
void DefaultClient::incomingRequest(const message::IncomingBaseMsg& envelope, std::string raw) {
  const std::string type = envelope.Type();
  const std::string id = envelope.Identifier;
  const bool skip = envelope.SkipResp;
  std::weak_ptr<DefaultClient> weak = weak_from_this();
  auto reply = [weak, type, id, skip, timeout = settings_.replyTimeout](std::shared_ptr<Outgoing> msg,
                                                                         base::Error err, std::string_view prefix) {
    if (skip) return;
    auto self = weak.lock();
    if (!self) return;
    // An error takes the place of the message: a failed "some-request" is answered with type
    // "finished:some-request" and the request's own ID.
    if (err) msg = std::make_shared<message::plgmsg::Error>(std::string(prefix) + type, id, err.Message());
    if (!msg) return;
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), timeout);
    // SkipResponses, since no reply follows an answer; without it this would wait for the whole
    // timeout.
    SendResult sent = self->Send(ctx, msg, {SkipResponses});
    cancel();
    if (sent.err) {
      self->logger_->Errorf("failed sending response to plugin (type: {}, msg-id: {}): {}", type, id,
                            sent.err.Message());
    }
  };
  OnProgress progress = [reply](std::shared_ptr<Outgoing> msg, base::Error err) {
    reply(std::move(msg), std::move(err), message::kProgressPrefix);
  };
  // An exception that left this method would end the process, as it runs on a bare thread.
  try {
    if (notifier_ && notifier_->OnIncomingRequest) {
      auto handled = notifier_->OnIncomingRequest(type, raw, progress);
      if (handled) {
        reply(*handled, {}, message::kFinishedPrefix);
      } else {
        reply(nullptr, handled.error(), message::kFinishedPrefix);
      }
    } else {
      logger_->Error("no notifier set to handle requests");
      reply(nullptr, ErrCouldNotHandleRequest, message::kFinishedPrefix);
    }
  } catch (const std::exception& e) {
    handlePanic(e.what(), raw);
  } catch (...) {
    handlePanic("unknown exception", raw);
  }
}

void DefaultClient::handlePanic(std::string_view what, const std::string& raw) {
  base::Error err = base::Error::New(std::string(what));
  base::json::Map extras;
  // ID() takes mu_, so no caller may hold it.
  extras.Set("client", ID());
  extras.Set("request", raw);
  foundation::ravenclient::Report(err, extras, false);
  logger_->Errorf("Plugin request failed with a system error: {}\nRequest: {}", err.Message(), raw);
}

base::Error DefaultClient::closeOnce() {
  std::string id;
  {
    std::unique_lock lock(mu_);
    if (is_closing_) return {};
    is_connected_ = false;
    is_closing_ = true;
    id = id_;
  }
  // From here mu_ is free, since the reader needs it to wind up once the transport is closed.
  foundation::logger::Default()->Infof("closing the client for {}: {}...", bundle_id_, id);
  RETURN_IF_ERROR(transport_->Close());
  if (notifier_) notifier_->OnClose(id);
  return {};
}

// Closes once, then waits for the reader (unless the reader itself closes),
// so that nothing the client started reads on after Close returns.
base::Error DefaultClient::Close() {
  base::Error err = closeOnce();
  std::thread reader = takeReader();
  if (reader.joinable()) reader.join();
  return err;
}

// The reader to wait for, taken out under the lock so that the reader may
// itself call Close while we wait; none when we run on the reader, which then
// lets itself go: it ends right after, and a client kept on would otherwise
// hold the finished task until it goes.
std::thread DefaultClient::takeReader() {
  std::lock_guard lock(reader_mu_);
  if (!reader_.joinable()) return {};
  if (reader_.get_id() == std::this_thread::get_id()) {
    reader_.detach();
    return {};
  }
  return std::move(reader_);
}

}  // namespace

std::shared_ptr<Client> NewClientWithNotifier(std::unique_ptr<transport::Transport> transport,
                                              std::shared_ptr<foundation::native::AppManager> apps,
                                              std::string bundle_id, std::shared_ptr<Notifier> notifier,
                                              ClientSettings settings) {
  // The client must live in a shared_ptr: connect and Send use weak_from_this and
  // shared_from_this.
  return std::make_shared<DefaultClient>(std::move(transport), std::move(apps), std::move(bundle_id),
                                         std::move(notifier), settings);
}

}  // namespace plugin::client

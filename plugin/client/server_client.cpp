#include "plugin/client/server_client.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "files/registry/editing.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/fwatcher/registry.h"
#include "foundation/logger/logger.h"
#include "plugin/client/transport/transport.h"
#include "plugin/message/message.h"

namespace plugin::client {
namespace {

using namespace std::chrono_literals;
using message::Incoming;
using message::Outgoing;

constexpr size_t kCloseQueue = 50;
constexpr size_t kMaxSendToAll = 100;
constexpr auto kPollInterval = 100ms;
constexpr auto kRegisterTimeout = 30s;

// One recipient's view of a message sent to all: the clients set the CLI
// path and the trace on the message they send, so each gets its own copy of
// those two, applied to the shared message only while it is encoded.
class SharedSend final : public Outgoing {
 public:
  SharedSend(std::shared_ptr<Outgoing> msg, std::shared_ptr<std::mutex> encode_mu)
      : msg_(std::move(msg)), encode_mu_(std::move(encode_mu)) {}

  base::Error Cleanup() override { return {}; }  // the caller cleans up the shared message once
  std::string ClientID() const override { return msg_->ClientID(); }
  std::string ID() const override { return msg_->ID(); }
  bool IsFinished() const override { return msg_->IsFinished(); }
  base::Result<std::shared_ptr<Incoming>> ParseResponse(std::string_view data) const override {
    return msg_->ParseResponse(data);
  }
  void ReportProgress(const std::shared_ptr<Incoming>& reply) override { msg_->ReportProgress(reply); }
  void SetCLIPath(std::string path) override {
    std::lock_guard lock(*encode_mu_);
    cli_path_ = std::move(path);
  }
  void SetClientID(std::string) override {}
  void SetTrace(std::string trace) override {
    std::lock_guard lock(*encode_mu_);
    trace_ = std::move(trace);
  }
  std::string Type() const override { return msg_->Type(); }
  base::Result<std::string> MarshalJSON() const override {
    std::lock_guard lock(*encode_mu_);
    msg_->SetCLIPath(cli_path_);
    msg_->SetTrace(trace_);
    return msg_->MarshalJSON();
  }

 private:
  const std::shared_ptr<Outgoing> msg_;
  const std::shared_ptr<std::mutex> encode_mu_;  // shared by every copy of one message
  std::string cli_path_;
  std::string trace_;
};

// The first outcome of the tasks of one send to all.
struct FirstOutcome {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SendResult> result;
};

class DefaultServerClient final : public ServerClient {
 public:
  DefaultServerClient(std::shared_ptr<foundation::native::AppManager> apps, std::string bundle_id,
                      std::shared_ptr<Notifier> notifier, ClientFactory new_client)
      : bundle_id_(std::move(bundle_id)),
        new_client_(std::move(new_client)),
        notifier_(std::make_shared<Notifier>(
            Notifier{notifier->OnIncomingRequest, std::make_shared<base::Channel<std::string>>(kCloseQueue),
                     notifier->AnswersAtOnce})),
        apps_(std::move(apps)),
        logger_(foundation::logger::Default()->NewTaggedLogger(fmt::format("[server-client][{}]", bundle_id_))) {
    std::tie(stop_ctx_, stop_) = base::WithCancel(base::Context::Background());
    notifications_ = std::thread([this] { handleNotifications(); });
  }

  ~DefaultServerClient() override {
    stop_();
    if (notifications_.joinable()) notifications_.join();
  }

  base::Error Close() override;
  base::Error Connect(const base::Context&) override { return {}; }
  std::string ID() const override { return bundle_id_; }
  bool IsClosed() const override {
    std::shared_lock lock(mu_);
    return is_closed_;
  }
  base::Error RegisterClient(const std::string& id, std::unique_ptr<transport::ServerTransport> transport) override;
  std::map<std::string, std::shared_ptr<Client>> RegisteredClients() const override {
    std::shared_lock lock(mu_);
    return pool_;
  }
  SendResult Send(const base::Context& ctx, std::shared_ptr<Outgoing> msg, std::vector<MessageOption> options) override;
  void SetCLIPath(std::string path) override {
    std::unique_lock lock(mu_);
    cli_path_ = std::move(path);
  }
  void SetID(std::string) override {}

 private:
  SendResult sendToAll(const base::Context& ctx, const std::shared_ptr<Outgoing>& msg, const MessageOptions& options,
                       const std::vector<MessageOption>& option_list);
  void handleNotifications();
  void clientClosed(const std::string& id);
  // Removes `client` from under `id`, when it is still there.
  void removeIfSame(const std::string& id, const std::shared_ptr<Client>& client);
  // The key's editing folder to watch: none for keys of other states.
  base::Result<std::optional<std::string>> watchedFolder(const std::string& id) const;

  const std::string bundle_id_;
  const ClientFactory new_client_;
  const std::shared_ptr<Notifier> notifier_;  // the registered clients' own, with its queue of close notices
  const std::shared_ptr<foundation::native::AppManager> apps_;
  const std::shared_ptr<foundation::logger::Manager> logger_;
  // Held around each change of a key's watch together with its entry, so a
  // late notice never unwatches a newer registration's folder; taken
  // before mu_.
  std::mutex watch_mu_;
  mutable std::shared_mutex mu_;  // guards pool_, is_closed_ and cli_path_
  std::map<std::string, std::shared_ptr<Client>> pool_;
  bool is_closed_ = false;
  std::string cli_path_;  // kept, not passed on: registered clients send no CLI path
  base::Context stop_ctx_;
  base::CancelFunc stop_;  // ends the notification task; never blocks
  std::thread notifications_;
};

void DefaultServerClient::removeIfSame(const std::string& id, const std::shared_ptr<Client>& client) {
  std::unique_lock lock(mu_);
  if (auto it = pool_.find(id); it != pool_.end() && it->second == client) pool_.erase(it);
}

base::Result<std::optional<std::string>> DefaultServerClient::watchedFolder(const std::string& id) const {
  auto ref = foundation::fileutil::NewFileRefFromKey(id);
  if (!ref) return std::unexpected(base::Wrapf(ref.error(), "could not create file ref from string {}", id));
  if (ref->SHA != kWorkingCopySHA) return std::optional<std::string>();
  auto dir = files::registry::LegacyEditingFileRelativeDir(ref->ProjectID, ref->BranchID, ref->FileID, ref->SHA,
                                                          false, bundle_id_);
  if (!dir) return std::unexpected(base::Wrap(dir.error(), "could not get editing file relative directory"));
  // The watcher refuses such a folder too, but only after we stored the key.
  if (base::Error err = foundation::fileutil::CheckRelativePath("watched folder", *dir)) {
    return std::unexpected(base::Wrap(err, "could not get editing file relative directory"));
  }
  return std::optional<std::string>(std::move(*dir));
}

base::Error DefaultServerClient::RegisterClient(const std::string& id,
                                                std::unique_ptr<transport::ServerTransport> transport) {
  // Decided first: a refused request closes no earlier connection and
  // starts no application.
  if (base::Error err = transport->Admit()) {
    (void)transport->Close();
    return base::Wrap(err, "could not connect");
  }
  std::shared_ptr<Client> earlier;
  {
    std::shared_lock lock(mu_);
    if (is_closed_) {
      (void)transport->Close();
      return ErrServerClientClosed;
    }
    if (auto it = pool_.find(id); it != pool_.end()) earlier = it->second;
  }
  if (earlier) {
    // Taken out before it closes: its notice then finds nothing of its own.
    {
      std::lock_guard watch(watch_mu_);
      removeIfSame(id, earlier);
      (void)foundation::fwatcher::UnwatchByKey(id);
    }
    if (base::Error err = earlier->Close()) logger_->Errorf("could not close the earlier client {}: {}", id, err.Message());
  }

  std::shared_ptr<Client> client = new_client_(std::move(transport), apps_, bundle_id_, notifier_);
  client->SetID(id);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kRegisterTimeout);
  base::Error connected = client->Connect(ctx);
  cancel();
  if (connected) {
    (void)client->Close();
    return base::Wrap(connected, "could not connect");
  }
  auto folder = watchedFolder(id);
  if (!folder) {
    (void)client->Close();
    return folder.error();
  }

  std::shared_ptr<Client> replaced;
  {
    std::lock_guard watch(watch_mu_);
    if (IsClosed()) {
      (void)client->Close();
      return ErrServerClientClosed;
    }
    if (*folder) {
      if (base::Error err = foundation::fwatcher::WatchRelative(id, **folder)) {
        logger_->Infof("could not watch {}: {}", id, err.Message());
      }
    }
    std::unique_lock lock(mu_);
    auto& slot = pool_[id];
    replaced = std::exchange(slot, client);
  }
  // Only a registration of the same key at the same moment leaves one here.
  if (replaced) (void)replaced->Close();
  return {};
}

SendResult DefaultServerClient::Send(const base::Context& ctx, std::shared_ptr<Outgoing> msg,
                                     std::vector<MessageOption> option_list) {
  MessageOptions options;
  for (const MessageOption& option : option_list) option(options);
  if (options.sendToAll) return sendToAll(ctx, msg, options, option_list);

  const std::string id = msg->ClientID();
  if (id.empty()) return {nullptr, base::Errorf("client id required for message {}", msg->Type())};
  std::shared_ptr<Client> client;
  for (;;) {
    {
      std::shared_lock lock(mu_);
      if (auto it = pool_.find(id); it != pool_.end()) client = it->second;
    }
    if (client) break;
    if (base::Sleep(ctx, kPollInterval)) {
      if (options.isOptional) return {};
      return {nullptr, base::Errorf("no registered clients with ID {}", id)};
    }
  }
  return client->Send(ctx, std::move(msg), std::move(option_list));
}

SendResult DefaultServerClient::sendToAll(const base::Context& ctx, const std::shared_ptr<Outgoing>& msg,
                                          const MessageOptions& options,
                                          const std::vector<MessageOption>& option_list) {
  if (!options.firstResponse && !options.skipResponses) return {nullptr, ErrAggregateResponses};
  std::map<std::string, std::shared_ptr<Client>> clients = RegisteredClients();
  while (clients.empty()) {
    if (options.isOptional) return {};
    if (base::Sleep(ctx, kPollInterval)) return {nullptr, ErrNoRegisteredClients};
    clients = RegisteredClients();
  }

  auto outcome = std::make_shared<FirstOutcome>();
  auto encode_mu = std::make_shared<std::mutex>();
  size_t taken = 0, started = 0;
  for (const auto& [id, client] : clients) {
    if (taken++ == kMaxSendToAll) break;
    if (client->IsClosed()) continue;
    ++started;
    std::thread([ctx, client, outcome, option_list, copy = std::make_shared<SharedSend>(msg, encode_mu)] {
      SendResult sent = client->Send(ctx, copy, option_list);
      std::lock_guard lock(outcome->mu);
      if (!outcome->result) outcome->result = std::move(sent);
      outcome->cv.notify_all();
    }).detach();
  }
  if (started == 0) return {nullptr, ErrNoRegisteredClients};
  if (options.skipResponses) return {};

  auto wake = ctx.OnDone([outcome] {
    std::lock_guard lock(outcome->mu);
    outcome->cv.notify_all();
  });
  std::unique_lock lock(outcome->mu);
  outcome->cv.wait(lock, [&] { return outcome->result.has_value() || ctx.Done(); });
  if (outcome->result) return *outcome->result;
  return {nullptr, ctx.Err()};
}

void DefaultServerClient::handleNotifications() {
  for (;;) {
    auto id = notifier_->Close->Receive(stop_ctx_);
    if (!id) return;
    clientClosed(*id);
  }
}

// A registered client closed (its connection ended, or we closed it): its
// key goes, with its watch, unless the key now holds a newer client.
void DefaultServerClient::clientClosed(const std::string& id) {
  std::lock_guard watch(watch_mu_);
  std::shared_ptr<Client> client;
  {
    std::shared_lock lock(mu_);
    if (is_closed_) return;
    auto it = pool_.find(id);
    if (it == pool_.end()) return;
    client = it->second;
  }
  // Clients note their closing before they announce it, so an open client
  // under the key is a newer one than the notice's.
  if (!client->IsClosed()) {
    logger_->Infof("a close notice for {} came after its client was replaced", id);
    return;
  }
  (void)foundation::fwatcher::UnwatchByKey(id);
  removeIfSame(id, client);
}

base::Error DefaultServerClient::Close() {
  base::Error last;
  {
    std::lock_guard watch(watch_mu_);
    std::unique_lock lock(mu_);
    if (is_closed_) return {};
    is_closed_ = true;
    stop_();
    for (auto it = pool_.begin(); it != pool_.end();) {
      (void)foundation::fwatcher::UnwatchByKey(it->first);
      base::Error err = it->second->IsClosed() ? base::Error() : it->second->Close();
      if (err) {
        logger_->Errorf("could not close the client {}: {}", it->first, err.Message());
        last = err;
        ++it;
      } else {
        it = pool_.erase(it);
      }
    }
  }
  // The notification task ends on the stop; waited for outside the locks it
  // takes, by the one Close that got here (the destructor waits otherwise).
  if (notifications_.joinable() && notifications_.get_id() != std::this_thread::get_id()) notifications_.join();
  return last;
}

}  // namespace

base::Result<std::shared_ptr<ServerClient>> NewServerClient(std::shared_ptr<foundation::native::AppManager> apps,
                                                            std::string bundle_id, std::shared_ptr<Notifier> notifier,
                                                            ClientFactory new_client) {
  if (!notifier) return std::unexpected(ErrNoNotifier);
  if (!new_client) {
    new_client = [](std::unique_ptr<transport::Transport> transport,
                    std::shared_ptr<foundation::native::AppManager> apps, std::string bundle_id,
                    std::shared_ptr<Notifier> notifier) {
      return NewClientWithNotifier(std::move(transport), std::move(apps), std::move(bundle_id), std::move(notifier));
    };
  }
  return std::make_shared<DefaultServerClient>(std::move(apps), std::move(bundle_id), std::move(notifier),
                                               std::move(new_client));
}

}  // namespace plugin::client

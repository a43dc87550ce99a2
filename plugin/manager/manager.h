// The one place through which a program reaches the design applications'
// plug-ins: one client per host application's bundle identifier, made on
// first use by the identifier's kind (a Unix-socket client for Sketch, a
// websocket client for Illustrator, the inbound client for XD) and replaced
// once it has closed.
//
// The command-line program calls SharedManager().CloseAll() when it exits;
// the background service calls SetNotifier once at start and CloseAll when it
// shuts down.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "plugin/client/client.h"

namespace plugin::manager {

inline const base::Error ErrNotifierAfterClients =
    base::Error::New("cannot set notifier if clients are already created");

// What Get gives: the client and whether this call made it.
struct Got {
  std::shared_ptr<client::Client> client;
  bool created = false;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // Closes the identifier's client (made first when none is cached).
  [[nodiscard]] virtual base::Error Close(std::string_view bundle_id) = 0;
  // Closes every cached client; all are attempted, the last failure is returned.
  [[nodiscard]] virtual base::Error CloseAll() = 0;
  virtual base::Result<Got> Get(std::string_view bundle_id) = 0;
  virtual client::SendResult Send(const base::Context& ctx, std::string_view bundle_id,
                                  std::shared_ptr<message::Outgoing> msg,
                                  std::vector<client::MessageOption> options = {}) = 0;
  // For clients made afterwards.
  virtual void SetCLIPath(std::string path) = 0;
  // Fails with ErrNotifierAfterClients once a client is cached.
  [[nodiscard]] virtual base::Error SetNotifier(std::shared_ptr<client::Notifier> notifier) = 0;
};

class ClientManager final : public Manager {
 public:
  explicit ClientManager(std::shared_ptr<foundation::native::AppManager> apps) : app_manager_(std::move(apps)) {}

  base::Error Close(std::string_view bundle_id) override;
  base::Error CloseAll() override;
  base::Result<Got> Get(std::string_view bundle_id) override;
  client::SendResult Send(const base::Context& ctx, std::string_view bundle_id, std::shared_ptr<message::Outgoing> msg,
                          std::vector<client::MessageOption> options = {}) override;
  void SetCLIPath(std::string path) override;
  base::Error SetNotifier(std::shared_ptr<client::Notifier> notifier) override;
  // For clients made afterwards.
  base::Error SetAppManager(std::shared_ptr<foundation::native::AppManager> apps);

 private:
  base::Result<std::shared_ptr<client::Client>> newClient(std::string_view bundle_id) const;

  mutable std::shared_mutex mu_;  // guards every field below
  std::map<std::string, std::shared_ptr<client::Client>, std::less<>> cached_clients_;
  std::shared_ptr<client::Notifier> notifier_;
  std::string cli_path_;
  std::shared_ptr<foundation::native::AppManager> app_manager_;
};

// The process-wide manager, with the platform's application manager; it is
// never destroyed, so clients still cached at exit are left to the program's
// own CloseAll.
ClientManager& SharedManager();

// ~/.varnel/<bundle>/sketch.sock, the folder made (mode 0755) when missing.
base::Result<std::string> socketPath(std::string_view bundle_id);

// The Illustrator plug-in's websocket: the loopback host, port 9001.
std::string IllustratorURL();

}  // namespace plugin::manager

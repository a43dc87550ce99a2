/*
 * Keeps one client per application bundle and picks the way to reach it: a Unix socket for Sketch,
 * a websocket to a local port for Illustrator, a server client for XD. Send and Close both go
 * through Get, which makes the client on first use and replaces it once closed. mu_ guards the
 * cache and the settings given to new clients, so settings are best made before the first Get.
 */
#include "plugin/manager/manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "base/file.h"
#include "base/fs.h"
#include "files/illustrator/bundle.h"
#include "files/sketch/bundle.h"
#include "files/xd/bundle.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"
#include "plugin/client/server_client.h"
#include "plugin/client/transport/unix_socket.h"
#include "plugin/client/transport/websocket.h"

namespace plugin::manager {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLoopbackHost = "localhost";
constexpr int kIllustratorPort = 9001;
}  // namespace

std::string IllustratorURL() { return fmt::format("ws://{}:{}", kLoopbackHost, kIllustratorPort); }

base::Result<std::string> socketPath(std::string_view bundle_id) {
  // The application-data folder is <home>/Library/Application Support.
  ASSIGN_OR_RETURN(fs::path app_data, foundation::desktop::config::AppDataPath());
  // Going up two levels from "/Users/a/Library/Application Support" gives "/Users/a", so the
  // socket lies in "/Users/a/.varnel/<bundle_id>/sketch.sock".
  const fs::path dir = app_data.parent_path().parent_path() / ".varnel" / bundle_id;
  struct stat st;
  if (stat(dir.c_str(), &st) != 0) {
    // Only a missing folder is created; another failure, such as a denied permission, is returned.
    if (errno != ENOENT) return std::unexpected(base::ErrnoError(fmt::format("stat {}", dir.string()), errno));
    RETURN_IF_ERROR(base::MkdirAll(dir, 0755));
  }
  return (dir / "sketch.sock").string();
}

// Takes no lock itself: it reads app_manager_ and notifier_, so the caller must hold mu_, as Get
// does.
base::Result<std::shared_ptr<client::Client>> ClientManager::newClient(std::string_view bundle_id) const {
  const std::string bundle(bundle_id);
  if (files::sketch::IsSketchBundle(bundle_id)) {
    auto path = socketPath(bundle_id);
    if (!path) return std::unexpected(base::Wrap(path.error(), "could not find the socket path"));
    return client::NewClientWithNotifier(client::transport::NewUnixSocket(*path), app_manager_, bundle, notifier_);
  }
  if (files::illustrator::IsIllustratorBundle(bundle_id)) {
    return client::NewClientWithNotifier(client::transport::NewWebSocket(IllustratorURL()), app_manager_, bundle,
                                         notifier_);
  }
  if (files::xd::IsXDBundle(bundle_id)) {
    ASSIGN_OR_RETURN(std::shared_ptr<client::ServerClient> server,
                     client::NewServerClient(app_manager_, bundle, notifier_));
    return std::shared_ptr<client::Client>(std::move(server));
  }
  return std::unexpected(base::Errorf("no client for app {}", bundle_id));
}

base::Result<Got> ClientManager::Get(std::string_view bundle_id) {
  // Held exclusively from lookup to insertion, so two callers asking for the same bundle cannot
  // each make a client.
  std::unique_lock lock(mu_);
  auto it = cached_clients_.find(bundle_id);
  if (it != cached_clients_.end() && !it->second->IsClosed()) return Got{it->second, false};
  // On failure the cache is left as it was, including a closed client's entry.
  ASSIGN_OR_RETURN(std::shared_ptr<client::Client> made, newClient(bundle_id));
  // Set before the client enters the cache, so no other caller gets it without the path.
  // SetCLIPath does not go back to clients already made.
  made->SetCLIPath(cli_path_);
  if (it != cached_clients_.end()) {
    it->second = made;
  } else {
    cached_clients_.emplace(std::string(bundle_id), made);
  }
  return Got{std::move(made), true};
}

client::SendResult ClientManager::Send(const base::Context& ctx, std::string_view bundle_id,
                                       std::shared_ptr<message::Outgoing> msg,
                                       std::vector<client::MessageOption> options) {
  auto got = Get(bundle_id);
  if (!got) return {nullptr, base::Wrapf(got.error(), "could not get client for bundle {}", bundle_id)};
  // Get has released mu_ by now, so a slow send does not hold up calls for other bundles.
  return got->client->Send(ctx, std::move(msg), std::move(options));
}

base::Error ClientManager::Close(std::string_view bundle_id) {
  // For a bundle without an open client, Get makes one first and that one is closed; an
  // unsupported bundle gives an error.
  auto got = Get(bundle_id);
  if (!got) return base::Wrapf(got.error(), "could not get client for bundle {}", bundle_id);
  return got->client->Close();
}

base::Error ClientManager::CloseAll() {
  std::shared_lock lock(mu_);
  base::Error last;
  for (const auto& [bundle_id, client] : cached_clients_) {
    // A failure does not stop the loop. Only the last error is returned, so each one is logged as
    // it occurs.
    if (base::Error err = client->Close()) {
      last = base::Wrapf(err, "could not close the client for {}", bundle_id);
      foundation::logger::Default()->Error(last.Message());
    }
  }
  return last;
}

void ClientManager::SetCLIPath(std::string path) {
  std::unique_lock lock(mu_);
  cli_path_ = std::move(path);
}

base::Error ClientManager::SetNotifier(std::shared_ptr<client::Notifier> notifier) {
  std::unique_lock lock(mu_);
  // Clients receive the notifier when they are made, so a later change would miss existing ones.
  // CloseAll leaves its entries in the cache, so this still refuses afterwards.
  if (!cached_clients_.empty()) return ErrNotifierAfterClients;
  notifier_ = std::move(notifier);
  return {};
}

base::Error ClientManager::SetAppManager(std::shared_ptr<foundation::native::AppManager> apps) {
  std::unique_lock lock(mu_);
  app_manager_ = std::move(apps);
  return {};
}

ClientManager& SharedManager() {
  // Allocated once and never deleted, so it stays usable by code that runs during program exit.
  static ClientManager* shared = new ClientManager(std::make_shared<foundation::native::DefaultAppManager>());
  return *shared;
}

}  // namespace plugin::manager

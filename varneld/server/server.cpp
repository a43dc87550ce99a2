/*
 * Assembles the service and runs it from bind to shutdown. Build opens the store, binds the port,
 * starts the file watcher and the plug-in dispatcher and creates the two servers around one shared
 * Core. Serve moves the listener into a Mux, which feeds accepted descriptors to those servers,
 * and blocks until Shutdown, called from another thread, closes the Mux. Mutex and IsClosing
 * settle which of the two came first.
 */
#include "varneld/server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/file.h"
#include "foundation/logger/logger.h"
#include "plugin/manager/manager.h"
#include "varneld/fwatcher/fwatcher.h"
#include "varneld/fwatcher/handlers/xd_save.h"
#include "varneld/plugin/dispatcher/dispatcher.h"
#include "varneld/rwatcher/rwatcher.h"
#include "zub/store.h"

namespace varneld::server {
namespace {

namespace logger = foundation::logger;

// A TCP listener on host:port, as the platform's listen reports its failure.
base::Result<int> Listen(const std::string& host, int64_t port) {
  std::string addr = fmt::format("{}:{}", host, port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  // The range test has to use the 64-bit port, since the cast above turns 70000 into 4464.
  // inet_pton takes dotted IPv4 addresses alone, so a host name is refused as well.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) {
    return std::unexpected(base::Error::New(fmt::format("listen tcp {}: invalid address", addr)));
  }
  // Non-blocking, because Mux::Accept calls accept until it reports EAGAIN.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(base::ErrnoError(fmt::format("listen tcp {}: socket", addr), errno));
  // SO_REUSEADDR lets a restarted service bind while old connections sit in TIME_WAIT; a port with
  // a live listener is still refused.
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(base::ErrnoError(fmt::format("listen tcp {}: bind", addr), err));
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(base::ErrnoError(fmt::format("listen tcp {}: listen", addr), err));
  }
  return fd;
}

}  // namespace

base::Result<std::unique_ptr<Server>> Build(const config::Config& config, fwatcher::Settings watcher) {
  const store::User& user = config.DefaultStoreUser;
  auto store = zub::NewStoreWithUser(config.StorePath, user.ID, user.Email, user.Name, user.Token);
  if (!store) return std::unexpected(base::Errorf("failed to open store: {}", store.error().Message()));
  (*store)->RemoteURL = config.RemoteURL;

  auto server = std::make_unique<Server>();
  server->Core = std::make_shared<core::Core>();
  server->Core->DefaultStore = *store;
  server->Core->DQNURL = config.DQNURL;
  server->Core->APIURL = config.APIURL;
  server->Core->Addr = fmt::format("{}:{}", config.Host, config.State.Port);
  server->Core->Version = config.State.Version;

  auto listener = Listen(config.Host, config.State.Port);
  if (!listener) return std::unexpected(listener.error());
  // From here ~Server closes the descriptor if a later step returns early. Binding ahead of
  // fwatcher::Start means that a taken port fails Build before the watcher runs.
  server->Listener = *listener;

  // The watcher and the dispatcher work beside the RPC calls, each of which
  // may replace the default store's user: they take a copy per piece of work.
  auto snapshots = [core = server->Core] { return core->StoreSnapshot(); };
  if (base::Error err = fwatcher::Start(snapshots, watcher)) {
    return std::unexpected(base::Wrap(err, "could not start the file watcher service"));
  }
  if (base::Error err = fwatcher::RegisterHandler(fwatcher::handlers::XDSaveHandler())) {
    return std::unexpected(base::Wrap(err, "could not start the file watcher service"));
  }

  // Every request that a plug-in sends to this process, over any kind of
  // plug-in connection, goes to the dispatcher.
  server->Dispatcher = plugin::dispatcher::NewDispatcher(snapshots, config.State.Version);
  // Unlike the steps before it, a failure here is logged and Build goes on.
  if (auto err = ::plugin::manager::SharedManager().SetNotifier(server->Dispatcher->Notifier)) {
    logger::Default()->Errorf("could not set the plug-in notifier: {}", err.Message());
  }

  server->GRPC = grpcsrv::NewServer(server->Core);
  server->HTTP = std::make_unique<httpsrv::Server>(server->Core);
  return server;
}

Server::~Server() {
  if (Listener >= 0) ::close(Listener);
}

void Server::Serve() {
  std::unique_lock lock(Mutex);
  // Shutdown came first: the descriptor stays in Listener for the destructor to close.
  if (IsClosing) return;
  // Listener becomes -1, which leaves the Mux as the descriptor's single owner. The handlers
  // capture this, so the Server must outlive the loop.
  mux_ = std::make_unique<mux::Mux>(std::exchange(Listener, -1), [this](int fd) { GRPC.ServeConnection(fd); },
                                    [this](int fd) { HTTP->ServeConnection(fd); });
  logger::Default()->Info("server listening", "- address:", Core->Addr);
  std::thread(rwatcher::Start).detach();  // ends with Stop in Shutdown
  // mux_->Serve blocks until Shutdown, which needs this lock to reach Close; holding it any longer
  // would deadlock.
  lock.unlock();
  base::Error err = mux_->Serve();
  if (err && !IsClosing) logger::Default()->Errorf("tcpmux.Serve error: {}", err.Message());
}

void Server::Shutdown() {
  std::lock_guard lock(Mutex);
  // Set before Close, so that an error which Serve gets from the stopped loop is not logged.
  IsClosing = true;
  if (mux_) mux_->Close();
  rwatcher::Stop();
  fwatcher::Close();
  if (auto err = ::plugin::manager::SharedManager().CloseAll()) {
    logger::Default()->Errorf("could not close the plug-in clients: {}", err.Message());
  }
  (void)logger::Default()->Close();
}

}  // namespace varneld::server

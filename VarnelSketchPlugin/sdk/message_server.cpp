/*
 * Serves line-separated JSON messages to local clients over a Unix domain socket. One poller
 * thread watches the listener and the clients whose streams are still open; it reads bytes without
 * parsing them and hands them to the client's own serial queue. There they are cut into lines,
 * parsed and passed to the callback. Replies are written on that same queue, so reading and
 * writing messages for one client never overlap. One mutex guards the client table, the listener
 * and the callback, which these threads share. Start must come before any traffic, and
 * invalidation ends the clients, the poller and the listener, in that order.
 */
#include "VarnelSketchPlugin/sdk/message_server.h"

#include <errno.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "VarnelSketchPlugin/logging/timer.h"
#include "VarnelSketchPlugin/sketch/sketch_instance.h"
#include "base/fs.h"

namespace sketchplugin::sdk {
namespace {

namespace fs = std::filesystem;

auto Log() { return logging::Logger(); }

// The most that one read takes from a client; a longer message arrives in pieces. A line of 150000
// bytes needs at least three reads, since two bring at most 131072.
constexpr size_t kReadChunk = 64 * 1024;

// One accepted connection. The descriptor lives as long as the record, so
// that its number names no other client while tasks still hold it.
struct Client {
  Client(int key, std::shared_ptr<hostapi::Queue> queue) : key(key), queue(std::move(queue)) {}
  ~Client() { ::close(key); }
  const int key;  // the accepted descriptor
  const std::shared_ptr<hostapi::Queue> queue;
  std::string buffer;  // bytes after the last line feed; touched only on `queue`
};

}  // namespace

// Queue tasks hold this object by shared_ptr and may outlive the VarnelMessageServer that made it.
// The poller thread has only a plain pointer, so it must be joined before the object goes.
class VarnelMessageServer::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(hostapi::Dispatch& dispatch, fs::path socket_path, std::chrono::milliseconds ping_interval)
      : dispatch_(dispatch),
        ping_interval_(ping_interval),
        listening_queue_(dispatch.NewSerialQueue("com.varnelapp.connection.listening.q")),
        messages_group_(dispatch.NewGroup()),
        socket_path_(std::move(socket_path)),
        wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Impl() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  void Start(MessageReceivedCallback callback);
  void SendMessage(std::shared_ptr<SketchMessage> message, int key);
  // Waits first, so that messages already queued get their write before the clients are cut off.
  // Called on a client's queue while a message waits there, it would never return, because that
  // message needs the same queue.
  void Invalidate() {
    messages_group_->Wait();
    InvalidateOnQueue();
  }
  void InvalidateOnQueue();

  fs::path SocketPath() const {
    std::lock_guard lock(mu_);
    return socket_path_;
  }
  int FileDescriptor() const {
    std::lock_guard lock(mu_);
    return fd_;
  }

 private:
  void Poll(std::stop_token stop);
  // Adds 1 to the eventfd's counter, which ends a poll that has no timeout. Wakes add up until the
  // poller reads: three leave a count of 3, and one read sets it back to 0.
  void Wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  void AcceptNewConnection();
  std::shared_ptr<Client> Find(int key) const {
    std::lock_guard lock(mu_);
    auto it = clients_.find(key);
    return it == clients_.end() ? nullptr : it->second;
  }
  // On the client's queue.
  void HandleDelivery(const std::shared_ptr<Client>& client, std::string_view data, bool done);
  void HandleLine(const std::shared_ptr<Client>& client, std::string_view line);
  void Shutdown(const std::shared_ptr<Client>& client);
  void ScheduleHealthPing(const std::shared_ptr<Client>& client);
  void SendMessageOnQueue(SketchMessage& message, const std::shared_ptr<Client>& client);

  hostapi::Dispatch& dispatch_;
  const std::chrono::milliseconds ping_interval_;
  const std::shared_ptr<hostapi::Queue> listening_queue_;
  // Entered for each message that SendMessage queues and left after its write attempt, whether or
  // not that succeeded.
  const std::shared_ptr<hostapi::Group> messages_group_;

  mutable std::mutex mu_;  // guards the fields below
  fs::path socket_path_;
  // -1 until listening has succeeded, and again after invalidation.
  int fd_ = -1;
  std::map<int, std::shared_ptr<Client>> clients_;  // by key; a client is here from acceptance to its end
  // Kept apart from clients_, because a client whose stream has ended stays in the table until
  // Shutdown and can still be sent replies.
  std::map<int, bool> reading_;                     // clients whose stream has not ended yet
  bool accept_pending_ = false;
  MessageReceivedCallback callback_;

  const int wake_fd_;  // wakes the poller when the sets above change
  std::jthread poller_;
};

// The lock is held to the end, so the new poller waits for it before its first look at the fields.
// A failure other than the unlink's returns before fd_ is set and before the poller starts.
void VarnelMessageServer::Impl::Start(MessageReceivedCallback callback) {
  std::lock_guard lock(mu_);
  callback_ = std::move(callback);
  const std::string path = socket_path_.string();
  sockaddr_un address{};
  // A path the address cannot hold would be cut and bound elsewhere.
  if (path.size() >= sizeof(address.sun_path)) {
    // On Linux sun_path has 108 bytes: a path of 107 fits with its ending zero, one of 108 is
    // refused.
    Log()->error("[MessageServer] socket path too long ({} bytes, at most {}): {}", path.size(),
                 sizeof(address.sun_path) - 1, path);
    return;
  }
  // A socket file left behind would make bind fail with EADDRINUSE. With no file there, unlink
  // fails as well; that is logged and does not stop the start.
  if (::unlink(path.c_str()) != 0) Log()->error("[MessageServer] error unlinking socket path, {}", errno);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    Log()->error("[MessageServer] error creating connection fd, {}", errno);
    return;
  }
  address.sun_family = AF_UNIX;
  // copy writes no ending zero; it comes from the zero-initialised address, and the length check
  // above leaves room for it.
  path.copy(address.sun_path, path.size());
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    Log()->error("[MessageServer] error binding fd, {}", errno);
    ::close(fd);
    return;
  }
  if (::listen(fd, 1024) != 0) {
    Log()->error("[MessageServer] error starting server {}", errno);
    ::close(fd);
    return;
  }
  fd_ = fd;
  poller_ = std::jthread([this](std::stop_token stop) { Poll(stop); });
}

// The read sources of the listener and of every client: a connection waiting
// is accepted on the listening queue, arrived bytes go to the client's queue.
void VarnelMessageServer::Impl::Poll(std::stop_token stop) {
  std::vector<pollfd> fds;
  std::vector<std::shared_ptr<Client>> polled;
  char chunk[kReadChunk];
  while (!stop.stop_requested()) {
    // The set is built anew each round: the wake descriptor at index 0, then the listener if it is
    // watched, then the clients in the order of polled.
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    polled.clear();
    bool listening = false;
    {
      std::lock_guard lock(mu_);
      // poll keeps reporting a waiting connection until it is accepted, so without the flag each
      // round would queue another accept task.
      if (fd_ >= 0 && !accept_pending_) {
        fds.push_back({fd_, POLLIN, 0});
        listening = true;
      }
      for (const auto& [key, client] : clients_) {
        // A socket at its end of stream stays readable, and watching it further would make every
        // poll return at once.
        if (!reading_[key]) continue;
        fds.push_back({key, POLLIN, 0});
        polled.push_back(client);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      Log()->error("[MessageServer] error polling, {}", errno);
      return;
    }
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
    // Clients start at index 2 when the listener is in the set, otherwise at 1.
    size_t next = 1;
    if (listening) {
      if (fds[next].revents) {
        {
          std::lock_guard lock(mu_);
          accept_pending_ = true;
        }
        listening_queue_->Async([self = shared_from_this()] {
          self->AcceptNewConnection();
          {
            std::lock_guard lock(self->mu_);
            self->accept_pending_ = false;
          }
          // The wake inside AcceptNewConnection comes while accept_pending_ is still true, so this
          // one is needed to bring the listener back into the set.
          self->Wake();
        });
      }
      ++next;
    }
    for (size_t i = 0; i < polled.size(); ++i) {
      // Tests for any event, not just POLLIN, so that a hang-up or an error also reaches recv,
      // which tells them apart.
      if (!fds[next + i].revents) continue;
      const auto& client = polled[i];
      // The accepted socket is a blocking one; MSG_DONTWAIT keeps a single client from stalling
      // the poller for the others.
      ssize_t n = ::recv(client->key, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n < 0) Log()->error("[MessageServer] error reading channel, {}", errno);
      const bool done = n <= 0;  // a failed read ends the client as its end of stream does
      if (done) {
        std::lock_guard lock(mu_);
        reading_[client->key] = false;
      }
      // Copied, because chunk is overwritten by the next read, perhaps before the task runs. At
      // the end of the stream the string is empty and done is true.
      std::string data(chunk, n > 0 ? static_cast<size_t>(n) : 0);
      client->queue->Async([self = shared_from_this(), client, data = std::move(data), done] {
        self->HandleDelivery(client, data, done);
      });
    }
  }
}

void VarnelMessageServer::Impl::AcceptNewConnection() {
  int listen_fd;
  size_t count;
  {
    std::lock_guard lock(mu_);
    listen_fd = fd_;
    count = clients_.size();
  }
  // The server may have been invalidated between the poll and this task.
  if (listen_fd < 0) return;
  Log()->info("[MessageServer] accepting new connection, new count {}", count + 1);
  int client_fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (client_fd < 0) {
    Log()->error("[MessageServer] client_fd < 0, {}", client_fd);
    return;
  }
  // Only processes of this user may talk to the plug-in.
  ucred peer{};
  socklen_t size = sizeof peer;
  // A failed lookup refuses the client too; the log then shows user 0, as peer starts zeroed.
  if (::getsockopt(client_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != ::geteuid()) {
    Log()->error("[MessageServer] refusing a client of user {}", static_cast<int64_t>(peer.uid));
    ::close(client_fd);
    return;
  }
  auto client = std::make_shared<Client>(
      client_fd, dispatch_.NewSerialQueue("com.varnelapp.connection.channel." + std::to_string(client_fd) + ".q"));
  {
    std::lock_guard lock(mu_);
    // Both entries are made under one lock, because the poller walks clients_ and looks up each
    // key in reading_.
    clients_[client_fd] = client;
    reading_[client_fd] = true;
  }
  ScheduleHealthPing(client);
  Wake();
}

void VarnelMessageServer::Impl::HandleDelivery(const std::shared_ptr<Client>& client, std::string_view data,
                                               bool done) {
  // Only complete lines are parsed; the rest waits for the next delivery, so
  // a message or a UTF-8 sequence cut between reads is read whole later.
  client->buffer.append(data);
  // With {"a":1}, a line feed and {"b" in the buffer, the feed is found at 7, bytes 0 to 6 are
  // handled and start becomes 8. The erase then leaves {"b" for the next delivery. It waits until
  // after the loop because the lines are views into the buffer.
  size_t start = 0;
  for (size_t end; (end = client->buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    HandleLine(client, std::string_view(client->buffer).substr(start, end - start));
  }
  client->buffer.erase(0, start);
  if (!done) return;
  if (!client->buffer.empty()) HandleLine(client, client->buffer);  // the last line may lack its line feed
  client->buffer.clear();
  listening_queue_->Async([self = shared_from_this(), client] { self->Shutdown(client); });
}

void VarnelMessageServer::Impl::HandleLine(const std::shared_ptr<Client>& client, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto parsed = SketchMessage::FromJSONData(line);
  if (!parsed) {
    Log()->error("[MessageServer] error deserializing json {} / underlying error {}", ErrReadMessage.Message(),
                 parsed.error().Message());
    return;
  }
  std::shared_ptr<SketchMessage> message = std::move(*parsed);
  // The answer to a health ping needs no processing, so it never reaches the callback.
  if (message->Type() == "finished:" + std::string(kPingType)) return;
  // Copied so that the callback runs without mu_. A reply made inside it locks mu_ through Find,
  // and a std::mutex cannot be locked twice by one thread.
  MessageReceivedCallback callback;
  {
    std::lock_guard lock(mu_);
    callback = callback_;
  }
  if (!callback) return;
  // Shared with the reply block: progress replies leave it running, and a finished one stops it.
  auto timer = std::make_shared<logging::Timer>(
      logging::Timer::StartTimer("process message " + message->Type() + " / " + message->Identifier()));
  // Weak, so that a reply block kept for later does not keep the server alive; once the server has
  // gone, calling it does nothing.
  std::weak_ptr<Impl> weak = weak_from_this();
  const int key = client->key;
  ReplyBlock reply = [weak, key, timer](std::shared_ptr<SketchMessage> response) {
    auto self = weak.lock();
    if (!self || !response) return;
    Log()->info("[MessageServer] send response {}", response->Description());
    const bool finished = response->IsFinishedMessage();
    self->SendMessage(std::move(response), key);
    if (finished) timer->StopTimer();
  };
  // An exception costs only this message; the client stays connected and its later lines are still
  // handled.
  try {
    callback(message, std::move(reply));
  } catch (const std::exception& e) {
    Log()->error("[MessageServer] Exception processing message {}: {}, {}", message->Identifier(), e.what(),
                 base::Error::New(e.what()).Stack());
  } catch (...) {
    Log()->error("[MessageServer] Exception processing message {}: {}, {}", message->Identifier(), "unknown exception",
                 base::Error::New("unknown exception").Stack());
  }
}

void VarnelMessageServer::Impl::Shutdown(const std::shared_ptr<Client>& client) {
  Log()->info("[MessageServer] client shutdown {}", client->key);
  std::lock_guard lock(mu_);
  auto it = clients_.find(client->key);
  // Invalidation may have emptied the table already, and then there is nothing left to end.
  if (it == clients_.end() || it->second != client) return;
  ::shutdown(client->key, SHUT_RDWR);
  // Drops only the table's hold; the descriptor is closed when the last task holding the record
  // lets go.
  clients_.erase(it);
  reading_.erase(client->key);
}

// Each ping schedules the next, so the chain ends at the first run that no longer finds this same
// client in the table.
void VarnelMessageServer::Impl::ScheduleHealthPing(const std::shared_ptr<Client>& client) {
  // Weak, so that a client that has gone is not kept for its next ping.
  client->queue->After(ping_interval_, [weak_self = weak_from_this(), weak_client = std::weak_ptr<Client>(client)] {
    auto self = weak_self.lock();
    auto client = weak_client.lock();
    if (!self || !client || self->Find(client->key) != client) return;
    auto ping = std::make_shared<SketchMessage>(std::string(kPingType), base::json::Map{{"clientId", client->key}});
    self->SendMessage(std::move(ping), client->key);
    self->ScheduleHealthPing(client);
  });
}

void VarnelMessageServer::Impl::SendMessage(std::shared_ptr<SketchMessage> message, int key) {
  auto client = Find(key);
  if (!client) return;  // gone: dropped without a word
  // Entered before the task is queued, so that a Wait in Invalidate cannot slip past a message
  // still to be written.
  messages_group_->Enter();
  client->queue->Async([self = shared_from_this(), client, message = std::move(message)] {
    self->SendMessageOnQueue(*message, client);
    self->messages_group_->Leave();
  });
}

void VarnelMessageServer::Impl::SendMessageOnQueue(SketchMessage& message, const std::shared_ptr<Client>& client) {
  // The client may have been removed while the message waited in the queue.
  if (Find(client->key) != client) {
    Log()->error("[MessageServer] not sending message because channel is nil");
    return;
  }
  auto json = message.SerializeToJSON();
  // SerializeToJSON has already logged the failure.
  if (!json) return;
  std::string data = std::move(*json);
  // The line feed marks the end of the message. JSON escapes line feeds within strings, so compact
  // output holds none of its own.
  data += '\n';
  for (size_t sent = 0; sent < data.size();) {
    // MSG_NOSIGNAL: a client that went away is an error here, not a signal.
    ssize_t n = ::send(client->key, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Log()->error("[MessageServer] write_error {}", errno);
      return;
    }
    // send may take only part: if 4 of 10 bytes go out, the next round sends the other 6 from
    // offset 4.
    sent += static_cast<size_t>(n);
  }
  if (!message.IsPing()) Log()->info("[MessageServer] wrote message {}", message.Type());
}

// Does not wait for queued messages: those that have not begun writing find their client gone and
// are dropped. A second call finds no clients, no poller, no listener and an empty path, so it
// only logs.
void VarnelMessageServer::Impl::InvalidateOnQueue() {
  Log()->info("[MessageServer] shutdown server, invalidating");
  std::map<int, std::shared_ptr<Client>> clients;
  {
    std::lock_guard lock(mu_);
    clients.swap(clients_);
    reading_.clear();
  }
  for (const auto& [key, client] : clients) ::shutdown(key, SHUT_RDWR);
  clients.clear();
  // Joined without mu_, which the poller takes every round; holding it here could deadlock. The
  // listener is closed only afterwards, so the poller never polls a closed descriptor.
  if (poller_.joinable()) {
    poller_.request_stop();
    Wake();
    poller_.join();
  }
  std::lock_guard lock(mu_);
  if (fd_ >= 0) {
    Log()->info("[MessageServer] close fd, {}", fd_);
    ::close(fd_);
    fd_ = -1;
  }
  if (!socket_path_.empty()) {
    Log()->info("[MessageServer] unlink socket path, {}", socket_path_.string());
    if (::unlink(socket_path_.c_str()) != 0) Log()->error("[MessageServer] error unlinking socket path, {}", errno);
    socket_path_.clear();
  }
}

VarnelMessageServer::VarnelMessageServer(hostapi::Dispatch& dispatch, fs::path socket_path,
                                         std::chrono::milliseconds ping_interval)
    : impl_(std::make_shared<Impl>(dispatch, std::move(socket_path), ping_interval)) {}

VarnelMessageServer::~VarnelMessageServer() { impl_->InvalidateOnQueue(); }

// With HOME=/home/u and the bundle id com.example.app this gives
// /home/u/.varnel/com.example.app/sketch.sock. Without HOME the path starts at the root. A folder
// error is only logged, and the path is returned all the same.
fs::path VarnelMessageServer::SocketPathForSketch(const sketch::SketchInstance& instance) {
  const char* home = std::getenv("HOME");
  const fs::path folder = fs::path(home ? home : "/") / ".varnel" / instance.BundleId();
  // Only this user may reach the socket's folder.
  if (auto err = base::MkdirAll(folder, 0700)) {
    Log()->error("[MessageServer] error creating url {}: {}", folder.string(), err.Message());
  } else if (::chmod(folder.c_str(), 0700) != 0) {
    Log()->error("[MessageServer] error creating url {}: {}", folder.string(), std::strerror(errno));
  }
  return folder / "sketch.sock";
}

std::unique_ptr<VarnelMessageServer> VarnelMessageServer::ServerForSketchInstance(
    hostapi::Dispatch& dispatch, const sketch::SketchInstance& instance) {
  return std::make_unique<VarnelMessageServer>(dispatch, SocketPathForSketch(instance));
}

void VarnelMessageServer::Start(MessageReceivedCallback callback) { impl_->Start(std::move(callback)); }
void VarnelMessageServer::SendMessage(std::shared_ptr<SketchMessage> message, int client_key) {
  impl_->SendMessage(std::move(message), client_key);
}
void VarnelMessageServer::Invalidate() { impl_->Invalidate(); }
void VarnelMessageServer::InvalidateOnQueue() { impl_->InvalidateOnQueue(); }
fs::path VarnelMessageServer::SocketPath() const { return impl_->SocketPath(); }
int VarnelMessageServer::FileDescriptor() const { return impl_->FileDescriptor(); }

}  // namespace sketchplugin::sdk

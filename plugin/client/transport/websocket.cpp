#include "plugin/client/transport/websocket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "plugin/message/message.h"

namespace plugin::client::transport {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

struct Address {
  std::string host;
  std::string port;
  std::string target;
};

base::Result<Address> ParseURL(std::string_view url) {
  constexpr std::string_view kScheme = "ws://";
  if (!url.starts_with(kScheme)) return std::unexpected(base::Errorf("unsupported websocket url {}", url));
  url.remove_prefix(kScheme.size());
  Address a;
  size_t slash = url.find('/');
  a.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  std::string_view hostport = url.substr(0, slash);
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    a.host = hostport;
    a.port = "80";
  } else {
    a.host = hostport.substr(0, colon);
    a.port = hostport.substr(colon + 1);
  }
  if (a.host.size() > 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  return a;
}

// A peer that went away, by error code rather than by text.
bool IsPeerGone(const beast::error_code& ec) {
  return ec == websocket::error::closed || ec == net::error::eof || ec == net::error::connection_reset ||
         ec == net::error::broken_pipe || ec == beast::http::error::end_of_stream;
}

// The outcome of one operation, set by its handler on the stream's context
// and read by the task that waits for it. Every operation is waited for to
// its end, so the outcome lives with the waiting task.
template <class T>
struct Outcome {
  bool Ready() const { return ready.load(std::memory_order_acquire); }
  void Set(T v) {
    value = std::move(v);
    ready.store(true, std::memory_order_release);
  }

  std::atomic<bool> ready{false};
  T value{};
};

}  // namespace

// One connection and its I/O. The stream's context is run by one task at a
// time: a task that starts an operation when no other task runs the context
// starts it itself and runs the context until the operation ends; otherwise
// it posts the start to the context and waits for the task that runs it,
// taking over when that one is done. That keeps the stream's single-thread
// rule, and a read or a write is done by the task that asked for it, with no
// hand-over to a thread of its own.
struct WebSocket::Session {
  ~Session() {
    work.reset();
    ioc.stop();
  }

  // Starts an operation with `start`, whose handler sets `outcome`, and waits
  // until `outcome` is ready (true) or `deadline` passes first (false).
  template <class T, class Start>
  bool Run(Outcome<T>& outcome, Start start, std::optional<base::Clock::time_point> deadline = std::nullopt) {
    {
      std::unique_lock lock(mu);
      if (!running) {
        running = true;
        lock.unlock();
        start();
        return Drive(outcome, deadline);
      }
    }
    net::post(ioc, std::move(start));
    return Await(outcome, deadline);
  }

  // Runs `fn` on the stream's context and waits for it.
  template <class Fn>
  void RunAndWait(Fn fn) {
    Outcome<bool> done;
    Run(done, [&] {
      fn();
      done.Set(true);
    });
  }

  // Until `outcome` is ready (true), or `deadline` passes first (false),
  // running the context whenever no other task does.
  template <class T>
  bool Await(Outcome<T>& outcome, std::optional<base::Clock::time_point> deadline = std::nullopt) {
    {
      std::unique_lock lock(mu);
      for (;;) {
        if (outcome.Ready()) return true;
        if (deadline && base::Clock::now() >= *deadline) return false;
        if (!running) break;
        if (deadline) {
          cv.wait_until(lock, *deadline);
        } else {
          cv.wait(lock);
        }
      }
      running = true;
    }
    return Drive(outcome, deadline);
  }

  // Runs the context, which this task holds, until `outcome` is ready or
  // `deadline` passes; then hands the context on.
  template <class T>
  bool Drive(Outcome<T>& outcome, std::optional<base::Clock::time_point> deadline) {
    bool done = true;
    while (!outcome.Ready()) {
      if (deadline) {
        if (ioc.run_one_until(*deadline) == 0 && base::Clock::now() >= *deadline) {
          done = outcome.Ready();
          break;
        }
      } else {
        ioc.run_one();
      }
      wakeWaiters();  // a handler may have given another task its outcome
    }
    {
      std::lock_guard lock(mu);
      running = false;
    }
    cv.notify_all();
    return done;
  }

  void wakeWaiters() {
    // Taken so that a waiter between its check and its wait cannot miss it.
    { std::lock_guard lock(mu); }
    cv.notify_all();
  }

  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work{ioc.get_executor()};
  tcp::resolver resolver{ioc};
  // With the context's own executor type rather than a type-erased one: each
  // operation copies its executor several times.
  websocket::stream<beast::basic_stream<tcp, net::io_context::executor_type>> stream{ioc};
  beast::flat_buffer read_buffer;
  std::mutex mu;  // guards running
  std::condition_variable cv;
  bool running = false;  // a task runs the context
};

WebSocket::WebSocket(std::string url) : url_(std::move(url)) {}
WebSocket::WebSocket(int socket_fd, std::string request)
    : url_("accepted connection"), accepted_fd_(socket_fd), accepted_(true), request_(std::move(request)) {}
WebSocket::~WebSocket() {
  if (accepted_fd_ >= 0) ::close(accepted_fd_);
}

std::unique_ptr<Transport> NewWebSocket(std::string url) { return std::make_unique<WebSocket>(std::move(url)); }

std::shared_ptr<WebSocket::Session> WebSocket::Current(bool* closed) {
  std::lock_guard lock(state_mutex_);
  if (closed != nullptr) *closed = is_closed_;
  return conn_;
}

base::Error WebSocket::Accept(const base::Context& ctx) {
  int fd;
  {
    std::lock_guard lock(state_mutex_);
    if (is_closed_ || accepted_fd_ < 0) return ErrClosedConnection;
    fd = std::exchange(accepted_fd_, -1);
  }
  sockaddr_storage local{};
  socklen_t size = sizeof(local);
  const bool v6 = getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.ss_family == AF_INET6;
  auto session = std::make_shared<Session>();
  Session* s = session.get();
  beast::error_code assigned;
  s->RunAndWait([&] { beast::get_lowest_layer(s->stream).socket().assign(v6 ? tcp::v6() : tcp::v4(), fd, assigned); });
  if (assigned) {
    ::close(fd);
    return base::Errorf("accept: {}", assigned.message());
  }
  base::Clock::duration timeout = kHandshakeTimeout;
  if (auto deadline = ctx.Deadline()) timeout = std::min(timeout, *deadline - base::Clock::now());
  Outcome<beast::error_code> outcome;
  net::post(s->ioc, [s, out = &outcome, timeout, request = &request_] {
    beast::get_lowest_layer(s->stream).expires_after(timeout);
    s->stream.async_accept(net::buffer(*request), [s, out](beast::error_code ec) {
      beast::get_lowest_layer(s->stream).expires_never();
      out->Set(ec);
    });
  });
  {
    auto stop = ctx.OnDone([s] { net::post(s->ioc, [s] { beast::get_lowest_layer(s->stream).cancel(); }); });
    s->Await(outcome);
  }
  const beast::error_code ec = outcome.value;
  if (base::Error e = ctx.Err(); e && ec) return e;
  if (ec) return base::Errorf("accept: {}", ec.message());
  std::lock_guard lock(state_mutex_);
  if (is_closed_) return ErrClosedConnection;
  conn_ = std::move(session);
  return {};
}

base::Error WebSocket::Connect(const base::Context& ctx) {
  RETURN_IF_ERROR(ctx.Err());
  if (accepted_) return Accept(ctx);
  ASSIGN_OR_RETURN(Address address, ParseURL(url_));
  base::Clock::duration timeout = kHandshakeTimeout;
  if (auto deadline = ctx.Deadline()) timeout = std::min(timeout, *deadline - base::Clock::now());

  auto session = std::make_shared<Session>();
  Session* s = session.get();
  Outcome<beast::error_code> outcome;
  const std::string host_header = address.host + ":" + address.port;
  net::post(s->ioc, [s, out = &outcome, address, host_header, timeout] {
    // The host is resolved and dialled as it stands: the peer is on this
    // machine, so no proxy of the environment may come in between.
    s->resolver.async_resolve(address.host, address.port, [=](beast::error_code ec, tcp::resolver::results_type hits) {
      if (ec) return out->Set(ec);
      beast::get_lowest_layer(s->stream).expires_after(timeout);
      beast::get_lowest_layer(s->stream).async_connect(hits, [=](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return out->Set(ec);
        s->stream.async_handshake(host_header, address.target, [=](beast::error_code ec) {
          beast::get_lowest_layer(s->stream).expires_never();
          out->Set(ec);
        });
      });
    });
  });
  {
    auto stop = ctx.OnDone([weak = std::weak_ptr<Session>(session)] {
      auto alive = weak.lock();
      if (!alive) return;
      Session* s = alive.get();
      net::post(s->ioc, [s] {
        s->resolver.cancel();
        beast::get_lowest_layer(s->stream).cancel();
      });
    });
    s->Await(outcome);
  }
  const beast::error_code ec = outcome.value;
  if (base::Error e = ctx.Err(); e && ec) return e;
  if (ec == net::error::connection_refused) return ErrServerNotStarted;
  if (ec) return base::Errorf("dial {}: {}", url_, ec.message());

  std::lock_guard lock(state_mutex_);
  if (is_closed_) return ErrClosedConnection;
  if (conn_) {
    Session* old = conn_.get();
    old->RunAndWait([old] { beast::get_lowest_layer(old->stream).cancel(); });
  }
  conn_ = std::move(session);
  return {};
}

base::Error WebSocket::SendMessage(const base::Context& ctx, const message::Outgoing& msg) {
  auto json = msg.MarshalJSON();
  if (!json) return base::Wrap(json.error(), "could not encode the message to JSON");
  std::string& payload = *json;
  payload += '\n';
  const base::Clock::time_point deadline = ctx.Deadline().value_or(base::Clock::now() + defaultTimeout);

  std::lock_guard write_lock(write_mutex_);
  bool closed = false;
  std::shared_ptr<Session> session = Current(&closed);
  if (!session) return closed ? ErrClosedConnection : base::Errorf("write {}: not connected", url_);
  Session* s = session.get();
  Outcome<beast::error_code> outcome;
  auto start = [s, &payload, out = &outcome] {
    s->stream.text(true);
    s->stream.async_write(net::buffer(payload), [out](beast::error_code ec, size_t) { out->Set(ec); });
  };
  if (!s->Run(outcome, start, deadline)) {
    // The write is given up; like any write past its deadline, it leaves the
    // connection unusable.
    s->RunAndWait([s] { beast::get_lowest_layer(s->stream).cancel(); });
    s->Await(outcome);
    return base::Errorf("write {}: i/o timeout", url_);
  }
  const beast::error_code ec = outcome.value;
  if (!ec) return {};
  if (IsPeerGone(ec)) return ErrClosedConnection;
  return base::Errorf("write {}: {}", url_, ec.message());
}

ReadResult WebSocket::Read() {
  std::lock_guard read_lock(read_mutex_);
  for (;;) {
    bool closed = false;
    std::shared_ptr<Session> session = Current(&closed);
    if (!session) return {"", closed ? ErrClosedConnection : base::Errorf("read {}: not connected", url_)};
    Session* s = session.get();
    Outcome<beast::error_code> outcome;
    std::string data;
    s->Run(outcome, [s, out = &outcome, &data] {
      s->stream.async_read(s->read_buffer, [s, out, &data](beast::error_code ec, size_t) {
        data = beast::buffers_to_string(s->read_buffer.data());
        s->read_buffer.consume(s->read_buffer.size());
        out->Set(ec);
      });
    });
    const beast::error_code ec = outcome.value;
    if (!ec) return {std::move(data), {}};
    if (ec == websocket::error::closed) {
      // The peer's close frame (already answered by the stream): no close
      // frame of ours follows.
      std::lock_guard write_lock(write_mutex_);
      std::lock_guard lock(state_mutex_);
      if (!is_closed_) {
        is_closed_ = true;
        s->RunAndWait([s] {
          beast::error_code ignored;
          beast::get_lowest_layer(s->stream).socket().close(ignored);
        });
      }
      return {std::move(data), ErrClosedConnection};
    }
    std::shared_ptr<Session> now = Current(&closed);
    if (closed) return {std::move(data), ErrClosedConnection};
    if (now && now != session) continue;  // replaced by a reconnect
    if (IsPeerGone(ec)) return {std::move(data), ErrClosedConnection};
    return {std::move(data), base::Errorf("read {}: {}", url_, ec.message())};
  }
}

base::Error WebSocket::Close() {
  std::lock_guard write_lock(write_mutex_);
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(state_mutex_);
    if (accepted_fd_ >= 0) {  // never upgraded: nothing to say to the peer
      ::close(std::exchange(accepted_fd_, -1));
      is_closed_ = true;
    }
    if (is_closed_ || !conn_) return {};
    is_closed_ = true;
    session = conn_;
  }
  Session* s = session.get();
  Outcome<beast::error_code> outcome;
  s->Run(outcome, [s, out = &outcome] {
    beast::get_lowest_layer(s->stream).expires_after(std::chrono::seconds(10));
    // A failure to send the close frame is of no interest: the connection
    // goes either way.
    s->stream.async_close(websocket::close_code::normal, [s, out](beast::error_code) {
      beast::error_code ec;
      beast::get_lowest_layer(s->stream).socket().close(ec);
      out->Set(ec);
    });
  });
  const beast::error_code ec = outcome.value;
  if (ec && ec != net::error::bad_descriptor) return base::Errorf("close {}: {}", url_, ec.message());
  return {};
}

base::Result<std::map<std::string, std::string>> WebSocket::DebugInfo() {
  return std::map<std::string, std::string>{};
}

}  // namespace plugin::client::transport

/*
 * Sorts the connections of one listening TCP socket into gRPC and HTTP/1 by peeking at their first
 * bytes. Serve runs a single epoll loop: Accept takes new descriptors and asks PeerUID who owns
 * the other end, and Examine hands the peeked bytes to Classify on each event. An undecided
 * descriptor sits in pending_, then goes either to a handler, which owns it from then on, or to
 * Drop, which closes it. Close may come from another thread, as it touches just the atomic flag
 * and the eventfd.
 */
#include "varneld/server/mux/mux.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "base/file.h"

namespace varneld::server::mux {
namespace {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// No name here begins another one or the preface, so the order of the tests in Classify does not
// matter. "PATCH" is absent and ends as kNone.
constexpr std::array<std::string_view, 8> kMethods = {"OPTIONS", "GET",   "HEAD",  "POST",
                                                      "PUT",     "DELETE", "TRACE", "CONNECT"};

// What is peeked at most before a connection must have matched.
constexpr size_t kMaxPeek = 64 * 1024;

constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFramePriority = 0x2;
constexpr uint8_t kFrameSettings = 0x4;
constexpr uint8_t kFramePing = 0x6;
constexpr uint8_t kFrameWindowUpdate = 0x8;
constexpr uint8_t kFrameContinuation = 0x9;
constexpr uint8_t kFlagAck = 0x1;
constexpr uint8_t kFlagEndHeaders = 0x4;
constexpr uint8_t kFlagPadded = 0x8;
constexpr uint8_t kFlagPriority = 0x20;

// An empty SETTINGS frame: length 0, type 4, no flags, stream 0.
constexpr std::array<uint8_t, 9> kEmptySettings = {0, 0, 0, kFrameSettings, 0, 0, 0, 0, 0};

bool IsPrefixOf(std::string_view bytes, std::string_view whole) {
  return bytes.size() < whole.size() && whole.substr(0, bytes.size()) == bytes;
}

struct FrameHeader {
  uint32_t length;
  uint8_t type;
  uint8_t flags;
  uint32_t stream;
};

// Needs nine readable bytes at p; numbers are big-endian. The bytes 0 0 6 4 0 0 0 0 0 give length
// 6, type 4, flags 0, stream 0. The mask clears the reserved top bit of the stream number.
FrameHeader ReadFrameHeader(const uint8_t* p) {
  return {.length = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2],
          .type = p[3],
          .flags = p[4],
          .stream = ((uint32_t{p[5]} << 24) | (uint32_t{p[6]} << 16) | (uint32_t{p[7]} << 8) | p[8]) & 0x7fffffffu};
}

// The value of "content-type" in a complete header block; nullopt when the
// block cannot be decoded.
std::optional<std::string> ContentType(std::span<const uint8_t> block) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return std::nullopt;
  // An empty string stands for a block that decodes but has no content-type, as distinct from
  // nullopt.
  std::optional<std::string> found = std::string();
  bool seen = false;
  const uint8_t* in = block.data();
  size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    // The final 1 says that no input follows, so a block that stops inside a field is an error and
    // not a wait. A call yields at most one field, hence the loop.
    auto used = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (used < 0) {
      found = std::nullopt;
      break;
    }
    in += used;
    left -= static_cast<size_t>(used);
    // The first content-type wins. Decoding goes on after it, so an error later in the block still
    // turns the result into nullopt.
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) && !seen &&
        std::string_view(reinterpret_cast<const char*>(nv.name), nv.namelen) == "content-type") {
      found = std::string(reinterpret_cast<const char*>(nv.value), nv.valuelen);
      seen = true;
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      nghttp2_hd_inflate_end_headers(inflater);
      break;
    }
    if (used == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_del(inflater);
  return found;
}

// The frames after the preface, up to and including the first request's
// header block.
Match ClassifyHTTP2(std::span<const uint8_t> frames, bool* send_settings) {
  bool client_settings = false;
  size_t at = 0;
  auto need_more = [&] {
    *send_settings = client_settings;
    return Match::kNeedMore;
  };
  while (true) {
    if (frames.size() - at < 9) return need_more();
    FrameHeader header = ReadFrameHeader(frames.data() + at);
    // A frame's length can reach 16 MiB, far over kMaxPeek. Such a frame stays at kNeedMore until
    // the full peek buffer makes Examine drop the connection.
    if (frames.size() - at - 9 < header.length) return need_more();
    std::span<const uint8_t> payload = frames.subspan(at + 9, header.length);
    at += 9 + header.length;
    switch (header.type) {
      case kFrameSettings:
        // The client may acknowledge the SETTINGS that Examine sent before its request arrives;
        // that ACK does not count as the client's own SETTINGS.
        if (!(header.flags & kFlagAck)) client_settings = true;
        continue;
      case kFramePriority:
      case kFramePing:
      case kFrameWindowUpdate:
        continue;
      case kFrameHeaders:
        break;
      default:
        return Match::kNone;
    }
    if (header.stream == 0) return Match::kNone;
    // The header block: padding and priority fields stripped, continued by
    // CONTINUATION frames of the same stream.
    size_t skip = 0;
    size_t pad = 0;
    // A padded payload is a length byte, the optional five priority bytes, the block, then the
    // padding. With length byte 3 and no priority, skip is 1 and pad is 3, so the block is the
    // payload less four bytes.
    if (header.flags & kFlagPadded) {
      if (payload.empty()) return Match::kNone;
      pad = payload[0];
      skip = 1;
    }
    if (header.flags & kFlagPriority) skip += 5;
    if (skip + pad > payload.size()) return Match::kNone;
    // Copied so that CONTINUATION pieces can be appended: frame headers lie between them in the
    // input, and a header field may be split across two frames.
    std::vector<uint8_t> block(payload.begin() + static_cast<ptrdiff_t>(skip),
                               payload.end() - static_cast<ptrdiff_t>(pad));
    bool ended = header.flags & kFlagEndHeaders;
    while (!ended) {
      // Here send_settings stays false: the client has begun its request and so is not waiting for
      // the server's SETTINGS.
      if (frames.size() - at < 9) return Match::kNeedMore;
      FrameHeader next = ReadFrameHeader(frames.data() + at);
      if (next.type != kFrameContinuation || next.stream != header.stream) return Match::kNone;
      if (frames.size() - at - 9 < next.length) return Match::kNeedMore;
      auto more = frames.subspan(at + 9, next.length);
      block.insert(block.end(), more.begin(), more.end());
      at += 9 + next.length;
      ended = next.flags & kFlagEndHeaders;
    }
    auto type = ContentType(block);
    return type && *type == "application/grpc" ? Match::kGRPC : Match::kNone;
  }
}

}  // namespace

// Keeps nothing between calls, so the caller passes the connection's bytes from the very first one
// each time. "P" fits the preface, POST and PUT and gives kNeedMore; "PA" fits nothing and gives
// kNone.
Match Classify(std::span<const uint8_t> bytes, bool* send_settings) {
  *send_settings = false;
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.empty()) return Match::kNeedMore;
  bool could_be = IsPrefixOf(text, kPreface);
  for (auto method : kMethods) {
    if (text.starts_with(method)) return Match::kHTTP1;
    could_be = could_be || IsPrefixOf(text, method);
  }
  if (could_be) return Match::kNeedMore;
  if (!text.starts_with(kPreface)) return Match::kNone;
  return ClassifyHTTP2(bytes.subspan(kPreface.size()), send_settings);
}

base::Result<uid_t> PeerUID(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_len = sizeof local;
  socklen_t peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return std::unexpected(base::ErrnoError("socket addresses", errno));
  }
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  inet_diag_req_v2& req = message.request;
  req.sdiag_family = local.ss_family;
  req.sdiag_protocol = IPPROTO_TCP;
  req.idiag_states = ~0u;
  // The cookie of the peer's socket is unknown, and these values tell the kernel not to compare
  // it.
  req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  // The peer's socket: its own (source) end is our peer address.
  if (local.ss_family == AF_INET) {
    auto& l = reinterpret_cast<sockaddr_in&>(local);
    auto& p = reinterpret_cast<sockaddr_in&>(peer);
    // Source and destination are swapped against fd's own view: if fd is port 8000 and its peer
    // port 50000, the peer's socket has source 50000 and destination 8000. Unswapped, the lookup
    // would find fd itself and report this process's user whoever had connected. Ports stay in
    // network byte order.
    req.id.idiag_sport = p.sin_port;
    req.id.idiag_dport = l.sin_port;
    std::memcpy(req.id.idiag_src, &p.sin_addr, sizeof p.sin_addr);
    std::memcpy(req.id.idiag_dst, &l.sin_addr, sizeof l.sin_addr);
  } else if (local.ss_family == AF_INET6) {
    auto& l = reinterpret_cast<sockaddr_in6&>(local);
    auto& p = reinterpret_cast<sockaddr_in6&>(peer);
    req.id.idiag_sport = p.sin6_port;
    req.id.idiag_dport = l.sin6_port;
    std::memcpy(req.id.idiag_src, &p.sin6_addr, sizeof p.sin6_addr);
    std::memcpy(req.id.idiag_dst, &l.sin6_addr, sizeof l.sin6_addr);
  } else {
    return std::unexpected(base::ErrnoError("socket family", EAFNOSUPPORT));
  }

  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::unexpected(base::ErrnoError("sock_diag socket", errno));
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    ::close(nl);
    return std::unexpected(base::ErrnoError("sock_diag request", err));
  }
  alignas(nlmsghdr) std::array<char, 8192> reply;
  ssize_t n = ::recv(nl, reply.data(), reply.size(), 0);
  int err = errno;
  ::close(nl);
  if (n < 0) return std::unexpected(base::ErrnoError("sock_diag reply", err));
  auto* h = reinterpret_cast<nlmsghdr*>(reply.data());
  for (int left = static_cast<int>(n); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type == NLMSG_ERROR) {
      auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
      return std::unexpected(base::ErrnoError("sock_diag lookup", e->error < 0 ? -e->error : ENOENT));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) return static_cast<inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  }
  return std::unexpected(base::ErrnoError("sock_diag lookup", ENOENT));
}

Mux::Mux(int listener, Handler grpc, Handler http1)
    : listener_(listener), grpc_(std::move(grpc)), http1_(std::move(http1)) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Mux::~Mux() {
  Close();
  // After a Serve that ran its loop, listener_ is -1 and pending_ is empty, so nothing is closed
  // twice. Serve must have returned before this runs, as it uses the same descriptors.
  for (auto& [fd, pending] : pending_) ::close(fd);
  pending_.clear();
  if (listener_ >= 0) ::close(listener_);
  if (epoll_ >= 0) ::close(epoll_);
  if (wake_ >= 0) ::close(wake_);
}

void Mux::Close() {
  // The flag is set before the write, so the loop sees it once the eventfd wakes it. A second call
  // does nothing.
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  (void)!::write(wake_, &one, sizeof one);
}

base::Error Mux::Serve() {
  if (epoll_ < 0 || wake_ < 0) return base::ErrnoError("epoll", errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) return base::ErrnoError("epoll_ctl", errno);
  ev.data.fd = listener_;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) != 0) return base::ErrnoError("epoll_ctl", errno);

  std::array<epoll_event, 64> events;
  base::Error failure;
  while (!closed_ && !failure) {
    int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = base::ErrnoError("epoll_wait", errno);
      break;
    }
    for (int i = 0; i < n && !closed_; ++i) {
      int fd = events[i].data.fd;
      // The eventfd is never read: Close alone writes it, and by then closed_ is set, which ends
      // the outer loop too.
      if (fd == wake_) break;
      if (fd == listener_) {
        Accept();
        if (accept_error_) failure = std::exchange(accept_error_, {});
        continue;
      }
      Examine(fd, events[i].events);
    }
  }
  // Nothing more is accepted; connections still unclassified are closed.
  ::close(listener_);
  listener_ = -1;
  for (auto& [fd, pending] : pending_) ::close(fd);
  pending_.clear();
  return failure;
}

void Mux::Accept() {
  for (;;) {
    // Repeated until EAGAIN, so the listener must be non-blocking; otherwise this call would stall
    // the whole loop once the queue is empty.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      switch (errno) {
        case EAGAIN:
          return;
        case EINTR:
        case ECONNABORTED:
        case EPROTO:
        case EPERM:
          continue;
        // The listener is registered level-triggered, so its event returns at once while clients
        // wait; the sleep keeps the loop from spinning.
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          // Out of resources for now: the waiting clients stay queued.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          return;
        default:
          accept_error_ = base::ErrnoError("accept", errno);
          return;
      }
    }
    // Only this user's own programs may talk to the service.
    auto uid = PeerUID(fd);
    // A failed lookup is treated like another user.
    if (!uid || *uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    {
          pending_.emplace(fd, Pending{});
    }
    epoll_event ev{};
    // Edge-triggered, because peeked bytes stay in the socket: level-triggered, an undecided
    // connection would report readable without end. Bytes that came before the registration still
    // raise a first event.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    ev.data.fd = fd;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) Drop(fd);
  }
}

void Mux::Examine(int fd, uint32_t events) {
  peek_.resize(kMaxPeek);
  ssize_t n = ::recv(fd, peek_.data(), peek_.size(), MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (n <= 0) return Drop(fd);
  bool send_settings = false;
  Match match = Classify(std::span(peek_.data(), static_cast<size_t>(n)), &send_settings);
  if (match == Match::kNeedMore) {
    // A client that stopped sending, or whose first bytes fill the peek
    // buffer without a match, never will match.
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) || static_cast<size_t>(n) == kMaxPeek) return Drop(fd);
      auto it = pending_.find(fd);
    // Each event classifies from the first byte again, so send_settings comes back true, for
    // example when a WINDOW_UPDATE follows the SETTINGS; the flag keeps the reply to one.
    if (send_settings && it != pending_.end() && !it->second.settings_sent) {
      it->second.settings_sent = true;
      (void)::send(fd, kEmptySettings.data(), kEmptySettings.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    return;
  }
  if (match == Match::kNone) return Drop(fd);
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  {
      // Must come before the handler takes the descriptor: an entry left here would be closed at
      // the end of Serve although the handler owns it.
      pending_.erase(fd);
  }
  (match == Match::kGRPC ? grpc_ : http1_)(fd);
}

void Mux::Drop(int fd) {
  ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
  pending_.erase(fd);
  ::close(fd);
}

}  // namespace varneld::server::mux

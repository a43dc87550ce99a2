/*
 * Opens TCP connections, either straight to the host or through a SOCKS5 proxy named in the
 * environment. FromEnvironment reads the proxy, lets Bypassed check the host against the exclusion
 * list, and then calls TCP for the host, or calls TCP for the proxy and runs SocksConnect over
 * that connection. TCP resolves the name and hands the addresses to ConnectOne until one connects.
 * Sockets connect in non-blocking mode so that FinishConnect can limit the wait, and are switched
 * back to blocking before they are returned.
 */
#include "gitengine/plumbing/transport/internal/dial/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "gitengine/plumbing/transport/endpoint.h"

namespace gitengine::plumbing::transport::internal::dial {
namespace {

using Clock = std::chrono::steady_clock;

std::string JoinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The upper-case variable wins; one that is set but empty counts as unset and gives way to the
// lower-case one.
std::string Env(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v == nullptr || *v == '\0') v = std::getenv(lower);
  return v ? std::string(v) : std::string();
}

// Waits until a non-blocking connect finishes; -1 without a deadline.
base::Error FinishConnect(int fd, std::optional<Clock::time_point> deadline) {
  // Each turn works out the remaining time afresh, so an interrupted poll doesn't restart the full
  // wait.
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      // The cast drops fractions, so less than one whole millisecond left already counts as
      // expired: 0.4 ms becomes 0.
      if (left <= 0) return base::Error::New("i/o timeout");
      wait_ms = static_cast<int>(left);
    }
    pollfd p{fd, POLLOUT, 0};
    int n = ::poll(&p, 1, wait_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::ErrnoError("poll", errno);
    if (n == 0) continue;  // the deadline check above ends the wait
    // POLLOUT also reports a connect that failed, so writability alone proves nothing; SO_ERROR
    // holds the outcome, with 0 for a connected socket.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return base::ErrnoError("getsockopt", errno);
    if (err != 0) return base::ErrnoError("connect", err);
    return {};
  }
}

base::Result<base::File> ConnectOne(const addrinfo& ai, std::optional<Clock::time_point> deadline) {
  int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return std::unexpected(base::ErrnoError("socket", errno));
  base::File f(fd);
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) != 0) {
    // EINPROGRESS means the handshake is under way; another errno is final for this address, and
    // TCP moves on to the next.
    if (errno != EINPROGRESS) return std::unexpected(base::ErrnoError("connect", errno));
    RETURN_IF_ERROR(FinishConnect(fd, deadline));
  }
  // The streams block; callers that must wake on a cancel set a context.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return f;
}

// A SOCKS5 proxy from ALL_PROXY; none when the variable is empty.
struct Proxy {
  std::string host;
  int port = 1080;
  std::string user, password;
};

// An empty optional means a direct connection, while a URL that doesn't parse or has another
// scheme is an error rather than a quiet fall back to dialling directly.
base::Result<std::optional<Proxy>> ProxyFromEnvironment() {
  std::string url = Env("ALL_PROXY", "all_proxy");
  if (url.empty()) return std::optional<Proxy>();
  ASSIGN_OR_RETURN(Endpoint ep, NewEndpoint(url));
  if (ep.Protocol != "socks5" && ep.Protocol != "socks5h") {
    return std::unexpected(base::Errorf("proxy: unknown scheme: {}", ep.Protocol));
  }
  Proxy p{ep.Host, ep.Port > 0 ? ep.Port : 1080, ep.User, ep.Password};
  return std::optional<Proxy>(std::move(p));
}

base::Error SocksError(const Proxy& p, std::string_view host, int port, std::string_view why) {
  return base::Errorf("socks connect tcp {}->{}: {}", JoinHostPort(p.host, p.port), JoinHostPort(host, port), why);
}

// Texts are indexed by the reply code, so their order matters: code 5 gives "connection refused",
// and 9 or above gives "unknown code".
std::string_view ReplyText(uint8_t code) {
  static constexpr std::array<std::string_view, 9> kTexts = {
      "succeeded",
      "general SOCKS server failure",
      "connection not allowed by ruleset",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  return code < kTexts.size() ? kTexts[code] : std::string_view("unknown code");
}

// The CONNECT exchange of RFC 1928, with the user name and password of
// RFC 1929 when the proxy URL carries them. Host names go to the proxy
// unresolved.
base::Error SocksConnect(base::File& conn, const Proxy& p, std::string_view host, int port) {
  auto fail = [&](std::string_view why) { return SocksError(p, host, port, why); };
  auto io = [&](base::Error err) { return err ? fail(err.Message()) : base::Error(); };
  const bool with_password = !p.user.empty() || !p.password.empty();
  // Explicit lengths are needed because the messages contain zero bytes, at which a plain C string
  // would end. The second byte counts the methods offered: 0 for no authentication, plus 2 for a
  // password when there is one.
  std::string hello = with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
  RETURN_IF_ERROR(io(base::WriteString(conn, hello)));
  std::array<std::byte, 2> choice;
  RETURN_IF_ERROR(io(base::ReadFull(conn, choice)));
  if (choice[0] != std::byte{5}) return fail("unexpected protocol version");
  if (choice[1] == std::byte{2} && with_password) {
    // Each length is sent as a single byte, so 256 would wrap to 0 and corrupt the message.
    if (p.user.size() > 255 || p.password.size() > 255) return fail("user name or password too long");
    std::string auth = "\x01";
    auth += static_cast<char>(p.user.size());
    auth += p.user;
    auth += static_cast<char>(p.password.size());
    auth += p.password;
    RETURN_IF_ERROR(io(base::WriteString(conn, auth)));
    std::array<std::byte, 2> status;
    RETURN_IF_ERROR(io(base::ReadFull(conn, status)));
    if (status[1] != std::byte{0}) return fail("username/password authentication failed");
  } else if (choice[1] != std::byte{0}) {
    return fail("no acceptable authentication methods");
  }

  std::string req("\x05\x01\x00", 3);
  in_addr v4;
  in6_addr v6;
  const std::string h(host);
  // Literal addresses go as raw bytes, which inet_pton already leaves in network order; anything
  // else is sent as a name with a one-byte length.
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    req += '\x01';
    req.append(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    req += '\x04';
    req.append(reinterpret_cast<const char*>(&v6), sizeof v6);
  } else {
    if (h.size() > 255) return fail("FQDN too long");
    req += '\x03';
    req += static_cast<char>(h.size());
    req += h;
  }
  // High byte first: port 8080 is 0x1f90 and goes out as 0x1f, 0x90.
  req += static_cast<char>((port >> 8) & 0xff);
  req += static_cast<char>(port & 0xff);
  RETURN_IF_ERROR(io(base::WriteString(conn, req)));

  std::array<std::byte, 4> head;
  RETURN_IF_ERROR(io(base::ReadFull(conn, head)));
  if (head[0] != std::byte{5}) return fail("unexpected protocol version");
  if (head[1] != std::byte{0}) return fail(ReplyText(static_cast<uint8_t>(head[1])));
  // The reply ends with an address whose size depends on its type, then a two-byte port. Both are
  // read and dropped, since bytes left behind would be taken for the start of the remote's own
  // data.
  size_t rest = 0;
  switch (static_cast<uint8_t>(head[3])) {
    case 1: rest = 4; break;
    case 4: rest = 16; break;
    case 3: {
      std::array<std::byte, 1> len;
      RETURN_IF_ERROR(io(base::ReadFull(conn, len)));
      rest = static_cast<size_t>(len[0]);
      break;
    }
    default: return fail("unknown address type");
  }
  std::array<std::byte, 256 + 2> bound;
  return io(base::ReadFull(conn, std::span(bound).first(rest + 2)));
}

bool DomainCovers(std::string_view zone, std::string_view host) {
  // ".example.com" and "*.example.com" cover example.com and its sub-domains.
  if (zone.starts_with("*")) zone.remove_prefix(1);
  // Keeping the dot in `zone` for the suffix test stops "notexample.com" from matching
  // ".example.com". Bypassed passes only entries that start with "." or "*.", so there is a first
  // character to remove.
  std::string_view bare = zone.substr(1);
  return host == bare || host.ends_with(zone);
}

bool CidrCovers(std::string_view cidr, std::string_view host) {
  const size_t slash = cidr.find('/');
  const std::string net(cidr.substr(0, slash));
  const int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  unsigned char a[16], b[16];
  int len = 0;
  const std::string h(host);
  if (::inet_pton(AF_INET, net.c_str(), a) == 1 && ::inet_pton(AF_INET, h.c_str(), b) == 1) {
    len = 4;
  } else if (::inet_pton(AF_INET6, net.c_str(), a) == 1 && ::inet_pton(AF_INET6, h.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int mask = 0x80 >> (i % 8);
    if ((a[i / 8] & mask) != (b[i / 8] & mask)) return false;
  }
  return true;
}

}  // namespace

base::Result<base::File> TCP(std::string_view host, int port, std::chrono::milliseconds timeout) {
  std::optional<Clock::time_point> deadline;
  // Fixed once, not per address: with 5 s allowed, a first address that uses up 3 s leaves at most
  // 2 s for the next.
  if (timeout.count() > 0) deadline = Clock::now() + timeout;
  const std::string address = JoinHostPort(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const std::string h(host), service = std::to_string(port);
  if (int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return std::unexpected(base::Errorf("dial tcp {}: lookup {}: {}", address, host, gai_strerror(rc)));
  }
  base::Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    auto conn = ConnectOne(*ai, deadline);
    if (conn) {
      ::freeaddrinfo(res);
      return conn;
    }
    last = conn.error();
  }
  ::freeaddrinfo(res);
  return std::unexpected(base::Wrapf(last, "dial tcp {}", address));
}

base::Result<base::File> FromEnvironment(std::string_view host, int port, std::chrono::milliseconds timeout) {
  ASSIGN_OR_RETURN(std::optional<Proxy> proxy, ProxyFromEnvironment());
  if (!proxy || Bypassed(Env("NO_PROXY", "no_proxy"), host)) return TCP(host, port, timeout);
  ASSIGN_OR_RETURN(base::File conn, TCP(proxy->host, proxy->port, timeout));
  RETURN_IF_ERROR(SocksConnect(conn, *proxy, host, port));
  return conn;
}

bool Bypassed(std::string_view no_proxy, std::string_view host) {
  while (!no_proxy.empty()) {
    const size_t comma = no_proxy.find(',');
    std::string_view entry = no_proxy.substr(0, comma);
    // Cutting the entry off before it is examined lets `continue` skip an empty one, as in "a,,b",
    // and still move forward.
    no_proxy = comma == std::string_view::npos ? std::string_view() : no_proxy.substr(comma + 1);
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry.empty()) continue;
    if (entry.find('/') != std::string_view::npos) {
      if (CidrCovers(entry, host)) return true;
    } else if (entry.starts_with(".") || entry.starts_with("*.")) {
      if (DomainCovers(entry, host)) return true;
    } else if (entry == host) {
      return true;
    }
  }
  return false;
}

}  // namespace gitengine::plumbing::transport::internal::dial

/*
 * Finds out whether an address is taken by opening a listener on it for a moment and reading the
 * error.
 */
#include "varneld/pkg/netutil/netutil.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace varneld::pkg::netutil {

bool AddrInUse(std::string_view address) {
  // The last colon splits, so "[::1]:8080" gives host "[::1]", stripped to "::1" below, and port
  // "8080".
  auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string host(address.substr(0, colon));
  std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  // A null host together with AI_PASSIVE means the wildcard address, as in ":8080".
  if (::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool in_use = false;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // As a server would listen: a port in TIME_WAIT is free to take.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    int err = 0;
    // errno is kept here because close may overwrite it.
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1) != 0) err = errno;
    ::close(fd);
    in_use = err == EADDRINUSE || err == EADDRNOTAVAIL;
    // The first address that yields a socket decides.
    break;
  }
  ::freeaddrinfo(found);
  return in_use;
}

}  // namespace varneld::pkg::netutil

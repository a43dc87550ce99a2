// A connected TCP pair on 127.0.0.1, for tests that need the accepted end of
// a real connection.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

namespace testutil {

// Both descriptors are -1 when a step fails; the listener is closed.
struct LoopbackPair {
  int caller = -1;
  int accepted = -1;
};

inline LoopbackPair ConnectLoopback() {
  LoopbackPair pair;
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    pair.caller = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (pair.caller >= 0 && ::connect(pair.caller, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pair.accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    if (pair.accepted < 0 && pair.caller >= 0) {
      ::close(pair.caller);
      pair.caller = -1;
    }
  }
  if (listener >= 0) ::close(listener);
  return pair;
}

// Whether a server that `serve` hands the accepted end of a connection sends
// on it without Nagle's delay.
inline bool ServedWithoutDelay(const std::function<void(int)>& serve) {
  const LoopbackPair pair = ConnectLoopback();
  if (pair.accepted < 0) return false;
  serve(pair.accepted);
  int nodelay = 0;
  socklen_t size = sizeof nodelay;
  const bool set = ::getsockopt(pair.accepted, IPPROTO_TCP, TCP_NODELAY, &nodelay, &size) == 0 && nodelay == 1;
  ::close(pair.caller);
  return set;
}

}  // namespace testutil

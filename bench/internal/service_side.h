// For benchmark programs that serve the service in a child process.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// A private home for the service's data folder, made from `pattern`
// (ending in "XXXXXX").
inline std::filesystem::path PrivateHome(std::string pattern) {
  const char* dir = mkdtemp(pattern.data());
  if (dir == nullptr) std::exit(1);
  setenv("HOME", dir, 1);
  return dir;
}

// The port a bound socket listens on.
inline int LocalPort(int fd) {
  sockaddr_in addr{};
  socklen_t size = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  return ntohs(addr.sin_port);
}

}  // namespace bench

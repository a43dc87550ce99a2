// The one-port connection multiplexer: every accepted connection is
// classified by peeking at its first bytes (nothing is consumed) and handed,
// descriptor and all, to the gRPC server or to the HTTP/1 server. One epoll
// task watches all connections still being classified, so an idle client
// costs no thread and is never timed out.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "base/error.h"

namespace varneld::server::mux {

// What the first bytes of a connection say about it.
enum class Match {
  kNeedMore,  // a prefix of something a matcher would take
  kGRPC,      // HTTP/2 preface, then a request whose content-type is exactly "application/grpc"
  kHTTP1,     // starts with an HTTP/1 method name
  kNone,      // neither: the connection is closed
};

// Classifies the bytes read so far. `send_settings` is set when the client
// has sent its preface and SETTINGS and waits for the server's SETTINGS
// before it sends its first request.
Match Classify(std::span<const uint8_t> bytes, bool* send_settings);

// The user owning the local peer socket of the TCP connection `fd`, found
// through sock_diag; an error when it cannot be found.
base::Result<uid_t> PeerUID(int fd);

// A connection's owner: takes the accepted descriptor, returns at once.
using Handler = std::function<void(int fd)>;

class Mux {
 public:
  // `listener` is a bound, listening TCP socket; the Mux owns it from now on.
  Mux(int listener, Handler grpc, Handler http1);
  ~Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Accepts and classifies until Close; fails when accepting fails otherwise.
  [[nodiscard]] base::Error Serve();
  // Closes the listener and every connection not handed on yet; Serve returns.
  void Close();

 private:
  struct Pending {
    bool settings_sent = false;
  };
  void Accept();
  void Examine(int fd, uint32_t events);
  void Drop(int fd);

  int listener_;
  int epoll_ = -1;
  int wake_ = -1;  // eventfd that ends Serve
  Handler grpc_;
  Handler http1_;
  std::atomic<bool> closed_{false};
  // Touched by the serving task only (and by the destructor after it).
  std::map<int, Pending> pending_;
  std::vector<uint8_t> peek_;
  base::Error accept_error_;
};

}  // namespace varneld::server::mux

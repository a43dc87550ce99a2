// Serves a Server on a loopback port of its own, as the service's listener
// will: every accepted connection is handed to the server.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <grpcpp/client_context.h>

#include <thread>
#include <utility>
#include <vector>

#include "varneld/server/grpcsrv/server.h"

namespace varneld::server::grpcsrv::internal {

class TestListener {
 public:
  explicit TestListener(Server& server) : server_(server) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    task_ = std::thread([this] {
      for (;;) {
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn < 0) return;
        server_.ServeConnection(conn);
      }
    });
  }
  ~TestListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    task_.join();
  }
  int port() const { return port_; }

 private:
  Server& server_;
  int fd_ = -1;
  int port_ = 0;
  std::thread task_;
};

// Every message of a streaming call and its status.
template <class Response, class Stub, class Request, class Method>
std::pair<std::vector<Response>, grpc::Status> ReadAll(Stub& stub, Method method, const Request& request) {
  grpc::ClientContext ctx;
  auto reader = (stub.*method)(&ctx, request);
  std::vector<Response> out;
  Response r;
  while (reader->Read(&r)) out.push_back(r);
  return {out, reader->Finish()};
}

}  // namespace varneld::server::grpcsrv::internal

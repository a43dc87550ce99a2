// A local stand-in of the desktop application's service for tests, made with
// python's grpc from the client's own protocol file. It keeps each request,
// Commit and NotifyFileSave apart, as a numbered JSON file (every field by
// its protocol name, plus "size" and "traced"); a silent one takes calls and
// never answers them.
#pragma once

#include <string>

#include "testutil/testutil.h"

namespace testutil {

class DesktopServer {
 public:
  explicit DesktopServer(bool silent = false);
  ~DesktopServer();
  DesktopServer(const DesktopServer&) = delete;
  DesktopServer& operator=(const DesktopServer&) = delete;

  // The port it listens on; empty when it did not start.
  const std::string& Port() const { return port_; }
  // The n-th Commit request (from 1), waited for up to 10 s; empty when it
  // did not come.
  std::string Commit(int n);
  // The n-th NotifyFileSave request, likewise.
  std::string Save(int n);
  // How many calls reached it so far, answered or not.
  int Calls() const;
  // The TCP connections to its port in the established state, as the kernel
  // lists them (the connecting side of each).
  int OpenConnections() const;

 private:
  std::string Await(const std::string& name);
  TempDir dir_;
  std::string pid_, port_;
};

}  // namespace testutil

// A local stand-in of the crash-report service for tests: every POST body is
// kept as a numbered file, its path and auth header in the first line. A
// silent one accepts requests and never answers them.
#pragma once

#include <string>
#include <utility>

#include "base/json/value.h"
#include "testutil/testutil.h"

namespace testutil {

class CaptureServer {
 public:
  explicit CaptureServer(bool silent = false);
  ~CaptureServer();
  CaptureServer(const CaptureServer&) = delete;
  CaptureServer& operator=(const CaptureServer&) = delete;

  // A DSN naming this server, key kCaptureKey, project 42.
  std::string Dsn() const;
  // The n-th event (from 1), waited for up to 5 s: its request line and its
  // JSON body (empty when it did not come).
  std::pair<std::string, base::json::Map> Event(int n);
  bool Has(int n) const;
  // How many events have come so far.
  int Count() const;

 private:
  std::string Await(const std::string& name);
  TempDir dir_;
  std::string pid_, port_;
};

inline constexpr const char* kCaptureKey = "0123456789abcdef0123456789abcdef";

}  // namespace testutil

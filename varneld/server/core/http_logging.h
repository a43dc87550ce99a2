// The logging wrapper of the service's HTTP endpoints, over the least of an
// HTTP exchange that the endpoints and the wrapper need.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace varneld::server::core {

struct HTTPRequest {
  std::string Method;
  std::string Path;
  std::string RawQuery;  // without the "?"
  // Who asks: the "Origin" header (none when the caller sent none), the
  // "Host" header and the port the connection reached on this machine.
  std::optional<std::string> Origin = {};
  std::string Host = {};
  int LocalPort = 0;
};

// Where a handler writes its answer.
class HTTPResponseWriter {
 public:
  virtual ~HTTPResponseWriter() = default;
  // Before WriteHeader or the first Write; later it changes nothing.
  virtual void SetHeader(std::string_view name, std::string_view value) = 0;
  // The first call (or the first Write, with 200) fixes the status.
  virtual void WriteHeader(int status) = 0;
  virtual void Write(std::string_view body) = 0;
};

// An endpoint that writes its own answer on success and returns the status
// code to answer with when it fails.
struct HTTPResult {
  int Status = 200;
  base::Error Err;
};
using HTTPHandlerWithError = std::function<HTTPResult(HTTPResponseWriter&, const HTTPRequest&)>;
using HTTPHandler = std::function<void(HTTPResponseWriter&, const HTTPRequest&)>;

// One log line per request ("http.request.success" or "http.request.failure"
// with method, path, query, duration and, on failure, the error); a failure
// is answered with its status code and the error's text and a line end as a
// plain-text body.
HTTPHandler WithLogging(HTTPHandlerWithError handler);

}  // namespace varneld::server::core

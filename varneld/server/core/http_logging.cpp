/*
 * Turns an endpoint that returns its failure into a plain handler: the endpoint runs first, its
 * time is taken as soon as it returns, and a returned error feeds both the log and the response.
 */
#include "varneld/server/core/http_logging.h"

#include <chrono>

#include "foundation/logger/logger.h"
#include "varneld/server/core/core.h"

namespace varneld::server::core {

HTTPHandler WithLogging(HTTPHandlerWithError handler) {
  return [handler = std::move(handler)](HTTPResponseWriter& w, const HTTPRequest& r) {
    auto start = std::chrono::steady_clock::now();
    HTTPResult result = handler(w, r);
    std::string duration = FormatDuration(std::chrono::steady_clock::now() - start);
    auto log = foundation::logger::Default();
    if (result.Err) {
      log->Error("http.request.failure", "- method:", r.Method, "- path:", r.Path, "- query:", r.RawQuery,
                 "- duration:", duration, "- error:", result.Err.Message());
      // Headers must precede WriteHeader. An endpoint that fails should not have written yet,
      // since the first write fixes the status.
      w.SetHeader("Content-Type", "text/plain; charset=utf-8");
      w.SetHeader("X-Content-Type-Options", "nosniff");
      w.WriteHeader(result.Status);
      w.Write(result.Err.Message() + "\n");
      return;
    }
    log->Info("http.request.success", "- method:", r.Method, "- path:", r.Path, "- query:", r.RawQuery,
              "- duration:", duration);
  };
}

}  // namespace varneld::server::core

// The tracer's hooks into RPC clients: the metadata entry that carries a
// span's identity to the server, and the client interceptors (one for unary
// and one for streaming calls) that open a span per call and send it along.
#pragma once

#include <grpcpp/support/client_interceptor.h>
#include <grpcpp/support/string_ref.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "foundation/tracing/tracing.h"

namespace foundation::tracing {

// The metadata key of a call's span, as the tracing agent's clients read it.
inline constexpr std::string_view kTraceHeaderKey = "uber-trace-id";

// The prefix of the metadata keys that carry a span's baggage items.
inline constexpr std::string_view kBaggageHeaderPrefix = "uberctx-";

// "<trace id, 32 hex digits>:<span id>:<parent span id>:1".
std::string TraceHeader(const Span& span);

// While it lives, the calls that this thread starts are children of the
// span that `ctx` carries (root spans when it carries none). A call's span is
// opened when the call is created, on the caller's thread.
class RpcCallerScope {
 public:
  explicit RpcCallerScope(const base::Context& ctx);
  ~RpcCallerScope();
  RpcCallerScope(const RpcCallerScope&) = delete;
  RpcCallerScope& operator=(const RpcCallerScope&) = delete;

 private:
  std::shared_ptr<Span> previous_;
};

// Each call of its kind gets a span named after the method, tagged as a
// client span (and "error" when the call ends with a failed status); a
// recording span's identity travels in the call's metadata under
// kTraceHeaderKey. The tracer is the one given when the interceptor is made.
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewUnaryClientInterceptor(const Tracer& tracer);
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> NewStreamClientInterceptor(const Tracer& tracer);

// The server side of a call. The caller's span identity from an incoming
// call's metadata (the trace header and the baggage items); none when the
// header is absent or malformed.
using ServerMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;
std::optional<SpanContext> ExtractSpanContext(const ServerMetadata& metadata);
// A span named after the method, a child of the caller's span when the
// metadata names one, tagged as a server span; the context carries it.
std::pair<std::shared_ptr<Span>, base::Context> StartServerSpan(const Tracer& tracer, const base::Context& ctx,
                                                                std::string_view method,
                                                                const ServerMetadata& metadata);

}  // namespace foundation::tracing

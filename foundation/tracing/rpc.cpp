/*
 * Carries span identity across gRPC calls in both directions. On the client, a factory opens a
 * span as each call is created, taking the parent from a thread-local that RpcCallerScope sets.
 * The interceptor it returns writes that span's identity and baggage into the outgoing metadata
 * and finishes the span once the status is in. On the server, ExtractSpanContext parses the same
 * metadata back into an identity and StartServerSpan opens a child of it. The scope has to be
 * alive on the thread that creates the call.
 */
#include "foundation/tracing/rpc.h"

#include <grpcpp/support/status.h>

#include <cinttypes>
#include <cstdio>
#include <utility>

namespace foundation::tracing {
namespace {

// Null outside any RpcCallerScope, which makes a call's span a root. The shared pointer keeps the
// parent alive while the factory passes it on as a raw pointer.
thread_local std::shared_ptr<Span> t_caller;

namespace gx = grpc::experimental;

class TracingInterceptor final : public gx::Interceptor {
 public:
  explicit TracingInterceptor(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  // A call dropped before its status arrived still ends its span.
  ~TracingInterceptor() override { span_->Finish(); }

  void Intercept(gx::InterceptorBatchMethods* methods) override {
    // One batch can match several hook points, so each is tested separately. A no-op span has no
    // identity to send and adds no metadata.
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) &&
        span_->IsRecording()) {
      auto* metadata = methods->GetSendInitialMetadata();
      metadata->emplace(std::string(kTraceHeaderKey), TraceHeader(*span_));
      // Snapshot copies the baggage under the span's lock, and the loop keeps that temporary copy
      // alive until it ends.
      for (const auto& [key, value] : span_->Snapshot().context.baggage) {
        metadata->emplace(std::string(kBaggageHeaderPrefix) + key, value);
      }
    }
    if (methods->QueryInterceptionHookPoint(gx::InterceptionHookPoints::POST_RECV_STATUS)) {
      const grpc::Status* status = methods->GetRecvStatus();
      // A call that its caller cancelled (as a stream is, once its final
      // record has come) is no failure of the call.
      if (status != nullptr && !status->ok() && status->error_code() != grpc::StatusCode::CANCELLED) {
        // The tag has to be set before Finish, which copies the record for the reporter.
        span_->SetTag("error", true);
      }
      // The destructor calls Finish again, but a span reports just its first finish.
      span_->Finish();
    }
    // Passes the batch on; without this the call would stall.
    methods->Proceed();
  }

 private:
  std::shared_ptr<Span> span_;
};

class Factory final : public gx::ClientInterceptorFactoryInterface {
 public:
  Factory(const Tracer& tracer, bool streaming) : tracer_(tracer), streaming_(streaming) {}

  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo* info) override {
    bool unary = info->type() == gx::ClientRpcInfo::Type::UNARY;
    // With streaming_ false, a unary call compares true with false and goes on, while a streaming
    // call compares false with false and gets no interceptor.
    if (unary == streaming_) return nullptr;  // the other interceptor's call
    StartOptions options;
    options.tags = {{"span.kind", std::string("client")}, {"component", std::string("gRPC")}};
    // gRPC owns the returned interceptor and deletes it with the call.
    return new TracingInterceptor(tracer_.StartSpan(info->method(), t_caller.get(), std::move(options)));
  }

 private:
  // A copy, which shares the reporter, so the factory does not depend on the lifetime of the
  // tracer it was given.
  const Tracer tracer_;
  const bool streaming_;
};

}  // namespace

std::string TraceHeader(const Span& span) {
  const auto& c = span.Context();
  char buf[96];
  // The ids are zero-padded to full width, so the text has 68 characters and fits the buffer with
  // its terminator.
  std::snprintf(buf, sizeof buf, "%016" PRIx64 "%016" PRIx64 ":%016" PRIx64 ":%016" PRIx64 ":1", c.trace_id_high,
                c.trace_id_low, c.span_id, c.parent_span_id);
  return buf;
}

// Keeping the previous caller lets scopes nest, as long as they end in reverse order on the same
// thread.
RpcCallerScope::RpcCallerScope(const base::Context& ctx) : previous_(std::exchange(t_caller, SpanFromContext(ctx))) {}

RpcCallerScope::~RpcCallerScope() { t_caller = std::move(previous_); }

std::optional<SpanContext> ExtractSpanContext(const ServerMetadata& metadata) {
  auto header = metadata.find(grpc::string_ref(kTraceHeaderKey.data(), kTraceHeaderKey.size()));
  if (header == metadata.end()) return std::nullopt;
  std::string_view text(header->second.data(), header->second.size());
  std::string_view parts[4];
  // The first three fields end at a colon and the fourth takes the rest. "abc:5:4" fails at the
  // third field, and a fifth field would leave a colon in the fourth, which ParseSpanID rejects.
  for (int i = 0; i < 4; ++i) {
    size_t colon = i < 3 ? text.find(':') : text.size();
    if (colon == std::string_view::npos) return std::nullopt;
    parts[i] = text.substr(0, colon);
    text.remove_prefix(i < 3 ? colon + 1 : colon);
  }
  auto trace = ParseTraceID(parts[0]);
  auto span = ParseSpanID(parts[1]);
  auto parent = ParseSpanID(parts[2]);
  auto flags = ParseSpanID(parts[3]);
  // A parent id of 0 is valid, as it marks a root span, but a span id of 0 identifies nothing.
  if (!trace || !span || !parent || !flags || *span == 0) return std::nullopt;
  SpanContext context{.trace_id_low = trace->second,
                      .trace_id_high = trace->first,
                      .span_id = *span,
                      .parent_span_id = *parent,
                      .sampled = (*flags & 1) != 0,
                      .baggage = {}};
  for (const auto& [key, value] : metadata) {
    std::string_view k(key.data(), key.size());
    if (k.starts_with(kBaggageHeaderPrefix)) {
      // The prefix is cut off, so "uberctx-user-id" becomes "user-id"; of repeated keys the last
      // one visited wins.
      context.baggage[std::string(k.substr(kBaggageHeaderPrefix.size()))] = std::string(value.data(), value.size());
    }
  }
  return context;
}

std::pair<std::shared_ptr<Span>, base::Context> StartServerSpan(const Tracer& tracer, const base::Context& ctx,
                                                                std::string_view method,
                                                                const ServerMetadata& metadata) {
  StartOptions options;
  options.tags = {{"span.kind", std::string("server")}, {"component", std::string("gRPC")}};
  if (auto caller = ExtractSpanContext(metadata)) options.references.push_back({ReferenceType::ChildOf, *caller});
  // The parent argument is null because the caller is known by identity alone; StartSpan takes the
  // trace and parent from the reference instead.
  auto span = tracer.StartSpan(method, nullptr, std::move(options));
  return {span, ContextWithSpan(ctx, span)};
}

std::unique_ptr<gx::ClientInterceptorFactoryInterface> NewUnaryClientInterceptor(const Tracer& tracer) {
  return std::make_unique<Factory>(tracer, false);
}

std::unique_ptr<gx::ClientInterceptorFactoryInterface> NewStreamClientInterceptor(const Tracer& tracer) {
  return std::make_unique<Factory>(tracer, true);
}

}  // namespace foundation::tracing

// Tracing spans.
//
// The process has one tracer, set once at start (SetGlobalTracer) and only
// read afterwards; until then, and whenever reporting is off, it is a no-op
// tracer whose spans record nothing. An enabled tracer sends finished spans
// over UDP to the local tracing agent. Operations open spans on a context with
// StartSpan and pass the returned context on, so that the spans of the
// operations they call become children of theirs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"

namespace foundation::tracing {

// The tag that marks a span whose trace is meant to be logged.
inline constexpr std::string_view kLogTraceTag = "varnel-log-trace";

// Raw bytes, kept apart from text.
struct Bytes {
  std::string data;
  bool operator==(const Bytes&) const = default;
};

using TagValue = std::variant<std::string, bool, int64_t, double, Bytes>;

struct Tag {
  std::string key;
  TagValue value;
};

struct LogRecord {
  int64_t timestamp_us;
  std::vector<Tag> fields;
};

// The identity of a span within its trace.
struct SpanContext {
  uint64_t trace_id_low = 0;
  uint64_t trace_id_high = 0;
  uint64_t span_id = 0;
  uint64_t parent_span_id = 0;  // 0 for a root span
  // Children of an unsampled span record nothing.
  bool sampled = true;
  // Items that travel with the trace to every child span.
  std::map<std::string, std::string> baggage{};
};

enum class ReferenceType { ChildOf, FollowsFrom };

// A span that another one stands in relation to.
struct Reference {
  ReferenceType type = ReferenceType::ChildOf;
  SpanContext context;
};

// What a finished span hands to the reporter.
struct SpanRecord {
  SpanContext context;
  // Sent as they are; without any, a child span refers to its parent.
  std::vector<Reference> references;
  std::string operation_name;
  int64_t start_us = 0;  // microseconds since the Unix epoch
  int64_t duration_us = 0;
  std::vector<Tag> tags;
  std::vector<LogRecord> logs;
};

class Reporter;

class Span {
 public:
  // A span of a no-op tracer (reporter null) records nothing.
  Span(std::shared_ptr<Reporter> reporter, SpanRecord record);
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;

  void SetTag(std::string key, TagValue value);
  void LogFields(std::vector<Tag> fields);
  void SetBaggageItem(std::string key, std::string value);
  // Ends the span and queues it for sending; later calls do nothing.
  void Finish();
  // The same at a given time, adding log records with their own times.
  void FinishAt(std::chrono::system_clock::time_point finish, std::vector<LogRecord> logs = {});

  const SpanContext& Context() const { return record_.context; }
  bool IsRecording() const { return reporter_ != nullptr; }
  // A copy of what the span holds so far (for tests and trace files).
  SpanRecord Snapshot() const;

 private:
  std::shared_ptr<Reporter> reporter_;
  mutable std::mutex mu_;  // guards record_ and finished_
  SpanRecord record_;
  bool finished_ = false;
};

struct StartOptions {
  std::vector<Tag> tags;
  std::optional<std::chrono::system_clock::time_point> start_time;
  // The span takes over this identity (ids, parent, baggage) instead of
  // getting new ids: a span that another process recorded, re-emitted.
  std::optional<SpanContext> identity;
  // Without a parent span, the first child-of reference (else the first
  // reference) gives the trace and the parent.
  std::vector<Reference> references;
};

class Tracer {
 public:
  // A no-op tracer.
  Tracer() = default;
  Tracer(std::string service_name, std::shared_ptr<Reporter> reporter);

  // A root span when parent is null, else a child of it in the same trace.
  std::shared_ptr<Span> StartSpan(std::string_view operation, const Span* parent, StartOptions options = {}) const;
  bool IsNoop() const { return reporter_ == nullptr; }
  const std::string& ServiceName() const { return service_name_; }
  // Sends what is queued and stops the reporter.
  void Close() const;

 private:
  std::string service_name_;
  std::shared_ptr<Reporter> reporter_;
};

// The tracer for `service_name`: sending to the agent named by
// JAEGER_AGENT_HOST ("host:port"; localhost:6831 when empty) when `enabled`,
// a no-op tracer otherwise or whenever the setting is malformed. The closer
// flushes the queued spans; call it once, when the command has finished.
std::pair<std::shared_ptr<Tracer>, std::function<void()>> JaegerTracer(std::string_view service_name, bool enabled);

void SetGlobalTracer(std::shared_ptr<Tracer> tracer);
const Tracer& GlobalTracer();

// Opens a span with the process-wide tracer as a child of the span `ctx`
// carries, or as a root span; the returned context carries the new span.
std::pair<std::shared_ptr<Span>, base::Context> StartSpan(const base::Context& ctx, std::string_view operation,
                                                          StartOptions options = {});
// The same, with the tag "varnel-log-trace" set to true.
std::pair<std::shared_ptr<Span>, base::Context> StartLoggedSpan(const base::Context& ctx, std::string_view operation,
                                                                StartOptions options = {});
// A span of `ctx` as a child of a span known only by its identity (a caller
// in another process), tagged like StartLoggedSpan.
std::pair<std::shared_ptr<Span>, base::Context> StartLoggedSpanWithParent(const base::Context& ctx,
                                                                          std::string_view operation,
                                                                          const SpanContext& parent,
                                                                          StartOptions options = {});
// Ids as the tracing system writes them in hexadecimal: a trace id of at most
// 32 digits (the digits before the last 16 forming the high half), a span id
// of at most 16. Empty, longer or non-hexadecimal texts give nothing.
std::optional<std::pair<uint64_t, uint64_t>> ParseTraceID(std::string_view text);  // {high, low}
std::optional<uint64_t> ParseSpanID(std::string_view text);
// The trace id as 16 or, with a high half, 32 hexadecimal digits.
std::string TraceIDText(const SpanContext& context);

// `ctx` carrying `span`.
base::Context ContextWithSpan(const base::Context& ctx, std::shared_ptr<Span> span);
// The span a context carries, or null.
std::shared_ptr<Span> SpanFromContext(const base::Context& ctx);

// Finishes a span on every way out of the scope that holds it.
class FinishOnExit {
 public:
  explicit FinishOnExit(std::shared_ptr<Span> span) : span_(std::move(span)) {}
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;
  ~FinishOnExit() {
    if (span_) span_->Finish();
  }

 private:
  std::shared_ptr<Span> span_;
};

}  // namespace foundation::tracing

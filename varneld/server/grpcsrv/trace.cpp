// The Trace service: spans that callers without a tracer of their own
// recorded, re-emitted under their ids through a tracer of their service.
#include <span>

#include "base/text.h"
#include "foundation/tracing/rpc.h"
#include "varneld/server/core/errors.h"
#include "varneld/server/grpcsrv/server.h"

namespace varneld::server::grpcsrv {

namespace {

namespace tracing = foundation::tracing;
using grpc::StatusCode;

// Seconds and nanoseconds since the epoch; nanoseconds out of range carry.
std::chrono::system_clock::time_point TimeOf(const varneld::TraceTimestamp& t) {
  auto since = std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos());
  // The sum is in nanoseconds and the cast brings it to the clock's own tick, which may be
  // coarser. With 5 seconds and 1500000000 nanoseconds the result is 6.5 seconds after the epoch.
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(since));
}

// The cast cuts toward zero and does not round: 1999 nanoseconds after the epoch give 1.
int64_t Micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// An identity parsed from the texts, marked sampled, with the trace id as
// baggage; none when the trace id or the span id does not parse.
std::optional<tracing::SpanContext> ContextOf(const std::string& trace_id, const std::string& span_id,
                                              uint64_t parent_id) {
  auto trace = tracing::ParseTraceID(trace_id);
  auto span = tracing::ParseSpanID(span_id);
  if (!trace || !span) return std::nullopt;
  // The parsed pair holds the high half first and the low half second; swapping them would put the
  // span in another trace.
  tracing::SpanContext context{.trace_id_low = trace->second,
                               .trace_id_high = trace->first,
                               .span_id = *span,
                               .parent_span_id = parent_id,
                               .sampled = true,
                               .baggage = {}};
  // Written from the parsed ids, not copied from the caller's text, so the context has to be
  // filled in first.
  context.baggage["trace-id"] = tracing::TraceIDText(context);
  return context;
}

// A reference that does not parse gives nothing. Its context has parent 0, and a type other than
// FOLLOWS_FROM counts as ChildOf.
std::optional<tracing::Reference> referenceFromIncomingReference(const varneld::TraceSpanRef& ref) {
  auto context = ContextOf(ref.trace_id(), ref.span_id(), 0);
  if (!context) return std::nullopt;
  return tracing::Reference{.type = ref.ref_type() == varneld::TraceSpanRef::FOLLOWS_FROM
                                        ? tracing::ReferenceType::FollowsFrom
                                        : tracing::ReferenceType::ChildOf,
                            .context = std::move(*context)};
}

// The span's own identity, then its references; nothing when its ids do
// not parse (the tracer then gives it new ids).
struct References {
  // When this is empty, the references are empty too, even if the incoming span had some that
  // parse.
  std::optional<tracing::SpanContext> self;
  std::vector<tracing::Reference> others;
};

References referencesFromIncomingSpan(const varneld::TraceSpan& span) {
  References refs;
  // A parent id that does not parse becomes 0 and leaves the identity valid; only the trace id and
  // the span id can void it.
  refs.self = ContextOf(span.trace_id(), span.span_id(), tracing::ParseSpanID(span.parent_id()).value_or(0));
  if (!refs.self) return refs;
  for (const auto& ref : span.references()) {
    // A reference with broken ids is dropped alone; the others keep their order.
    if (auto r = referenceFromIncomingReference(ref)) refs.others.push_back(std::move(*r));
  }
  return refs;
}

// Nothing for a type outside the cases, and the callers differ on that: a span tag keeps its key,
// a log field loses it.
std::optional<tracing::TagValue> TagValueOf(const varneld::TraceTag& tag) {
  switch (tag.v_type()) {
    case varneld::TraceTag::STRING: return tag.v_str();
    case varneld::TraceTag::LONG: return tag.v_long();
    case varneld::TraceTag::DOUBLE: return tag.v_double();
    case varneld::TraceTag::BOOL: return tag.v_bool();
    case varneld::TraceTag::BINARY: return tracing::Bytes{tag.v_binary()};
    default: return std::nullopt;
  }
}

tracing::Tag logFieldFromIncomingLogField(const varneld::TraceTag& field) {
  // Taken before TagValueOf, which would give raw bytes; binary tags of the span itself do go that
  // way.
  if (field.v_type() == varneld::TraceTag::BINARY) {
    // An object field: written as its printed form.
    const auto& bytes = field.v_binary();
    return {field.key(), base::FormatBytes(std::span<const uint8_t>(
                             reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()))};
  }
  auto value = TagValueOf(field);
  // An unlisted type still yields a field, with key and value empty, so the record has as many
  // fields as the incoming log.
  if (!value) return {"", std::string()};
  return {field.key(), std::move(*value)};
}

tracing::LogRecord logRecordFromIncomingLog(const varneld::TraceLog& log) {
  tracing::LogRecord record{.timestamp_us = Micros(TimeOf(log.timestamp())), .fields = {}};
  for (const auto& field : log.fields()) record.fields.push_back(logFieldFromIncomingLogField(field));
  return record;
}

std::vector<tracing::LogRecord> logRecordsFromIncomingSpan(const varneld::TraceSpan& span) {
  std::vector<tracing::LogRecord> logs;
  for (const auto& log : span.logs()) logs.push_back(logRecordFromIncomingLog(log));
  return logs;
}

// Split by time of use: the start options go into StartSpan, the finish time and the logs into
// FinishAt.
struct SpanOptions {
  tracing::StartOptions start;
  std::chrono::system_clock::time_point finish;
  std::vector<tracing::LogRecord> logs;
};

SpanOptions spanOptionsFromIncomingSpan(const varneld::TraceSpan& span) {
  SpanOptions opts;
  auto start = TimeOf(span.start_time());
  opts.start.start_time = start;
  auto refs = referencesFromIncomingSpan(span);
  opts.start.identity = std::move(refs.self);
  opts.start.references = std::move(refs.others);
  for (const auto& tag : span.tags()) {
    // A value type outside the list: the key with an empty value.
    opts.start.tags.push_back({tag.key(), TagValueOf(tag).value_or(std::string())});
  }
  // The duration counts nanoseconds from the start: a start at 10 s with 2500000000 finishes at
  // 12.5 s, and zero finishes at the start.
  opts.finish = start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(span.duration()));
  opts.logs = logRecordsFromIncomingSpan(span);
  return opts;
}

// The times that the re-emitted span needs; a span without them cannot be
// placed.
base::Error CheckSpan(const varneld::TraceSpanRequest& request) {
  if (!request.has_span()) return core::StatusError(StatusCode::INVALID_ARGUMENT, "the request has no span");
  // Presence is tested, not the value: an absent protobuf message reads as zeros, which TimeOf
  // would turn into the epoch, while an epoch that was really sent passes.
  if (!request.span().has_start_time()) {
    return core::StatusError(StatusCode::INVALID_ARGUMENT, "the span has no start time");
  }
  for (const auto& log : request.span().logs()) {
    if (!log.has_timestamp()) return core::StatusError(StatusCode::INVALID_ARGUMENT, "a log of the span has no timestamp");
  }
  return {};
}

}  // namespace

// One tracer for each service name, made on first use. The lock spans lookup and creation, so two
// calls with the same new name cannot make two.
std::shared_ptr<tracing::Tracer> TraceServer::TracerFor(const std::string& service_name) {
  std::lock_guard lock(mu_);
  // A new name gets a null entry here; being a reference, the assignment below fills the map
  // itself.
  auto& tracer = tracers_[service_name];
  if (!tracer) {
    auto [made, closer] = tracing::JaegerTracer(service_name, Core->Version == "DEV");
    tracer = std::move(made);
    closers_.push_back(std::move(closer));
  }
  return tracer;
}

grpc::Status TraceServer::Span(grpc::ServerContext* call, const varneld::TraceSpanRequest* request,
                               varneld::TraceSpanResponse*) {
  return calls_->Unary(call, "/varneld.TraceService/Span", request, [&](const base::Context&) -> base::Error {
    // Only the failure of the store matters here, and it ends the call before the span is looked
    // at.
    RETURN_IF_ERROR(FailureOf(StoreFor(*Core, request->has_config() ? &request->config() : nullptr)));
    // Has to come before TracerFor, so that a refused span leaves no tracer behind for its service
    // name.
    RETURN_IF_ERROR(CheckSpan(*request));
    const auto& incoming = request->span();
    auto tracer = TracerFor(incoming.service_name());
    auto opts = spanOptionsFromIncomingSpan(incoming);
    // Only the start member is moved from; the finish time and the logs stay usable for FinishAt.
    auto span = tracer->StartSpan(incoming.operation_name(), nullptr, std::move(opts.start));
    span->SetTag("sampler.type", std::string("const"));
    span->SetTag("sampler.param", true);
    span->SetTag("span.kind", std::string("client"));
    // Ends the span at the recorded time, not at the present one, since the work it describes was
    // timed by the caller.
    span->FinishAt(opts.finish, std::move(opts.logs));
    return base::Error{};
  });
}

}  // namespace varneld::server::grpcsrv

/*
 * Writes one recorded span and the process it came from as a single JSON object, walking the
 * record in a fixed key order through a streaming encoder. Tags of the span, of its log records
 * and of the process share one helper. References and baggage are not part of the line.
 */
#include "foundation/tracing/trace_span_json.h"

#include "base/json/encode.h"

namespace foundation::tracing {

namespace {

using base::json::Encoder;

// Tags as the agent protocol records them: a type code and one value field.
void WriteTags(Encoder& e, const std::vector<Tag>& tags) {
  // The code under "vType" tells a reader which value key follows, so the two have to change
  // together: the integer 2 gives vType 3 and "vLong": 2.
  e.BeginList();
  for (const auto& t : tags) {
    e.BeginMap();
    e.Key("key");
    e.Text(t.key);
    e.Key("vType");
    if (const auto* s = std::get_if<std::string>(&t.value)) {
      e.Int(0);
      e.Key("vStr");
      e.Text(*s);
    } else if (const auto* d = std::get_if<double>(&t.value)) {
      e.Int(1);
      e.Key("vDouble");
      e.Double(*d);
    } else if (const auto* b = std::get_if<bool>(&t.value)) {
      e.Int(2);
      e.Key("vBool");
      e.Bool(*b);
    } else if (const auto* bytes = std::get_if<Bytes>(&t.value)) {
      e.Int(4);
      e.Key("vBinary");
      e.Text(bytes->data);
    } else {
      e.Int(3);
      e.Key("vLong");
      // This get cannot throw, since the other four alternatives of TagValue were ruled out above.
      // A new alternative needs its own branch before this one.
      e.Int(std::get<int64_t>(t.value));
    }
    e.EndMap();
  }
  e.EndList();
}

}  // namespace

base::Result<std::string> EncodeTraceSpanJSON(const TraceSpanJSON& line) {
  const SpanRecord& s = line.Span;
  std::string out;
  Encoder e(out);
  e.BeginMap();
  e.Key("span");
  e.BeginMap();
  e.Key("traceIdLow");
  // Ids are unsigned but written as signed 64-bit numbers, so one with its top bit set comes out
  // negative: 0xffffffffffffffff is written as -1.
  e.Int(static_cast<int64_t>(s.context.trace_id_low));
  e.Key("traceIdHigh");
  e.Int(static_cast<int64_t>(s.context.trace_id_high));
  e.Key("spanId");
  e.Int(static_cast<int64_t>(s.context.span_id));
  e.Key("parentSpanId");
  e.Int(static_cast<int64_t>(s.context.parent_span_id));
  e.Key("operationName");
  e.Text(s.operation_name);
  e.Key("flags");
  e.Int(1);
  e.Key("startTime");
  e.Int(s.start_us);
  e.Key("duration");
  e.Int(s.duration_us);
  e.Key("tags");
  WriteTags(e, s.tags);
  e.Key("logs");
  e.BeginList();
  for (const auto& log : s.logs) {
    e.BeginMap();
    e.Key("timestamp");
    e.Int(log.timestamp_us);
    e.Key("fields");
    WriteTags(e, log.fields);
    e.EndMap();
  }
  e.EndList();
  e.EndMap();
  e.Key("process");
  e.BeginMap();
  e.Key("serviceName");
  e.Text(line.ServiceName);
  e.Key("tags");
  WriteTags(e, line.ProcessTags);
  e.EndMap();
  e.EndMap();
  // The encoder's error is checked once, after the last write; on failure the partial text is
  // discarded.
  if (e.Err()) return std::unexpected(e.Err());
  return out;
}

}  // namespace foundation::tracing

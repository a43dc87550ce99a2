/*
 * Checks the trace header in both directions: the exact text written for known ids, and the
 * identity read back from well-formed and malformed metadata. It then follows an incoming call
 * through StartServerSpan into a recording tracer, and covers spans that are given a ready-made
 * identity.
 */
#include "foundation/tracing/rpc.h"

#include <gtest/gtest.h>

#include "foundation/tracing/reporter.h"

namespace foundation::tracing {
namespace {

TEST(TraceHeader, HexIdentityOfTheSpan) {
  SpanRecord record;
  record.context.trace_id_high = 0x1;
  record.context.trace_id_low = 0xabcdef0123456789;
  record.context.span_id = 0xff;
  record.context.parent_span_id = 0;
  // A span without a reporter still keeps the record it was built with, so the header can be
  // checked against fixed ids.
  Span span(nullptr, record);
  EXPECT_EQ(TraceHeader(span), "0000000000000001abcdef0123456789:00000000000000ff:0000000000000000:1");
}

TEST(ServerSpan, CallerIdentityFromMetadata) {
  struct Case {
    std::string header;
    bool found;
    uint64_t high, low, span;
    bool sampled;
  };
  // Short, unpadded ids are accepted, and a final 0 clears sampled. The rejected headers have a
  // missing field, a zero span id, a trace id of 33 digits and non-hexadecimal digits.
  const Case kCases[] = {
      {"0000000000000001abcdef0123456789:00000000000000ff:0000000000000000:1", true, 1, 0xabcdef0123456789, 0xff, true},
      {"abc:5:4:0", true, 0, 0xabc, 5, false},
      {"abc:5:4", false, 0, 0, 0, false},
      {"abc:0:0:1", false, 0, 0, 0, false},
      {std::string(33, 'a') + ":5:0:1", false, 0, 0, 0, false},
      {"xyz:5:0:1", false, 0, 0, 0, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.header);
    // string_ref does not own its text, so these strings have to outlive the metadata map.
    const std::string key(kTraceHeaderKey), baggage = "uberctx-user-id", user = "u1";
    ServerMetadata metadata{{grpc::string_ref(key), grpc::string_ref(c.header)},
                            {grpc::string_ref(baggage), grpc::string_ref(user)}};
    auto context = ExtractSpanContext(metadata);
    ASSERT_EQ(context.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(context->trace_id_high, c.high);
    EXPECT_EQ(context->trace_id_low, c.low);
    EXPECT_EQ(context->span_id, c.span);
    EXPECT_EQ(context->sampled, c.sampled);
    EXPECT_EQ(context->baggage.at("user-id"), "u1");
  }
  EXPECT_FALSE(ExtractSpanContext({}));
}

// Drops each packet, so that a recording tracer can run without a network.
class DiscardingSender final : public Sender {
  base::Error Send(const std::string&) override { return {}; }
};

TEST(ServerSpan, ChildOfTheCallerAndGivenIdentities) {
  auto reporter = std::make_shared<Reporter>("svc", std::vector<Tag>{}, std::make_unique<DiscardingSender>(),
                                             Reporter::Options{});
  Tracer tracer("svc", reporter);
  const std::string key(kTraceHeaderKey), header = "abc:5:4:1", baggage = "uberctx-user-id", user = "u1";
  ServerMetadata metadata{{grpc::string_ref(key), grpc::string_ref(header)},
                          {grpc::string_ref(baggage), grpc::string_ref(user)}};
  auto [span, ctx] = StartServerSpan(tracer, base::Context::Background(), "/varneld.MetaService/Ping", metadata);
  EXPECT_EQ(SpanFromContext(ctx), span);
  SpanRecord child = span->Snapshot();
  // The child stays in trace abc. The header's span id 5 becomes its parent, while the header's
  // own parent 4 is dropped.
  EXPECT_EQ(child.context.trace_id_low, 0xabcu);
  EXPECT_EQ(child.context.parent_span_id, 5u);
  EXPECT_NE(child.context.span_id, 5u);
  EXPECT_EQ(child.context.baggage.at("user-id"), "u1");

  // A given identity is kept; the references go along as they are.
  StartOptions options;
  // The given identity wins over the reference: without it, span 3 would become the parent and the
  // span id would be random.
  options.identity = SpanContext{.trace_id_low = 0xabc, .span_id = 9, .parent_span_id = 7, .baggage = {}};
  options.references = {{ReferenceType::FollowsFrom, SpanContext{.trace_id_low = 0xabc, .span_id = 3, .baggage = {}}}};
  SpanRecord kept = tracer.StartSpan("re-emitted", nullptr, options)->Snapshot();
  EXPECT_EQ(kept.context.span_id, 9u);
  EXPECT_EQ(kept.context.parent_span_id, 7u);
  ASSERT_EQ(kept.references.size(), 1u);
  EXPECT_EQ(kept.references[0].type, ReferenceType::FollowsFrom);
  // Finished before the reporter closes, so that the record is handed over while the reporter
  // still runs.
  span->Finish();
  reporter->Close();
}

}  // namespace
}  // namespace foundation::tracing

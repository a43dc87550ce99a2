#include "foundation/tracing/rpc.h"

#include <gtest/gtest.h>

namespace foundation::tracing {
namespace {

TEST(TraceHeader, HexIdentityOfTheSpan) {
  SpanRecord record;
  record.context.trace_id_high = 0x1;
  record.context.trace_id_low = 0xabcdef0123456789;
  record.context.span_id = 0xff;
  record.context.parent_span_id = 0;
  Span span(nullptr, record);
  EXPECT_EQ(TraceHeader(span), "0000000000000001abcdef0123456789:00000000000000ff:0000000000000000:1");
}

}  // namespace
}  // namespace foundation::tracing

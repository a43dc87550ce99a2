// One recorded span as a line of a trace file, with the agent protocol's span
// and process records under the keys "span" and "process".
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "foundation/tracing/tracing.h"

namespace foundation::tracing {

struct TraceSpanJSON {
  SpanRecord Span;
  std::string ServiceName;
  std::vector<Tag> ProcessTags;
};

// The compact JSON text of the line (without a line feed).
base::Result<std::string> EncodeTraceSpanJSON(const TraceSpanJSON& line);

}  // namespace foundation::tracing

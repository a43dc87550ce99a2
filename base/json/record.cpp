/*
 * Builds the errors that the codecs return when a value does not fit its field. The innermost
 * error names the value found and the type wanted; ErrWrongType stays in the cause chain for
 * callers to test.
 */
#include "base/json/record.h"

#include "base/text.h"

namespace base::json::internal {

std::string Describe(const Value& v) {
  switch (v.Kind()) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return *v.IfBool() ? "true" : "false";
    case ValueKind::kInt: return "number " + std::to_string(*v.IfInt());
    case ValueKind::kDouble: {
      std::string s = "number ";
      if (!AppendDouble(s, *v.IfDouble())) s += "out of range";
      return s;
    }
    case ValueKind::kText: return "text " + Quote(*v.IfText());
    case ValueKind::kList: return "list";
    case ValueKind::kMap: return "map";
  }
  return "value";
}

Error WrongType(const Value& v, std::string_view wanted) {
  return Error::WithCause(fmt::format("cannot decode {} into {}", Describe(v), wanted), ErrWrongType);
}

// Applied from the inside out, so the outermost key reads first.
Error InField(Error err, std::string_view key) { return Wrap(std::move(err), Quote(key)); }

}  // namespace base::json::internal

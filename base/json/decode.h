// The system's JSON decoder.
//
// Decode accepts exactly one JSON value with optional white space (blank,
// tab, line feed, carriage return) around it. Objects become Maps, where a
// repeated key keeps its last value; arrays become Lists; numbers become
// doubles (integers beyond 2^53 lose precision), and a number beyond the
// double range is an error while one too small for it reads as 0. In texts,
// each byte that is not part of valid UTF-8 and each lone surrogate escape
// reads as U+FFFD. Nesting beyond kMaxDepth is an error.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace base::json {

struct DecodeOptions {
  // Number literals without fraction or exponent that fit in an int64 become
  // integers instead of doubles. Typed records decode this way, so that their
  // integer fields can refuse 1.5 and 1e3 alike.
  bool keep_integers = false;
};

// The payload of every decoding failure, found with base::As<SyntaxError>.
struct SyntaxError {
  std::string reason;  // what was wrong, without the offset
  size_t offset;       // byte offset in the input where it was found
};

[[nodiscard]] Result<Value> Decode(std::string_view text, const DecodeOptions& options = {});

// For readers that take the first value of their input and leave the rest:
// the value and the offset just past it. What follows is not looked at.
struct FirstValue {
  Value value;
  size_t end;
};
[[nodiscard]] Result<FirstValue> DecodeFirst(std::string_view text, const DecodeOptions& options = {});
// DecodeFirst that calls `consumed` now and then with the length of the input
// read so far: the bytes before it are not looked at again, so a caller that
// holds a large input can give them back while the decoding goes on.
[[nodiscard]] Result<FirstValue> DecodeFirst(std::string_view text, const DecodeOptions& options,
                                             const std::function<void(size_t)>& consumed);

}  // namespace base::json

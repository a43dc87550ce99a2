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
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace base {
class Reader;
}  // namespace base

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

// How DecodeFirst reads a stream.
struct StreamDecoding {
  // About how many bytes the input has, 0 when not known: the decoded form
  // of a large input is laid out for its size, as Decode lays out a text's.
  size_t size_hint = 0;
  // How many bytes are read and held at a time; more only for a number
  // longer than that.
  size_t piece = size_t{8} << 10;
};
// DecodeFirst of the bytes of `input`, read a piece at a time into a buffer
// of the decoder's own, so that the input is never held whole: the value,
// the failure and its offset are those of DecodeFirst of the whole input.
// Bytes past the value may have been read and are dropped. A failure to read
// is returned as it came, whatever the bytes before it were.
[[nodiscard]] Result<FirstValue> DecodeFirst(Reader& input, const StreamDecoding& stream,
                                             const DecodeOptions& options = {});

}  // namespace base::json

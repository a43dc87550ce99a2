// The printf verbs of the system's messages, on top of fmt:
// "%s" and "%d" are fmt's "{}"; "%q" is Quote(); "%v" of bytes is FormatBytes();
// "%g" (and "%v" of a number) is FormatG().
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace base {

// A double-quoted text with backslash escapes: `a"b\n` -> `"a\"b\n"`. Printable
// UTF-8 stays as it is; control characters and invalid bytes are escaped
// (\a \b \f \n \r \t \v, else \xNN; U+0080..U+009F and U+2028/9 as \uNNNN).
std::string Quote(std::string_view text);

// Bytes as decimal numbers between square brackets: {1, 2, 3} -> "[1 2 3]".
std::string FormatBytes(std::span<const std::byte> bytes);
std::string FormatBytes(std::span<const uint8_t> bytes);

// The "%g" form of a number: the shortest decimal that reads back as the same
// double, plain when the decimal exponent lies in [-4, 5], else a mantissa and
// an exponent of at least two digits ("1e+06", "1.5e-05"); "NaN", "+Inf", "-Inf".
std::string FormatG(double value);

// The length (1 to 4) of the valid UTF-8 sequence at text[i] and its code
// point, or 0 for an invalid, overlong, surrogate or truncated sequence.
size_t DecodeUtf8(std::string_view text, size_t i, char32_t* code_point);

// Text for XML element content and quoted attributes: & < > " and ' as
// entity references.
std::string XMLEscape(std::string_view text);

// A text template with each "{{ .Name }}" replaced by the value of that name
// among `fields` (nothing for a name without one); the rest is kept as it
// stands.
std::string FillTemplate(std::string_view tmpl, std::span<const std::pair<std::string_view, std::string>> fields);

// The current time in UTC as RFC 3339 text to the second: "2024-03-05T14:07:09Z".
std::string UtcTimestamp();

// Views between text and bytes, without copying.
inline std::span<const std::byte> AsBytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}
inline std::string_view AsText(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace base

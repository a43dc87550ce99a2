/*
 * Turns text into integers and doubles on top of std::from_chars, which reports where it stopped
 * and whether the value fit. Both integer parsers hand their digits to one unsigned 64-bit parser
 * and then narrow the result to the requested width. The float parser must also tell a too-small
 * number from a too-large one. Failures quote the caller's full text, sign included.
 */
#include "base/number.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace base {

namespace {

Error ParseFailure(std::string_view text, const Error& cause) {
  return Error::WithCause(fmt::format("parsing {}: {}", Quote(text), cause.Message()), cause);
}

// Digits only: from_chars would also take a leading "-" for signed types.
Result<uint64_t> ParseDigits(std::string_view text, std::string_view digits, int base) {
  uint64_t v = 0;
  if (digits.empty() || digits.front() == '-' || digits.front() == '+') {
    return std::unexpected(ParseFailure(text, ErrNumberSyntax));
  }
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // Comes before the range check: from_chars consumes all matching digits even on overflow, so a
  // huge number followed by "x" is a syntax error.
  if (end != digits.data() + digits.size()) return std::unexpected(ParseFailure(text, ErrNumberSyntax));
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseFailure(text, ErrNumberRange));
  if (ec != std::errc()) return std::unexpected(ParseFailure(text, ErrNumberSyntax));
  return v;
}

// Whether a number that from_chars found out of range is too small rather
// than too large: its leading digit lies below the units.
bool Underflows(std::string_view text) {
  int64_t exponent = 0;
  if (const size_t e = text.find_first_of("eE"); e != std::string_view::npos) {
    const std::string_view digits = text.substr(e + 1);
    // An exponent beyond 64 bits is out of range by its sign alone.
    exponent = ParseInt(digits).value_or(digits.starts_with('-') ? INT32_MIN : INT32_MAX);
    text = text.substr(0, e);
  }
  const size_t dot = std::min(text.find('.'), text.size());
  const size_t first = text.find_first_not_of("0.");
  if (first == std::string_view::npos) return true;
  // Power of ten of the first nonzero digit: "123.4" gives 2, "0.001" gives 1 - 4 = -3. With an
  // exponent, "0.001e2" gives -1 and counts as too small.
  const int64_t leading = first < dot ? static_cast<int64_t>(dot - first) - 1 : -static_cast<int64_t>(first - dot);
  return leading + exponent < 0;
}

template <class F>
Result<double> ParseFloatAs(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a "-" but no "+".
  if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-' && digits[1] != '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return std::unexpected(ParseFailure(text, ErrNumberSyntax));
  F value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (end != digits.data() + digits.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(ParseFailure(text, ErrNumberSyntax));
  }
  if (ec == std::errc::result_out_of_range) {
    // Underflows expects no sign, as a "-" would be taken for the leading digit.
    if (!Underflows(digits[0] == '-' ? digits.substr(1) : digits)) {
      return std::unexpected(ParseFailure(text, ErrNumberRange));
    }
    return digits[0] == '-' ? -0.0 : 0.0;
  }
  return static_cast<double>(value);
}

}  // namespace

Result<double> ParseFloat(std::string_view text, int bits) {
  return bits == 32 ? ParseFloatAs<float>(text) : ParseFloatAs<double>(text);
}

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  ASSIGN_OR_RETURN(uint64_t v, ParseDigits(text, text, base));
  // Shifting a 64-bit value by 64 is undefined, hence the test of bits first.
  if (bits < 64 && v >> bits) return std::unexpected(ParseFailure(text, ErrNumberRange));
  return v;
}

Result<int64_t> ParseInt(std::string_view text, int base, int bits) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  ASSIGN_OR_RETURN(uint64_t magnitude, ParseDigits(text, digits, base));
  const uint64_t limit = uint64_t{1} << (bits - 1);  // |min|; max is limit - 1
  // With 8 bits the limit is 128: "-128" passes, "128" fails.
  if (negative ? magnitude > limit : magnitude >= limit) return std::unexpected(ParseFailure(text, ErrNumberRange));
  // Negating while unsigned keeps a magnitude of 2^63 from overflowing int64_t.
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

}  // namespace base

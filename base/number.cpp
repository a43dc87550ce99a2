#include "base/number.h"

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
  if (end != digits.data() + digits.size()) return std::unexpected(ParseFailure(text, ErrNumberSyntax));
  if (ec == std::errc::result_out_of_range) return std::unexpected(ParseFailure(text, ErrNumberRange));
  if (ec != std::errc()) return std::unexpected(ParseFailure(text, ErrNumberSyntax));
  return v;
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view text, int base, int bits) {
  ASSIGN_OR_RETURN(uint64_t v, ParseDigits(text, text, base));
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
  if (negative ? magnitude > limit : magnitude >= limit) return std::unexpected(ParseFailure(text, ErrNumberRange));
  return negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
}

}  // namespace base

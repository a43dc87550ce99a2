#include "files/xd/version_bounds.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>

namespace files::xd {

namespace {

using Version = std::array<int64_t, 4>;

constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr Version minSupportedVersion = {0, 0, 0, 0};
constexpr Version maxSupportedVersion = {kInt32Max, kInt32Max, kInt32Max, kInt32Max};

// A strict decimal with an optional sign; anything else is 0, and values
// beyond 64 bits are the nearest end of the range.
int64_t ParsePart(std::string_view part) {
  std::string_view digits = part;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Parse with the sign so that the lowest value is reachable.
  const std::string_view text = negative ? part : digits;
  int64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return value;
}

Version ParseVersion(std::string_view text) {
  Version v{};
  for (size_t i = 0; i < v.size(); ++i) {
    const size_t dot = text.find('.');
    v[i] = ParsePart(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

}  // namespace

bool CheckFileBounds(std::string_view version) {
  const Version v = ParseVersion(version);
  return v >= minSupportedVersion && v <= maxSupportedVersion;
}

bool CheckAppBounds(std::string_view version) { return ParseVersion(version) <= maxSupportedVersion; }

}  // namespace files::xd

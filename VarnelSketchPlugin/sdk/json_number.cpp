#include "VarnelSketchPlugin/sdk/json_number.h"

#include <charconv>
#include <cmath>
#include <string_view>
#include <type_traits>

namespace sketchplugin::sdk {

namespace {

constexpr size_t kFractionDigits = 16;
// Room for the longest shortest fixed text of a double (about 330 characters).
constexpr size_t kBufferSize = 400;

// Writes the rounded text into `buf` and gives its length; `rounded` tells
// whether digits were dropped. The shortest fixed text has no exponent and
// no trailing zeros already, so only a fraction beyond 16 digits changes.
// From 1e16 on the shortest decimal has no fraction; its digits are written
// with zeros up to the decimal point (fixed notation would print the binary
// value's exact digits instead).
template <typename T>
size_t FormatLarge(T value, char* buf) {
  char sci[64];
  auto sci_end = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
  std::string_view text(sci, sci_end - sci);
  auto e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + 2, sci_end, exponent);  // "e+NN": large values only
  char* out = buf;
  int digits = 0;
  for (char c : text.substr(0, e)) {
    if (c == '.') continue;
    *out++ = c;
    if (c != '-') ++digits;
  }
  for (; digits <= exponent; ++digits) *out++ = '0';
  return out - buf;
}

template <typename T>
size_t Format(T value, char* buf, bool& rounded) {
  if (std::fabs(value) >= static_cast<T>(1e16)) {
    rounded = false;
    return FormatLarge(value, buf);
  }
  auto end = std::to_chars(buf + 1, buf + kBufferSize, value, std::chars_format::fixed).ptr;
  char* start = buf + 1;  // buf[0] takes a carry out of the first digit
  std::string_view text(start, end - start);
  auto dot = text.find('.');
  rounded = dot != std::string_view::npos && text.size() - dot - 1 > kFractionDigits;
  if (!rounded) {
    std::copy(start, end, buf);
    return text.size();
  }
  char* cut = start + dot + 1 + kFractionDigits;  // the first digit dropped
  bool up = *cut >= '5';
  end = cut;
  if (up) {
    char* p = cut - 1;
    for (; p >= start; --p) {
      if (*p == '.' || *p == '-') continue;
      if (*p != '9') break;
      *p = '0';
    }
    if (p >= start && *p != '-') {
      ++*p;
    } else {  // all nines: one more integer digit
      bool negative = *start == '-';
      start = buf;
      start[0] = negative ? '-' : '1';
      if (negative) start[1] = '1';
    }
  }
  while (end[-1] == '0') --end;
  if (end[-1] == '.') --end;
  size_t n = end - start;
  if (start != buf) std::copy(start, end, buf);
  return n;
}

template <typename T>
std::optional<std::string> Normalize(T value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[kBufferSize];
  bool rounded;
  return std::string(buf, Format(value, buf, rounded));
}

template <typename T>
std::optional<double> NormalizeToDouble(T value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[kBufferSize];
  bool rounded;
  size_t n = Format(value, buf, rounded);
  // A float's own decimal is what is written, not the double it widens to.
  if (!rounded && std::is_same_v<T, double>) return static_cast<double>(value);
  double out = 0;
  std::from_chars(buf, buf + n, out);
  return out;
}

}  // namespace

std::optional<std::string> NormalizedDecimal(double value) { return Normalize(value); }
std::optional<std::string> NormalizedDecimal(float value) { return Normalize(value); }
std::optional<double> NormalizedDouble(double value) { return NormalizeToDouble(value); }
std::optional<double> NormalizedDouble(float value) { return NormalizeToDouble(value); }

bool AppendNormalizedDecimal(std::string& out, double value) {
  if (!std::isfinite(value)) return false;
  char buf[kBufferSize];
  bool rounded;
  out.append(buf, Format(value, buf, rounded));
  return true;
}

}  // namespace sketchplugin::sdk

#include "VarnelSketchPlugin/sdk/json_number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sketchplugin::sdk {

namespace {

constexpr int kFractionDigits = 16;

// `scientific` is a shortest decimal in the form [-]d[.ddd]e±x.
std::string RoundScientific(std::string_view scientific) {
  bool negative = scientific.front() == '-';
  if (negative) scientific.remove_prefix(1);
  auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The value is 0.<digits> times ten to the power of `point`.
  int point = std::atoi(std::string(scientific.substr(e + 1)).c_str()) + 1;
  int keep = point + kFractionDigits;  // digits left of the rounding place
  if (keep < static_cast<int>(digits.size())) {
    bool up = keep >= 0 && digits[keep] >= '5';
    digits.resize(keep > 0 ? keep : 0);
    if (up) {
      int i = static_cast<int>(digits.size()) - 1;
      for (; i >= 0 && digits[i] == '9'; --i) digits[i] = '0';
      if (i >= 0) {
        ++digits[i];
      } else {
        digits.insert(digits.begin(), '1');
        ++point;
      }
    }
  }
  while (!digits.empty() && digits.back() == '0' && static_cast<int>(digits.size()) > point) digits.pop_back();

  std::string out = negative ? "-" : "";
  if (point <= 0) {
    out += '0';
  } else {
    out.append(digits, 0, std::min<size_t>(point, digits.size()));
    if (static_cast<int>(digits.size()) < point) out.append(point - digits.size(), '0');
  }
  if (static_cast<int>(digits.size()) > std::max(point, 0)) {
    out += '.';
    if (point < 0) out.append(-point, '0');
    out.append(digits, point > 0 ? point : 0);
  }
  return out;
}

template <typename T>
std::optional<std::string> Normalize(T value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[64];
  auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  return RoundScientific(std::string_view(buf, result.ptr - buf));
}

}  // namespace

std::optional<std::string> NormalizedDecimal(double value) { return Normalize(value); }
std::optional<std::string> NormalizedDecimal(float value) { return Normalize(value); }

}  // namespace sketchplugin::sdk

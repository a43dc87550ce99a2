#include "VarnelSketchPlugin/config/general_utils.h"

#include <cctype>
#include <cstdint>
#include <limits>

namespace sketchplugin::config {
namespace {

std::vector<std::string> SplitAtDots(std::string_view text) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

}  // namespace

int64_t IntegerValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  int64_t value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int digit = text[i] - '0';
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    }
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

namespace {

int64_t JoinedNumber(std::string_view version) {
  std::string joined;
  for (const auto& part : NormalizeVersionArray(SplitAtDots(version))) joined += part;
  return IntegerValue(joined);
}

}  // namespace

std::vector<std::string> NormalizeVersionArray(const std::vector<std::string>& parts) {
  std::vector<std::string> normalized(5, "0");
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i < normalized.size()) {
      normalized[i] = parts[i];
    } else {
      normalized.push_back(parts[i]);
    }
  }
  return normalized;
}

bool IsApplicationVersionGreaterThanOrEqualTo(std::string_view version, std::string_view minimum) {
  return JoinedNumber(version) >= JoinedNumber(minimum);
}

}  // namespace sketchplugin::config

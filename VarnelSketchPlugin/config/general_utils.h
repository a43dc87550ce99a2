// Application versions compared the way the document codec expects: the
// parts of each version, padded to five, joined into one decimal number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sketchplugin::config {

// The integer that a text starts with (after blanks and a sign), saturating
// at the int64 limits; 0 when it starts with none.
int64_t IntegerValue(std::string_view text);

// Five "0" parts, element i replaced by the input's element i (a longer input
// gives a longer result).
std::vector<std::string> NormalizeVersionArray(const std::vector<std::string>& parts);

// The joined numbers compared, not part by part: 3.10 against 4.0 holds.
bool IsApplicationVersionGreaterThanOrEqualTo(std::string_view version, std::string_view minimum);

}  // namespace sketchplugin::config

// The checks of the identifiers that operations are given.
#pragma once

#include <string_view>

namespace desktopapi::apiutil {

// A UUID: 32 hexadecimal digits, or 36 with hyphens, either in braces or
// behind "urn:uuid:".
bool IsProjectIDValid(std::string_view id);
bool IsFileIDValid(std::string_view id);
// "master", a UUID, or a text that path-segment escaping leaves unchanged
// ("." and ".." refused: a branch id names a folder of the editing tree).
bool IsBranchIDValid(std::string_view id);
// Exactly "HEAD", or 40 hexadecimal digits.
bool IsSHAValid(std::string_view sha);

}  // namespace desktopapi::apiutil

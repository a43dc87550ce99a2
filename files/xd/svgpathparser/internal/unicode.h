// Unicode character classes of single code points.
#pragma once

namespace files::xd::svgpathparser::internal {

// A character of the Unicode letter class (L): 'a', 'Z', 'é', 'ж'.
bool IsLetter(char32_t c);
// A lower-case letter (Ll).
bool IsLower(char32_t c);

}  // namespace files::xd::svgpathparser::internal

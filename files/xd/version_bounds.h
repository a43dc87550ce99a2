// The range of file-format versions of XD packages that can be read.
#pragma once

#include <string_view>

namespace files::xd {

// Whether the version text of a package's manifest ("0.47") lies in the
// accepted range. Parts that are not whole numbers count as 0; it never fails.
bool CheckFileBounds(std::string_view version);

}  // namespace files::xd

// The range of file-format versions of XD packages that can be read, and the
// highest version of the XD application that documents may be opened with.
#pragma once

#include <string_view>

namespace files::xd {

// Whether the version text of a package's manifest ("0.47") lies in the
// accepted range. Parts that are not whole numbers count as 0; it never fails.
bool CheckFileBounds(std::string_view version);

// Whether the installed XD's version text ("44.1.12") is at most the highest
// supported one; read like CheckFileBounds, with no lower bound.
bool CheckAppBounds(std::string_view version);

}  // namespace files::xd

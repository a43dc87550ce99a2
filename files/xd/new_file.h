// New, empty XD documents.
#pragma once

#include <memory>
#include <string_view>

#include "files/fileapi/file.h"

namespace files::xd {

// A document of type "xd" named `name` (the empty name too) with the pages
// "pasteboard" (empty content) and "artboards" and the "file-data" item that
// marks the program as having written it; no serializer and no metadata.
std::shared_ptr<fileapi::File> NewFile(std::string_view name);

}  // namespace files::xd

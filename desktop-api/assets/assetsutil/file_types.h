// The file types whose assets can be exported.
#pragma once

#include <string_view>

namespace desktopapi::assets::assetsutil {

// Exactly "sketch".
bool AssetFileTypes(std::string_view file_type);

}  // namespace desktopapi::assets::assetsutil

// Which file types have assets.
#pragma once

#include <string_view>

namespace desktopapi::assets::assetsutil {

// Only Sketch documents.
inline bool IsAssetCapable(std::string_view file_type) { return file_type == "sketch"; }

}  // namespace desktopapi::assets::assetsutil

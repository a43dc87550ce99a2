/*
 * Compares a file type with "sketch", case-sensitively and in full.
 */
#include "desktop-api/assets/assetsutil/file_types.h"

namespace desktopapi::assets::assetsutil {

bool AssetFileTypes(std::string_view file_type) { return file_type == "sketch"; }

}  // namespace desktopapi::assets::assetsutil

// Where the XD plug-in keeps its data, one folder per XD application and one
// in the plug-in storage of the extension host.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace files::xd {

// The folder names of the XD applications under "Adobe".
inline constexpr std::array<std::string_view, 4> kAppFolderNames = {"Adobe XD", "Adobe XD (Prerelease)",
                                                                     "Adobe XD CC", "Adobe XD CC (Prerelease)"};

// For each application, <app data>/Adobe/<app>/plugin_settings/com.varnelapp.xdplugin;
// last, <app data>/Adobe/UXP/PluginsStorage/SPRK/<Developer or External>/
// com.varnelapp.xdplugin/PluginData. Fails with "could not get app data path".
base::Result<std::vector<std::filesystem::path>> PluginSettingsDirs(bool development);

}  // namespace files::xd

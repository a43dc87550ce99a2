// Re-enabling the Sketch plug-in in Sketch's per-user plug-in settings.
//
// Sketch stops loading a plug-in that it keeps an entry for in its settings
// file; the client removes the entry after it had to start the plug-in by
// hand or restart Sketch. Nothing else in the file changes.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace plugin::sketch {

// The plug-in's identifier, the key that Enable removes.
inline constexpr std::string_view kPluginIdentifier =
    "com.varnelapp.sketchplugin.1685a5c9-5230-4d37-963c-5efa0f361065";

// Removes the plug-in's entry, writing the file back in the format it was
// read in (XML, binary, or the older text form, whose other text stays as it
// was) through a temporary beside it, so readers see the old or the new
// file. A missing file, or one without the entry, is left
// alone and is no failure.
[[nodiscard]] base::Error Enable(const base::Context& ctx);

// The same for the settings file at `path`.
[[nodiscard]] base::Error RemovePluginEntry(const std::filesystem::path& path);

// The settings file: the application-data folder joined with
// "com.bohemiancoding.sketch3" and "plugins.plist".
base::Result<std::filesystem::path> pluginsPlistPath();

}  // namespace plugin::sketch

// The plug-in's own build number, and whether the desktop application has
// copied a newer plug-in into Sketch's plug-ins folder while Sketch runs.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace sketchplugin::sketch {
class SketchInstance;
}

namespace sketchplugin::config {

// "CFBundleVersion" of the bundle folder nearest around `file` (a folder
// with Contents/Info.plist); empty when there is none.
std::string BundleVersionAround(const std::filesystem::path& file);

// The same for the library that holds the plug-in's code.
std::string PluginBundleVersion();

// The resource `name`.`type` of the plug-in's bundle (Contents/Resources of
// the bundle around the library that holds the plug-in's code); without a
// bundle, the build's own resources folder.
std::filesystem::path PluginResourceURL(std::string_view name, std::string_view type);

// True when "version" of Varnel.sketchplugin/Contents/Sketch/manifest.json in
// Sketch's plug-ins folder reads as a larger integer than `bundle_version`;
// false when the manifest cannot be read.
bool IsPluginUpdateReady(const sketch::SketchInstance& host, std::string_view bundle_version = PluginBundleVersion());

}  // namespace sketchplugin::config

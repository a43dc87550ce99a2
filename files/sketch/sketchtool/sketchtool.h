// Sketch's command-line tool, inside the Sketch application bundle: finding
// it and starting the system's Sketch plug-in through it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace foundation::exe { class CommandRunner; }
namespace foundation::native { class AppManager; }

namespace files::sketch::sketchtool {

// The tool of the installed Sketch of `bundle_id`: the bundle's
// "Contents/Resources/sketchtool/bin/sketchtool". Fails with "sketch
// installation not found" when it is not installed or its path is unknown.
[[nodiscard]] base::Result<std::filesystem::path> GetPath(std::string_view bundle_id,
                                                          foundation::native::AppManager& apps);

// The plug-in bundle Sketch loads, the same for every Sketch variant.
[[nodiscard]] base::Result<std::filesystem::path> PluginPath();

// Runs "sketchtool run <plug-in> start" bounded by the context and returns
// when the tool has exited.
[[nodiscard]] base::Error StartPlugin(const base::Context& ctx, std::string_view bundle_id,
                                      foundation::native::AppManager& apps, foundation::exe::CommandRunner& runner);

}  // namespace files::sketch::sketchtool

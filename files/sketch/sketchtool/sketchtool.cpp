#include "files/sketch/sketchtool/sketchtool.h"

#include <fmt/format.h>

#include "foundation/desktop/config/paths.h"
#include "foundation/exe/command_runner.h"
#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"

namespace files::sketch::sketchtool {

base::Result<std::filesystem::path> GetPath(std::string_view bundle_id, foundation::native::AppManager& apps) {
  if (apps.IsInstalled(bundle_id)) {
    std::map<std::string, std::string> info = apps.Info(bundle_id);
    std::string listed;
    for (const auto& [key, value] : info) listed += fmt::format("{}{}:{}", listed.empty() ? "" : " ", key, value);
    foundation::logger::Default()->Log("map[" + listed + "]");
    if (auto path = info.find("path"); path != info.end()) {
      return (std::filesystem::path(path->second) / "Contents/Resources/sketchtool/bin/sketchtool").lexically_normal();
    }
  }
  return std::unexpected(base::Error::New("sketch installation not found"));
}

base::Result<std::filesystem::path> PluginPath() {
  // The application-data folder is the home's Library/Application Support.
  auto app_data = foundation::desktop::config::AppDataPath();
  if (!app_data) return std::unexpected(base::Wrap(app_data.error(), "Could not get home directory path"));
  return *app_data / "com.bohemiancoding.sketch3" / "Plugins" / "Varnel.sketchplugin";
}

base::Error StartPlugin(const base::Context& ctx, std::string_view bundle_id, foundation::native::AppManager& apps,
                        foundation::exe::CommandRunner& runner) {
  auto tool = GetPath(bundle_id, apps);
  if (!tool) return base::Wrap(tool.error(), "Could not get sketchtool path");
  auto plugin = PluginPath();
  if (!plugin) return base::Wrap(plugin.error(), "Could not get Varnel sketch plugin path");
  auto run = runner.RunWithContext(ctx, tool->string(), {"run", plugin->string(), "start"});
  if (!run) return base::Wrap(run.error(), "Could not run sketchtool command");
  return {};
}

}  // namespace files::sketch::sketchtool

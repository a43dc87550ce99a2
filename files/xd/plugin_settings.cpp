/*
 * Joins path parts into the list of plug-in folders; the folders themselves are not looked up on
 * disk, so one in the result need not exist.
 */
#include "files/xd/plugin_settings.h"

#include "foundation/desktop/config/paths.h"

namespace files::xd {

base::Result<std::vector<std::filesystem::path>> PluginSettingsDirs(bool development) {
  auto base = foundation::desktop::config::AppDataPath();
  if (!base) return std::unexpected(base::Wrap(base.error(), "could not get app data path"));
  std::vector<std::filesystem::path> dirs;
  for (std::string_view app : kAppFolderNames) {
    dirs.push_back(*base / "Adobe" / app / "plugin_settings" / "com.varnelapp.xdplugin");
  }
  // The flag changes this last path alone; the four above it are the same either way.
  dirs.push_back(*base / "Adobe" / "UXP" / "PluginsStorage" / "SPRK" / (development ? "Developer" : "External") /
                 "com.varnelapp.xdplugin" / "PluginData");
  return dirs;
}

}  // namespace files::xd

#include "VarnelSketchPlugin/config/plugin_utils.h"

#include <dlfcn.h>

#include "VarnelSketchPlugin/config/general_utils.h"
#include "VarnelSketchPlugin/sketch/sketch_instance.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "platform/apps/bundles.h"

namespace sketchplugin::config {

std::string BundleVersionAround(const std::filesystem::path& file) {
  for (auto folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (auto bundle = platform::apps::ReadBundle(folder)) {
      auto version = bundle->info.find("CFBundleVersion");
      return version == bundle->info.end() ? std::string() : version->second;
    }
    if (folder == folder.root_path()) break;
  }
  return {};
}

std::string PluginBundleVersion() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PluginBundleVersion), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  return BundleVersionAround(std::filesystem::absolute(info.dli_fname, ec));
}

bool IsPluginUpdateReady(const sketch::SketchInstance& host, std::string_view bundle_version) {
  auto data = base::ReadFile(host.SketchPluginsDirectory() / "Varnel.sketchplugin/Contents/Sketch/manifest.json");
  if (!data) return false;
  auto manifest = base::json::Decode(*data, {.keep_integers = true});
  if (!manifest || !manifest->IsMap()) return false;
  const auto* version = manifest->AsMap().Find("version");
  if (!version) return false;
  int64_t available = 0;
  if (version->IsInt()) {
    available = version->AsInt();
  } else if (version->IsDouble()) {
    available = static_cast<int64_t>(version->AsDouble());
  } else if (version->IsText()) {
    available = IntegerValue(version->AsText());
  }
  return available > IntegerValue(bundle_version);
}

}  // namespace sketchplugin::config

#include "VarnelSketchPlugin/config/plugin_utils.h"

#include <dlfcn.h>

#include <optional>

#include "VarnelSketchPlugin/config/general_utils.h"
#include "VarnelSketchPlugin/sketch/sketch_instance.h"
#include "base/file.h"
#include "base/json/decode.h"
#include "platform/apps/bundles.h"

namespace sketchplugin::config {

namespace {

// The bundle folder nearest around `file`.
std::optional<std::filesystem::path> BundleFolderAround(const std::filesystem::path& file) {
  for (auto folder = file.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (platform::apps::ReadBundle(folder)) return folder;
    if (folder == folder.root_path()) break;
  }
  return std::nullopt;
}

// The file of the library that holds the plug-in's code; empty when unknown.
std::filesystem::path PluginLibraryFile() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&PluginLibraryFile), &info) == 0 || !info.dli_fname) return {};
  std::error_code ec;
  return std::filesystem::absolute(info.dli_fname, ec);
}

}  // namespace

std::string BundleVersionAround(const std::filesystem::path& file) {
  auto folder = BundleFolderAround(file);
  auto bundle = folder ? platform::apps::ReadBundle(*folder) : std::nullopt;
  if (!bundle) return {};
  auto version = bundle->info.find("CFBundleVersion");
  return version == bundle->info.end() ? std::string() : version->second;
}

std::string PluginBundleVersion() {
  const auto library = PluginLibraryFile();
  return library.empty() ? std::string() : BundleVersionAround(library);
}

std::filesystem::path PluginResourceURL(std::string_view name, std::string_view type) {
  const std::string file = std::string(name) + "." + std::string(type);
  const auto library = PluginLibraryFile();
  if (auto folder = library.empty() ? std::nullopt : BundleFolderAround(library)) {
    return *folder / "Contents/Resources" / file;
  }
  return std::filesystem::path(VARNEL_PLUGIN_RESOURCES_DIR) / file;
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

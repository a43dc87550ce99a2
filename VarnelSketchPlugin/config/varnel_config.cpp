#include "VarnelSketchPlugin/config/varnel_config.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "VarnelSketchPlugin/hostapi/defaults.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "base/json/encode.h"
#include "platform/apps/bundles.h"

namespace sketchplugin::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kConfigKey = "varnel-config";
constexpr std::string_view kFeaturesKey = "varnel-features";

fs::path Home() {
  const char* home = std::getenv("HOME");
  return home ? home : "/";
}

// A boolean as the settings may hold it: true/false or a number.
bool Truthy(const base::json::Value& value) {
  if (value.IsBool()) return value.AsBool();
  if (value.IsNumber()) return value.AsNumber() != 0;
  return false;
}

std::string Dump(const base::json::Map& map) {
  auto text = base::json::Encode(map);
  return text ? *text : std::string("{}");
}

std::optional<base::json::Map> MapOf(const hostapi::UserDefaults& defaults, std::string_view key) {
  auto value = defaults.ObjectForKey(key);
  if (!value || !value->IsMap()) return std::nullopt;
  return value->AsMap();
}

}  // namespace

std::shared_ptr<VarnelConfig> VarnelConfig::ConfigFromUserDefaults(hostapi::UserDefaults& user_defaults) {
  std::shared_ptr<VarnelConfig> config(new VarnelConfig(user_defaults));
  const base::json::Map read = MapOf(user_defaults, kConfigKey).value_or(base::json::Map());
  auto copy = [&](std::string_view key, bool text, auto fallback) {
    const auto* value = read.Find(key);
    if (value && (text ? value->IsText() : value->IsBool() || value->IsNumber())) {
      config->config_.Set(key, value->Clone());
    } else {
      config->config_.Set(key, fallback());
    }
  };
  copy("env", true, [] { return base::json::Value("release"); });
  copy("storePath", true, [] { return base::json::Value(DefaultVarnelStorePath().string()); });
  copy("cliPath", true, [&] { return base::json::Value(config->DefaultCLIPath().string()); });
  copy("librariesEnabled", false, [] { return base::json::Value(true); });
  copy("trace", false, [] { return base::json::Value(false); });

  // The standard defaults are the whole process's: later reads see these too.
  user_defaults.AddSuiteNamed("com.github.Electron");
  user_defaults.AddSuiteNamed(kDesktopBundleId);
  if (auto err = user_defaults.SetObjectForKey("NSShowAppCentricOpenPanelInsteadOfUntitledFile", true)) {
    logging::Logger()->error("could not write user defaults: {}", err.Message());
  }
  config->LogInDevelopment();
  return config;
}

std::shared_ptr<VarnelConfig> VarnelConfig::ConfigFromConfig(const VarnelConfig& old,
                                                             const base::json::Map& new_values) {
  std::shared_ptr<VarnelConfig> config(new VarnelConfig(old.user_defaults_));
  config->config_ = old.Dict();
  for (const auto& [key, value] : new_values) config->config_.Set(key, value.Clone());
  if (config->IsDevelopmentEnvironment() || config->IsTestEnvironment()) {
    logging::Logger()->info("Config: {}", Dump(new_values));
  }
  return config;
}

void VarnelConfig::LogInDevelopment() const {
  if (IsDevelopmentEnvironment() || IsTestEnvironment()) logging::Logger()->info("Config: {}", Dump(Dict()));
}

fs::path VarnelConfig::CliPathWithAppPath(const fs::path& app_path) {
  constexpr std::string_view kInside = "Contents/Resources/app.asar.unpacked/node_modules/@kelvane/varnel-cli/bin/";
  return app_path.string() + "/" + std::string(kInside) + (IsAppleSilicon() ? "arm64/varnel-cli" : "varnel-cli");
}

bool VarnelConfig::CliExistsAtAppPath(const fs::path& app_path) {
  // Only a program that this user or the system put there is run.
  struct stat st;
  if (stat(CliPathWithAppPath(app_path).c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_uid == getuid() || st.st_uid == 0);
}

bool VarnelConfig::IsAppleSilicon() {
#if defined(__aarch64__)
  return true;
#else
  // No translation of x86_64 programs here: the process runs natively.
  return false;
#endif
}

fs::path VarnelConfig::DefaultCLIPathOfInstalledApp() {
  // Only a bundle of the desktop application's own identifier counts, in the
  // usual folders first, then wherever the application folders hold it.
  auto is_desktop_app = [](const fs::path& path) {
    auto bundle = platform::apps::ReadBundle(path);
    if (!bundle) return false;
    auto id = bundle->info.find("CFBundleIdentifier");
    return id != bundle->info.end() && id->second == kDesktopBundleId && CliExistsAtAppPath(path);
  };
  fs::path app = "/Applications/Varnel.app";
  if (!is_desktop_app(app)) {
    if (is_desktop_app(Home() / "Applications" / "Varnel.app")) {
      app = Home() / "Applications" / "Varnel.app";
    } else if (auto found = platform::apps::FindBundle(kDesktopBundleId); found && is_desktop_app(found->path)) {
      app = found->path;
    }
  }
  logging::Logger()->info("Using Varnel at {}", app.string());
  return CliPathWithAppPath(app);
}

fs::path VarnelConfig::DefaultVarnelSupportPath() { return Home().string() + "/Library/Application Support/Varnel"; }

fs::path VarnelConfig::DefaultCLIPath() const {
  if (IsDevelopmentEnvironment()) {
    auto path = user_defaults_.ObjectForKey("varnel-cli-path");
    std::error_code ec;
    if (path && path->IsText() && fs::exists(path->AsText(), ec)) return path->AsText();
  }
  return DefaultCLIPathOfInstalledApp();
}

std::string VarnelConfig::Text(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto* value = config_.Find(key);
  return value && value->IsText() ? value->AsText() : std::string();
}

bool VarnelConfig::Bool(std::string_view key) const {
  std::lock_guard lock(mu_);
  const auto* value = config_.Find(key);
  return value && Truthy(*value);
}

std::string VarnelConfig::Env() const { return Text("env"); }
std::string VarnelConfig::StorePath() const { return Text("storePath"); }
std::string VarnelConfig::CliPath() const { return Text("cliPath"); }
bool VarnelConfig::LibrariesEnabled() const { return Bool("librariesEnabled"); }
bool VarnelConfig::TracingEnabled() const { return Bool("trace"); }

void VarnelConfig::SetCliPath(std::string path) {
  std::lock_guard lock(mu_);
  config_.Set("cliPath", std::move(path));
}

bool VarnelConfig::HasFeature(std::string_view name) const {
  auto features = MapOf(user_defaults_, kFeaturesKey);
  if (!features) return false;
  const auto* value = features->Find(name);
  return value && Truthy(*value);
}

std::vector<std::string> VarnelConfig::EnabledFeatures() const {
  std::vector<std::string> names;
  auto features = MapOf(user_defaults_, kFeaturesKey);
  if (!features) return names;
  for (const auto& [name, value] : *features) {
    if (Truthy(value)) names.emplace_back(name);
  }
  return names;
}

base::json::Map VarnelConfig::Dict() const {
  std::lock_guard lock(mu_);
  return config_.Clone();
}

}  // namespace sketchplugin::config

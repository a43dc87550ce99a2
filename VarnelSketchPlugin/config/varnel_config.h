// The plug-in's settings, written by the desktop application into user
// defaults ("varnel-config", and the switches in "varnel-features") or pushed
// over the socket, and where the desktop application's varnel-cli is when no
// path was given.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace sketchplugin::hostapi {
class UserDefaults;
}

namespace sketchplugin::config {

inline constexpr std::string_view kDesktopBundleId = "com.kelvane.varnel-desktop";

class VarnelConfig {
 public:
  // Reads "varnel-config" from the standard defaults, filling the defaults
  // of missing keys, then adds the desktop application's suites to them.
  static std::shared_ptr<VarnelConfig> ConfigFromUserDefaults(hostapi::UserDefaults& user_defaults);
  // A new configuration: the old keys with every key of `new_values` written
  // over them; the old one is not changed.
  static std::shared_ptr<VarnelConfig> ConfigFromConfig(const VarnelConfig& config, const base::json::Map& new_values);

  // varnel-cli inside the first installed desktop application found.
  static std::filesystem::path DefaultCLIPathOfInstalledApp();
  static std::filesystem::path CliPathWithAppPath(const std::filesystem::path& app_path);
  // A regular file owned by the user or by root at CliPathWithAppPath.
  static bool CliExistsAtAppPath(const std::filesystem::path& app_path);
  static bool IsAppleSilicon();

  std::string Env() const;
  std::string StorePath() const;
  std::string CliPath() const;
  void SetCliPath(std::string path);
  bool LibrariesEnabled() const;
  bool TracingEnabled() const;

  // Switches are read from user defaults on every query.
  bool HasFeature(std::string_view name) const;
  std::vector<std::string> EnabledFeatures() const;
  bool VarneldEnabled() const { return HasFeature("varnel-daemon"); }
  bool QuickCommitInPluginEnabled() const { return HasFeature("quick-commit-in-plugin"); }
  bool MasterToMainEnabled() const { return HasFeature("master-to-main"); }

  bool IsDevelopmentEnvironment() const { return Env() == "dev"; }
  bool IsTestEnvironment() const { return Env() == "test"; }

  // A copy of the settings (for logging).
  base::json::Map Dict() const;

  static std::filesystem::path DefaultVarnelSupportPath();
  static std::filesystem::path DefaultVarnelStorePath() { return DefaultVarnelSupportPath(); }
  // In "dev", "varnel-cli-path" of user defaults when a file is there;
  // otherwise DefaultCLIPathOfInstalledApp.
  std::filesystem::path DefaultCLIPath() const;

 private:
  explicit VarnelConfig(hostapi::UserDefaults& user_defaults) : user_defaults_(user_defaults) {}
  std::string Text(std::string_view key) const;
  bool Bool(std::string_view key) const;
  void LogInDevelopment() const;

  hostapi::UserDefaults& user_defaults_;
  mutable std::mutex mu_;  // guards config_: SetCliPath runs on another queue than the readers
  base::json::Map config_;
};

}  // namespace sketchplugin::config

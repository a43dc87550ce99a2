// User-defaults suites of the stand-in: XML property lists named after their
// domain in $HOME/Library/Preferences, read on every look-up and replaced
// whole on every change.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "VarnelSketchPlugin/hostapi/defaults.h"

namespace sketchplugin::host {

class PlistDefaults : public hostapi::UserDefaults {
 public:
  explicit PlistDefaults(std::string domain);

  std::optional<base::json::Value> ObjectForKey(std::string_view key) const override;
  base::Error SetObjectForKey(std::string_view key, const base::json::Value& value) override;
  base::Error RemoveObjectForKey(std::string_view key) override;
  void AddSuiteNamed(std::string_view domain) override;

  // $HOME/Library/Preferences/<domain>.plist
  std::filesystem::path Path() const;
  static std::filesystem::path PathOf(std::string_view domain);

 private:
  base::Result<base::json::Map> Load() const;
  static base::Result<base::json::Map> LoadDomain(std::string_view domain);
  base::Error Store(const base::json::Map& values);

  const std::string domain_;
  std::mutex mu_;  // one change at a time within the process
  mutable std::mutex suites_mu_;  // guards suites_
  std::vector<std::string> suites_;
};

}  // namespace sketchplugin::host

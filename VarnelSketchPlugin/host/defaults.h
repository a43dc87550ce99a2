// User-defaults suites of the stand-in: XML property lists named after their
// domain in $HOME/Library/Preferences, read on every look-up and replaced
// whole on every change.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "VarnelSketchPlugin/hostapi/defaults.h"

namespace sketchplugin::host {

class PlistDefaults : public hostapi::UserDefaults {
 public:
  explicit PlistDefaults(std::string domain);

  std::optional<base::json::Value> ObjectForKey(std::string_view key) const override;
  base::Error SetObjectForKey(std::string_view key, const base::json::Value& value) override;
  base::Error RemoveObjectForKey(std::string_view key) override;

  // $HOME/Library/Preferences/<domain>.plist
  std::filesystem::path Path() const;

 private:
  base::Result<base::json::Map> Load() const;
  base::Error Store(const base::json::Map& values);

  const std::string domain_;
  std::mutex mu_;  // one change at a time within the process
};

}  // namespace sketchplugin::host

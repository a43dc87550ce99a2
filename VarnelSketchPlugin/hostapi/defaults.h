// User defaults: one suite of settings of a domain ("com.varnelapp.desktop").
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // The value as it is stored now (read afresh: other processes write it).
  virtual std::optional<base::json::Value> ObjectForKey(std::string_view key) const = 0;
  [[nodiscard]] virtual base::Error SetObjectForKey(std::string_view key, const base::json::Value& value) = 0;
  [[nodiscard]] virtual base::Error RemoveObjectForKey(std::string_view key) = 0;
  // Adds a domain searched after this one's own (and earlier added ones) by
  // ObjectForKey; writes still go to the own domain. Adding one twice does nothing.
  virtual void AddSuiteNamed(std::string_view domain) = 0;
};

}  // namespace sketchplugin::hostapi

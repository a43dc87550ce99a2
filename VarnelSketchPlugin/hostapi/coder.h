// The keyed coder that model objects encode themselves into and are
// initialised from (`encodeWithCoder:`, `initWithUnarchiver:`).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace sketchplugin::hostapi {

class KeyedCoder {
 public:
  virtual ~KeyedCoder() = default;
  virtual void EncodeObject(std::string_view key, const base::json::Value& value) = 0;
  virtual std::optional<base::json::Value> DecodeObjectForKey(std::string_view key) = 0;
  // The keys a decoding coder holds, in its order.
  virtual std::vector<std::string> AllKeys() const = 0;
};

}  // namespace sketchplugin::hostapi

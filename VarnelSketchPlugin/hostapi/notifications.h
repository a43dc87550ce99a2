// In-process and distributed notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace sketchplugin::hostapi {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the sender (a document, say); null for none
  base::json::Map user_info;
};

using NotificationHandler = std::function<void(const Notification&)>;
using ObserverToken = uint64_t;

class NotificationCenter {
 public:
  virtual ~NotificationCenter() = default;
  // Observes `name` from `object` (from any sender when null).
  virtual ObserverToken AddObserver(std::string_view name, const void* object, NotificationHandler handler) = 0;
  virtual void RemoveObserver(ObserverToken token) = 0;
  // Delivers at once, on the calling thread, to the observers registered now.
  virtual void Post(const Notification& notification) = 0;
};

}  // namespace sketchplugin::hostapi

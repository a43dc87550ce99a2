/*
 * Keeps observers by token and passes each posted notification to the handlers that match its name
 * and object. Registration, removal and matching share mu_, while the handlers themselves run from
 * a copied list.
 */
#include "VarnelSketchPlugin/host/notifications.h"

#include <utility>
#include <vector>

namespace sketchplugin::host {

hostapi::ObserverToken StandInCenter::AddObserver(std::string_view name, const void* object,
                                                  hostapi::NotificationHandler handler) {
  std::lock_guard lock(mu_);
  auto token = next_token_++;
  observers_.emplace(token, Observer{std::string(name), object, std::move(handler)});
  return token;
}

// An unknown token is ignored. A Post that has already copied the handler may still call it after
// this returns.
void StandInCenter::RemoveObserver(hostapi::ObserverToken token) {
  std::lock_guard lock(mu_);
  observers_.erase(token);
}

void StandInCenter::Post(const hostapi::Notification& notification) {
  // Handlers run outside the lock: they may observe, remove or post.
  std::vector<hostapi::NotificationHandler> handlers;
  {
    std::lock_guard lock(mu_);
    for (const auto& [token, observer] : observers_) {
      if (observer.name != notification.name) continue;
      // An observer registered with a null object hears the name from any sender.
      if (observer.object != nullptr && observer.object != notification.object) continue;
      handlers.push_back(observer.handler);
    }
  }
  for (const auto& handler : handlers) handler(notification);
}

}  // namespace sketchplugin::host

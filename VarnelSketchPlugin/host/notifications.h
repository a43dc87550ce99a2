// A notification center of the stand-in: observers by name and sender,
// delivery on the posting thread.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "VarnelSketchPlugin/hostapi/notifications.h"

namespace sketchplugin::host {

class StandInCenter : public hostapi::NotificationCenter {
 public:
  hostapi::ObserverToken AddObserver(std::string_view name, const void* object,
                                     hostapi::NotificationHandler handler) override;
  void RemoveObserver(hostapi::ObserverToken token) override;
  void Post(const hostapi::Notification& notification) override;

 private:
  struct Observer {
    std::string name;
    const void* object;
    hostapi::NotificationHandler handler;
  };
  std::mutex mu_;  // guards observers_ and next_token_
  std::map<hostapi::ObserverToken, Observer> observers_;
  hostapi::ObserverToken next_token_ = 1;
};

}  // namespace sketchplugin::host

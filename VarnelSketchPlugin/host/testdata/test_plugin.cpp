// A plug-in for sketchhost's tests: on startup it says so through the host's
// link opener, and answers the distributed "com.example.ping" by opening
// "test://pong"; it publishes a window model counting the pings.
#include <atomic>

#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/notifications.h"
#include "VarnelSketchPlugin/hostapi/queue.h"

extern "C" void startup(sketchplugin::hostapi::Host* host) {
  host->OpenURL(host->Queues().IsMainQueue() ? "test://started-on-main" : "test://started");
  static std::atomic<int> pings{0};
  host->PublishPanel("pings", [] { return base::json::Value(pings.load()); });
  host->DistributedCenter().AddObserver("com.example.ping", nullptr, [host](const auto&) {
    ++pings;
    host->OpenURL("test://pong");
  });
}

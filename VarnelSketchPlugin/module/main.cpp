// The plug-in's entry point as Sketch loads it: the host calls `startup`
// once, on its main queue, with itself. The plug-in lives until the process
// ends (Sketch never unloads a plug-in), so it is never destroyed: its
// queues, server and observers stay with the host to the end.
#include "VarnelSketchPlugin/bootstrap/bootstrap.h"
#include "VarnelSketchPlugin/hostapi/host.h"

extern "C" __attribute__((visibility("default"))) void startup(sketchplugin::hostapi::Host* host) {
  static sketchplugin::bootstrap::VarnelPlugin* plugin = new sketchplugin::bootstrap::VarnelPlugin(*host);
  plugin->Startup();
}

// The plug-in's logger. Until StartFileLogging it writes nowhere; after it,
// every message goes to the rolling log files of LogFileManager only.
#pragma once

#include <memory>
#include <mutex>

#include "base/error.h"

namespace spdlog {
class logger;
namespace sinks {
template <typename Mutex>
class dist_sink;
}
}  // namespace spdlog

namespace sketchplugin::logging {

// The plug-in's logger (never null).
std::shared_ptr<spdlog::logger> Logger();

// The one sink of Logger(): its destinations can be swapped while other
// threads log (the logger's own sink list cannot).
std::shared_ptr<spdlog::sinks::dist_sink<std::mutex>> Destinations();

// Makes the rolling file sink, with the plug-in's line layout, the only
// destination of Logger(). Calling it again starts over in the same folder.
void StartFileLogging();

}  // namespace sketchplugin::logging

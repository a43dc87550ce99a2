// The plug-in's logger. Until StartFileLogging it writes nowhere; after it,
// every message goes to the rolling log files of LogFileManager only.
#pragma once

#include <memory>

#include "base/error.h"

namespace spdlog {
class logger;
}

namespace sketchplugin::logging {

// The plug-in's logger (never null).
std::shared_ptr<spdlog::logger> Logger();

// Makes the rolling file sink, with the plug-in's line layout, the only
// destination of Logger(). Calling it again starts over in the same folder.
void StartFileLogging();

}  // namespace sketchplugin::logging

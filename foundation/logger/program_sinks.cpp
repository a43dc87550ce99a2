/*
 * Registers the system log before touching the file, so that a failure to resolve or open the file
 * already has a sink to reach. A failure ends the setup without undoing that first sink.
 */
#include "foundation/logger/program_sinks.h"

#include "foundation/desktop/config/paths.h"
#include "foundation/logger/file_logger.h"
#include "foundation/logger/native_logger.h"

namespace foundation::logger {

void AddProgramSinks(std::string_view file_name, int64_t limit) {
  Default()->AddLogger(std::make_shared<NativeLogger>());
  auto path = desktop::config::LogFilePath(file_name);
  if (!path) {
    Default()->Errorf("could not resolve the log file: {}", path.error());
    return;
  }
  auto sink = NewFileLoggerWithSizeLimit(*path, limit);
  if (!sink) {
    Default()->Errorf("{}", sink.error());
    return;
  }
  Default()->AddLogger(*sink);
}

}  // namespace foundation::logger

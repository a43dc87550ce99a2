// The life of one varnel-cli process: what is set up before the command tree
// runs, the signal task, the kill watcher, the capture of unexpected failures
// and the single way out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "varnel-cli/cmdfmt/output.h"

namespace foundation::tracing {
class Span;
}

namespace cli::cmd {

// The build settings.
struct BuildSettings {
  std::string Version;
  std::string CrashReportEnvironment;  // "DEV" turns crash reporting off
  std::string CrashReportEndpoint;     // empty: RAVEN_DSN
  bool Debug = false;                  // leaves unexpected failures uncaught
};
BuildSettings DefaultBuildSettings();

// The process's arguments, program path first; kept by main.
void SetProcessArgs(std::vector<std::string> args);
const std::vector<std::string>& ProcessArgs();

// Blocks the termination signals on the calling thread, so on every thread
// started after it. Call first thing in main.
void BlockTerminationSignals();

// The start-up steps of main, then Execute; never returns.
[[noreturn]] void Main(const BuildSettings& settings);

// Runs the command tree once and returns the exit status 0, 1 or 2.
int ExecuteOnce(const BuildSettings& settings);

// The only way out: closes the plug-in clients and the log manager, then ends
// the process. The first call wins; later ones, on any task, wait for it.
[[noreturn]] void Exit(int status);

// Closes every plug-in client of the process.
void CloseClients();

// Ends the process with status 1 once ctx is done, printing nothing.
void StartKillWatcher(const base::Context& ctx);

// What the design calls raising an unexpected failure: captured at the end
// of the command as an "exception" line and exit status 1.
struct UnexpectedFailure : std::exception {
  explicit UnexpectedFailure(base::Error e) : err(std::move(e)) {}
  const char* what() const noexcept override { return err.Message().c_str(); }
  base::Error err;
};
[[noreturn]] void RaiseUnexpected(base::Error err);

// The error line and exit status of an unexpected failure with this text.
std::pair<cmdfmt::JsonError, int> CapturedFailureLine(std::string_view text);

// The arguments as they may be logged, reported and tagged: no user
// identities or tokens, flags at their defaults dropped.
std::vector<std::string> FilteredArgv(const std::vector<std::string>& argv);
std::string JoinArgs(const std::vector<std::string>& args);

// "245ms" under a second, else hours, minutes and seconds ("2m3.004s").
std::string DurationText(std::chrono::nanoseconds d);

// Raises the soft open-file limit to 10240 when it is lower (and the hard
// one with it when that is lower too); failures are logged.
void TryEnsureReasonableULimit();

// The command's span, a child of the --trace parent when that reads.
std::pair<std::shared_ptr<foundation::tracing::Span>, base::Context> StartNewCLISpan(const base::Context& ctx,
                                                                                     std::string_view command_name);

}  // namespace cli::cmd

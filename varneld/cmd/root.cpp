/*
 * Parses the command line, hands it to Start or Stop and ends the process with the result.
 * BuildSettings first gathers the version, the crash report values and the waits from build-time
 * macros and environment variables, and Main takes them unchanged. Main sets up the log sinks and
 * crash reporting before it parses, so that a bad command line already reaches the log. Control
 * then leaves through Exit: with status 0 for success, help or version, and with status 1 by way
 * of Fail, which prints and logs the message first.
 */
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/text.h"
#include "foundation/logger/filter.h"
#include "foundation/logger/logger.h"
#include "foundation/logger/program_sinks.h"
#include "foundation/ravenclient/ravenclient.h"
#include "varneld/cmd/cmd.h"

#ifndef VARNELD_CRASH_REPORT_ENDPOINT
#define VARNELD_CRASH_REPORT_ENDPOINT ""
#endif
#ifndef VARNELD_CRASH_REPORT_ENVIRONMENT
#define VARNELD_CRASH_REPORT_ENVIRONMENT "release"
#endif

namespace varneld::cmd {
namespace {

namespace logger = foundation::logger;

// Accepts a whole positive decimal number of milliseconds. Unset, empty, zero, negative or partly
// numeric values give the fallback: "250" is 250 ms, while "250ms" leaves end on the "m" and is
// refused.
std::chrono::milliseconds WaitFromEnv(const char* name, std::chrono::milliseconds fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  long long ms = std::strtoll(v, &end, 10);
  return (*end == '\0' && ms > 0) ? std::chrono::milliseconds(ms) : fallback;
}

// The command's failure as the end of the invocation reports it.
[[noreturn]] void Fail(const std::vector<std::string>& args, const std::string& message) {
  std::fprintf(stderr, "Error: %s\n", message.c_str());
  std::vector<std::string> logged = args;
  // args[0] is whatever path the program was called by; the log gets a fixed name in its place.
  if (!logged.empty()) logged[0] = "varneld";
  logger::Default()->Errorf("failed running command: {}\n{}", logger::FilteredCommandLine(logged), message);
  Exit(1);
}

}  // namespace

Settings BuildSettings() {
  Settings s;
  const char* version = std::getenv("VARNELD_TEST_VERSION");
  s.Version = version != nullptr && *version != '\0' ? version : VARNEL_VERSION;
  s.CrashReportEnvironment = VARNELD_CRASH_REPORT_ENVIRONMENT;
  s.CrashReportEndpoint = VARNELD_CRASH_REPORT_ENDPOINT;
  s.WatchdogInterval = WaitFromEnv("VARNELD_TEST_WATCHDOG_MS", s.WatchdogInterval);
  s.PingTimeout = WaitFromEnv("VARNELD_TEST_PING_MS", s.PingTimeout);
  s.StopTimeout = WaitFromEnv("VARNELD_TEST_STOP_MS", s.StopTimeout);
  s.RecordWait = WaitFromEnv("VARNELD_TEST_RECORD_MS", s.RecordWait);
  s.Watcher.DeletedFilesTTL = WaitFromEnv("VARNELD_TEST_WATCHER_MS", s.Watcher.DeletedFilesTTL);
  // Follows the lifetime even when the variable is unset, so one value moves both.
  s.Watcher.GCSchedule = s.Watcher.DeletedFilesTTL;
  return s;
}

[[noreturn]] void Exit(int status) {
  // std::_Exit does not flush stdio, so buffered output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  (void)logger::Default()->Close();
  // No static destructors: other tasks may still be running.
  std::_Exit(status);
}

[[noreturn]] void Main(const std::vector<std::string>& args, const Settings& settings) {
  logger::AddProgramSinks("varneld.log");
  if (settings.CrashReportEnvironment != "DEV") {
    foundation::ravenclient::Configure({.DSN = settings.CrashReportEndpoint,
                                        .Environment = settings.CrashReportEnvironment,
                                        .Release = settings.Version,
                                        .AnonymizePaths = true});
  }

  std::string env = "prod";
  bool version = false;
  StartParams params;
  CLI::App app("the varnel daemon", "varneld");
  app.add_option("-e,--env", env, "environment key to allow multiple servers")->capture_default_str();
  app.add_flag("-v,--version", version, "Print version information");
  // Zero subcommands are allowed, so that a bare call reaches the help text at the end.
  app.require_subcommand(0, 1);

  CLI::App* start = app.add_subcommand("start", "starts varneld if not running");
  // Lets options of the root follow the subcommand, as in "varneld start -e dev".
  start->fallthrough();
  start->add_flag("-d,--detach", params.detach, "run in background");
  start->add_flag("--no-lock", params.noLock, "bypass the lock");
  start->add_option("-p,--port", params.port, "port to listen on")->capture_default_str();
  start->add_option("--user-id", params.userID, "Varnel user id");
  start->add_option("--user-name", params.userName, "Varnel user name");
  start->add_option("--user-email", params.userEmail, "Varnel user email address");
  start->add_option("--user-token", params.userToken, "Varnel user auth token");
  // Set before the options are added, because capture_default_str takes the value at that moment
  // for the help text.
  params.remoteURL = std::string(config::kDefaultRemoteURL);
  params.apiURL = std::string(config::kDefaultAPIURL);
  params.dqnURL = std::string(config::kDefaultDQNURL);
  start->add_option("--remote-url", params.remoteURL, "Git remote url")->capture_default_str();
  start->add_option("--api-url", params.apiURL, "Varnel's API URL")->capture_default_str();
  start->add_option("--dqn-url", params.dqnURL, "Varnel's objects URL")->capture_default_str();
  start->add_option("--store-path", params.storePath, "Path to the Varnel data store");

  CLI::App* stop = app.add_subcommand("stop", "stop varneld if running");
  stop->fallthrough();

  std::vector<char*> argv;
  // The parser gets pointers into a copy; args stays as given for Fail and Start.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::ParseError& e) {
    // "--help" beside a word that is no command would print the root's help
    // as if the word were known.
    if (auto extra = app.remaining(); e.get_exit_code() == 0 && !extra.empty() && !start->parsed() && !stop->parsed()) {
      Fail(args, fmt::format("unknown command {} for \"varneld\"", base::Quote(extra.front())));
    }
    // A request for help arrives as a ParseError with exit code 0; app.exit prints the help and
    // returns that code.
    if (e.get_exit_code() == 0) Exit(app.exit(e));
    Fail(args, e.what());
  }

  // Checked before the subcommands: "varneld -v start" prints the version and starts nothing.
  if (version) {
    std::printf("varneld version %s\n", settings.Version.c_str());
    Exit(0);
  }
  base::Error err;
  if (start->parsed()) {
    params.env = env;
    err = Start(std::move(params), args, settings);
  } else if (stop->parsed()) {
    err = Stop(env, settings);
  } else {
    std::fputs(app.help().c_str(), stdout);
  }
  if (err) Fail(args, err.Message());
  Exit(0);
}

}  // namespace varneld::cmd

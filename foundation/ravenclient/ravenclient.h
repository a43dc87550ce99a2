// Crash reporting of the program's own failures, through one process-wide
// client and scope. Paths of the user's home are anonymised before anything
// leaves the machine.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "foundation/ravenclient/client.h"

namespace foundation::ravenclient {

struct Config {
  std::string DSN;
  std::string Environment;
  std::string Release;
  bool AnonymizePaths = false;
};

// An empty DSN takes RAVEN_DSN, an empty environment APP_ENV.
void SetDefaults(Config& config);

// Applies the defaults; with a DSN, sets up the process-wide client (a failure
// is logged as "could not set sentry: ..." and reporting stays off).
void Configure(Config config);

// While off, Report and ReportMessage send nothing.
extern std::atomic<bool> Enabled;

// Sets the scope's user; with an id, the e-mail address and user name are dropped.
void SetUser(std::string id, std::string email, std::string ip_address, std::string username, std::string name,
             base::json::Map data = {});
// One extra for every later event of the run.
void AddExtra(std::string_view key, base::json::Value value);

// Sends an error (at level error) or a message (at level info) with the given
// extras and "full-error", the anonymised whole text; with flush, waits up to
// 5 seconds for it to leave.
void Report(const base::Error& err, const base::json::Map& extras = {}, bool flush = false);
void ReportMessage(std::string_view message, const base::json::Map& extras = {}, bool flush = false);

// The deepest error on the cause chain that carries a stack, else `err`.
base::Error LastStack(const base::Error& err);

// Strips the user's home from a text: ".../Library/Application Support/Varnel"
// under a home becomes "Varnel", any other path under a home "~/".
std::string AnonymizeMessage(std::string_view text);

// The process-wide scope applied to an event (user, extras), as the client
// of another component needs it too.
void ApplyScope(Event& event);

// The before-send hook of the process-wide client: blanks personal fields and
// anonymises exception texts.
void Scrub(Event& event);

}  // namespace foundation::ravenclient

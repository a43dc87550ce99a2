// From a command's failure to its error line, log lines, crash report and
// exit status.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "varnel-cli/cmdfmt/output.h"

namespace grpc {
class Status;
}

namespace zub {
class Store;
}

namespace cli::cmd {

// The field of the first violation of the first BadRequest detail of a
// status the background service answered, or "".
std::string GetStatusViolationField(const grpc::Status& status);

// What a failure maps to.
struct MappedError {
  // The error as it stands after the service status step.
  base::Error Working = {};
  // The error line; absent when nothing matched.
  std::optional<cmdfmt::JsonError> Mapped = {};
  // Logged as an internal error, crash-reported, exit status 1.
  bool Internal = false;
};
MappedError MapError(const base::Error& err);

// The printed line and exit status of a mapped failure.
std::pair<cmdfmt::JsonError, int> Outcome(const MappedError& m, const base::Error& original);

// Maps, logs, reports and prints the failure; returns the exit status.
int HandleError(const base::Error& err, std::chrono::nanoseconds elapsed, bool development);

// The failure at the end of the cause chain.
base::Error Innermost(const base::Error& err);

// Whether the failure means that local data is missing.
bool IsMissingLocalDataErr(const base::Error& err);

struct CmdInfo;
// After "the index is locked" in a valid project, removes a lock file older
// than the age; never changes the command's outcome.
void TryAutoFix(const base::Error& err, const CmdInfo* info, const zub::Store& store,
                std::chrono::seconds stale_after = std::chrono::seconds(60));

}  // namespace cli::cmd

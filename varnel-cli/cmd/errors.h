// From a command's failure to its error line, log lines, crash report and
// exit status.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "varnel-cli/cmdfmt/output.h"

namespace zub {
class Store;
}

namespace cli::cmd {

// A status answered by the background service: its code (the RPC codes,
// 0 OK to 16 Unauthenticated), message and details. The service client puts
// it on the errors of its calls, found with base::As<ServiceStatus>.
struct ServiceStatus {
  struct FieldViolation {
    std::string Field;
    std::string Description;
  };
  struct BadRequest {
    std::vector<FieldViolation> FieldViolations;
  };
  struct ErrorInfo {
    std::string Reason;
    std::string Domain;
    std::map<std::string, std::string> Metadata;
  };
  int Code = 0;
  std::string Message;
  std::vector<std::variant<BadRequest, ErrorInfo>> Details;
};
// "rpc error: code = NotFound desc = ..."
base::Error NewServiceStatusError(ServiceStatus status);
// "NotFound" for 5; "Code(99)" for a code beyond the list.
std::string StatusCodeName(int code);

// The field of the first violation of the first BadRequest detail, or "".
std::string GetStatusViolationField(const ServiceStatus& status);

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

// Whether the failure means that local data is missing.
bool IsMissingLocalDataErr(const base::Error& err);

struct CmdInfo;
// After "the index is locked" in a valid project, removes a lock file older
// than the age; never changes the command's outcome.
void TryAutoFix(const base::Error& err, const CmdInfo* info, const zub::Store& store,
                std::chrono::seconds stale_after = std::chrono::seconds(60));

}  // namespace cli::cmd

/*
 * Turns a failed RPC's status into an error with a readable code name in its text and the status
 * itself as payload.
 */
#include "varneld/clients/errors.h"

#include <fmt/format.h>

#include <iterator>
#include <string>

namespace varneld::clients {
namespace {

// The index is the numeric status code, so the order must stay: 9 gives FailedPrecondition.
constexpr const char* kCodeNames[] = {
    "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
    "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
    "DataLoss", "Unauthenticated"};

}  // namespace

base::Error StatusError(const grpc::Status& status) {
  int code = status.error_code();
  // The bounds test guards the lookup; code 17 becomes "Code(17)".
  std::string name =
      code >= 0 && code < static_cast<int>(std::size(kCodeNames)) ? kCodeNames[code] : fmt::format("Code({})", code);
  return base::Error::WithPayload(fmt::format("rpc error: code = {} desc = {}", name, status.error_message()), status);
}

}  // namespace varneld::clients

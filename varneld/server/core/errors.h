// The one place where a handler's failure becomes an RPC status: a code, a
// message and the standard details that the command-line client reads back.
#pragma once

#include <string_view>

#include "base/error.h"

namespace grpc {
class Status;
}

namespace desktopapi::apiutil {
struct ValidationError;
struct UncommittedChangesError;
}  // namespace desktopapi::apiutil

namespace varneld::server::core {

// Each gives a status error: a base::Error whose payload is the grpc::Status
// (details in its error_details as a serialised google.rpc.Status).
// NOT_FOUND, the full text, a BadRequest violation {field, full text}.
base::Error NewNotFoundErrorWithField(const base::Error& err, std::string_view field);
// INVALID_ARGUMENT, a BadRequest violation {the error's field, its text}.
base::Error NewValidationError(const base::Error& err, const desktopapi::apiutil::ValidationError& validation);
// INTERNAL, ErrorInfo {"uncommitted_changes", "branchId": the branch}.
base::Error NewUncommittedChangesError(const base::Error& err,
                                       const desktopapi::apiutil::UncommittedChangesError& uncommitted);
// NOT_FOUND "app <bundle id> not installed", ErrorInfo {"app_not_installed", "bundleId"}.
base::Error NewAppNotInstalledError(std::string_view bundle_id);

// Maps a handler's failure by its innermost cause; success stays success.
base::Error ConvertAPIErrors(const base::Error& err);

// The status that a call ends with: the payload of a status error, else
// UNKNOWN with the error's text.
grpc::Status ToStatus(const base::Error& err);

// A status error with `code` and `message` and no details.
base::Error StatusError(int code, std::string message);

}  // namespace varneld::server::core

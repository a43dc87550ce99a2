/*
 * Turns a handler's failure into the status that ends its RPC. ConvertAPIErrors goes down to the
 * innermost cause and tries a list of matches in order; the first hit decides the code, the text
 * and the detail record. The builders pack the detail into a gRPC status and wrap that as a
 * base::Error, so that it can travel on through the interceptors until ToStatus takes the status
 * out again. As the first match wins, the place of a new mapping in the list matters.
 */
#include "varneld/server/core/errors.h"

#include <grpcpp/support/status.h>

#include <string>

#include "desktop-api/apiutil/errors.h"
#include "foundation/api/api.h"
#include "foundation/core/rate_limit.h"
#include "foundation/desktop/app_not_installed.h"
#include "varneld/clients/errors.h"
#include "varneld/proto/google/rpc/error_details.pb.h"
#include "varneld/proto/google/rpc/status.pb.h"
#include "zub/errors.h"
#include "zub/project_lock.h"

namespace varneld::server::core {
namespace {

namespace apiutil = desktopapi::apiutil;

base::Error FromStatus(const grpc::Status& status) { return clients::StatusError(status); }

// A status with one detail record; a detail that cannot be packed gives the
// packing failure instead, as the caller then has nothing sound to send.
template <class Detail>
base::Error WithDetail(grpc::StatusCode code, const std::string& message, const Detail& detail) {
  // Code and message are stored twice, in this record, which travels serialised in the error
  // details, and in the gRPC status itself. Keep both equal, as a client may read either.
  google::rpc::Status rpc;
  rpc.set_code(code);
  rpc.set_message(message);
  if (!rpc.add_details()->PackFrom(detail)) {
    return FromStatus(grpc::Status(grpc::StatusCode::INTERNAL, "could not attach error details"));
  }
  return FromStatus(grpc::Status(code, message, rpc.SerializeAsString()));
}

google::rpc::BadRequest Violation(std::string_view field, const std::string& description) {
  google::rpc::BadRequest bad_request;
  auto* violation = bad_request.add_field_violations();
  violation->set_field(std::string(field));
  violation->set_description(description);
  return bad_request;
}

google::rpc::ErrorInfo Info(std::string_view reason, std::string_view key, std::string_view value) {
  google::rpc::ErrorInfo info;
  info.set_reason(std::string(reason));
  (*info.mutable_metadata())[std::string(key)] = std::string(value);
  return info;
}

// Follows the causes down to an error that has none; an error without a cause comes back as it is.
base::Error Innermost(const base::Error& err) {
  base::Error e = err;
  while (e.Cause()) e = e.Cause();
  return e;
}

}  // namespace

base::Error StatusError(int code, std::string message) {
  return FromStatus(grpc::Status(static_cast<grpc::StatusCode>(code), std::move(message)));
}

base::Error NewNotFoundErrorWithField(const base::Error& err, std::string_view field) {
  return WithDetail(grpc::StatusCode::NOT_FOUND, err.Message(), Violation(field, err.Message()));
}

base::Error NewValidationError(const base::Error& err, const apiutil::ValidationError& validation) {
  return WithDetail(grpc::StatusCode::INVALID_ARGUMENT, err.Message(), Violation(validation.Field, err.Message()));
}

base::Error NewUncommittedChangesError(const base::Error& err, const apiutil::UncommittedChangesError& uncommitted) {
  return WithDetail(grpc::StatusCode::INTERNAL, err.Message(),
                    Info("uncommitted_changes", "branchId", uncommitted.BranchID));
}

base::Error NewAppNotInstalledError(std::string_view bundle_id) {
  return WithDetail(grpc::StatusCode::NOT_FOUND, "app " + std::string(bundle_id) + " not installed",
                    Info("app_not_installed", "bundleId", bundle_id));
}

base::Error ConvertAPIErrors(const base::Error& err) {
  if (!err) return {};
  const base::Error cause = Innermost(err);
  const std::string& text = err.Message();

  struct FieldRow {
    const base::Error* sentinel;
    const char* field;
  };
  static const FieldRow kNotFound[] = {
      {&zub::ErrProjectNotFound, "project"}, {&zub::ErrBranchNotFound, "branch"}, {&zub::ErrCommitNotFound, "commit"}};
  for (const auto& row : kNotFound) {
    // Matches on the cause but passes `err`, which keeps the wrappers' text: "get: branch not
    // found" becomes NOT_FOUND with that full text and the field "branch".
    if (cause == *row.sentinel) return NewNotFoundErrorWithField(err, row.field);
  }
  struct CodeRow {
    const base::Error* sentinel;
    grpc::StatusCode code;
  };
  static const CodeRow kAPI[] = {{&foundation::api::ErrUnauthorized, grpc::StatusCode::UNAUTHENTICATED},
                                 {&foundation::api::ErrForbidden, grpc::StatusCode::PERMISSION_DENIED},
                                 {&foundation::api::ErrNotFound, grpc::StatusCode::NOT_FOUND},
                                 {&foundation::api::ErrTooManyRequests, grpc::StatusCode::RESOURCE_EXHAUSTED},
                                 {&foundation::api::ErrServiceUnavailable, grpc::StatusCode::UNAVAILABLE}};
  for (const auto& row : kAPI) {
    if (cause == *row.sentinel) return StatusError(row.code, text);
  }
  if (cause == apiutil::ErrNoMatchingFile || cause == apiutil::ErrNoMatchingLayerFile) {
    return NewNotFoundErrorWithField(err, "file");
  }
  if (cause == apiutil::ErrNoMatchingLayer) return NewNotFoundErrorWithField(err, "layer");
  if (std::string_view field = apiutil::FieldOfMissing(cause); !field.empty()) {
    return NewNotFoundErrorWithField(err, field);
  }
  if (cause == apiutil::ErrFilesOpen) return StatusError(grpc::StatusCode::UNKNOWN, apiutil::ErrFilesOpen.Message());
  // Passes `cause`, not `err`, so the message is the validation error's own text without what
  // wrappers added.
  if (const auto* v = cause.Payload<apiutil::ValidationError>()) return NewValidationError(cause, *v);
  if (const auto* a = cause.Payload<foundation::desktop::AppNotInstalledError>()) {
    return NewAppNotInstalledError(a->BundleID);
  }
  if (const auto* u = cause.Payload<apiutil::UncommittedChangesError>()) return NewUncommittedChangesError(cause, *u);
  // The command-line program reads the message as what is missing.
  if (const auto* missing = cause.Payload<zub::MissingUserError>()) {
    return StatusError(grpc::StatusCode::UNAUTHENTICATED, missing->Missing);
  }
  // Searches from `err` instead of testing `cause`, so a busy error that has a cause of its own is
  // still found.
  if (const auto* busy = base::As<zub::ProjectBusyError>(err)) {
    return WithDetail(grpc::StatusCode::ABORTED, text, Info("project_busy", "lock", busy->Lock));
  }
  if (std::string_view field = apiutil::FieldOfRefusal(cause); !field.empty()) {
    return WithDetail(grpc::StatusCode::INVALID_ARGUMENT, cause.Message(), Violation(field, cause.Message()));
  }
  // Decides by the wording of the innermost message, so it comes after the checks by identity and
  // payload, which are more exact.
  if (foundation::core::IsRateLimited(cause.Message())) return StatusError(grpc::StatusCode::RESOURCE_EXHAUSTED, text);

  // An error that is itself a status passes through with its details. For a status under a
  // wrapper, the next line keeps the code but takes the full text and drops the details.
  if (err.Payload<grpc::Status>()) return err;
  if (const auto* status = base::As<grpc::Status>(err)) return StatusError(status->error_code(), text);
  // The log interceptor sends UNKNOWN failures to crash reporting, so an error that matches
  // nothing above can show up there.
  return StatusError(grpc::StatusCode::UNKNOWN, text);
}

// Looks at the payload of `err` itself. A status under a wrapper would end as UNKNOWN here, so
// ConvertAPIErrors has to run first to keep its code.
grpc::Status ToStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  if (const auto* status = err.Payload<grpc::Status>()) return *status;
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
}

}  // namespace varneld::server::core

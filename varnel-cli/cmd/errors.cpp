/*
 * Turns an error into the one JSON line and the exit status a command ends with: 2 for a
 * recoverable error, 1 for an internal one. MapError classifies by the innermost cause, trying
 * typed payloads first, then known error values, then the text of the result; a later match
 * replaces an earlier one. HandleError logs that result, reports it if internal, and prints the
 * line Outcome picks. gRPC statuses go through the same mapping, with their class and field read
 * from the standard details. The last two functions stand apart: one recognises errors that mean
 * data is absent locally, the other removes a stale git index lock.
 */
#include "varnel-cli/cmd/errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <grpcpp/support/status.h>

#include "base/json/decode.h"
#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/collections/service.h"
#include "files/fileapi/types.h"
#include "foundation/api/api.h"
#include "foundation/desktop/app_not_installed.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "store/storeapi/storeapi.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/process.h"
#include "varneld/proto/google/rpc/error_details.pb.h"
#include "varneld/proto/google/rpc/status.pb.h"
#include "zub/errors.h"
#include "zub/project_lock.h"
#include "zub/store.h"

namespace cli::cmd {

// Follows the causes down to the last one; an error without a cause is returned as it is.
base::Error Innermost(const base::Error& err) {
  base::Error e = err;
  while (e.Cause()) e = e.Cause();
  return e;
}

namespace {

namespace apiutil = desktopapi::apiutil;
using cmdfmt::JsonError;

// The standard details in the status's trailer; none when it does not parse.
google::rpc::Status Details(const grpc::Status& s) {
  google::rpc::Status out;
  // A failed parse can leave some fields filled, so the message is cleared to keep half-read
  // details from being used.
  if (!s.error_details().empty() && !out.ParseFromString(s.error_details())) out.Clear();
  return out;
}

// The first detail of type T; details of other types are passed over.
template <class T>
std::optional<T> FirstDetail(const google::rpc::Status& details) {
  for (const google::protobuf::Any& any : details.details()) {
    if (!any.Is<T>()) continue;
    T detail;
    // A detail of the right type that cannot be unpacked ends the search; a later one of the same
    // type is not tried.
    if (!any.UnpackTo(&detail)) return std::nullopt;
    return detail;
  }
  return std::nullopt;
}

// Only the first violation counts. An empty result covers a status without a BadRequest, one
// without violations and one whose violation has no field name, so callers need a single test.
std::string ViolationField(const google::rpc::Status& details) {
  auto bad_request = FirstDetail<google::rpc::BadRequest>(details);
  if (!bad_request || bad_request->field_violations().empty()) return {};
  return bad_request->field_violations(0).field();
}

// A missing key gives an empty string, so the printed details keep the key with an empty value.
std::string MetadataValue(const google::rpc::ErrorInfo& info, const std::string& key) {
  auto it = info.metadata().find(key);
  return it == info.metadata().end() ? std::string() : it->second;
}

// The field serves twice: "layer" gives the message "The requested layer couldn't be found." and
// the line's field "layer".
JsonError NotFound(std::string field) {
  return JsonError{"not_found", fmt::format("The requested {} couldn't be found.", field), field, {}};
}

// A write that found its project busy; the same command may simply run again.
constexpr std::string_view kProjectBusy = "project_busy";
JsonError ProjectBusy(const std::string& message, const std::string& lock) {
  return JsonError{std::string(kProjectBusy), message, {}, base::json::Map{{"lock", lock}, {"retryable", true}}};
}

// Gives no value for a status with no line of its own, such as INTERNAL without a known reason;
// MapError then treats the error as internal unless its text says otherwise. A returned line makes
// the error recoverable, UNKNOWN included.
std::optional<JsonError> MapStatus(const grpc::Status& s) {
  const std::string& m = s.error_message();
  const google::rpc::Status details = Details(s);
  switch (s.error_code()) {
    case grpc::StatusCode::UNKNOWN:
      return JsonError{"exception", m, {}, {}};
    case grpc::StatusCode::INVALID_ARGUMENT:
      // With a field the message is passed on unchanged; without one the fault lies in the
      // arguments as a whole and the message gets a prefix.
      if (std::string f = ViolationField(details); !f.empty()) return JsonError{"validation_error", m, f, {}};
      return JsonError{"args", "Arg error: " + m, {}, {}};
    case grpc::StatusCode::NOT_FOUND: {
      auto info = FirstDetail<google::rpc::ErrorInfo>(details);
      // Tested before the field and the general answer, either of which would hide that an
      // application is missing.
      if (info && info->reason() == "app_not_installed") {
        return JsonError{"app_not_installed", "app not installed", {},
                         base::json::Map{{"bundleId", MetadataValue(*info, "bundleId")}}};
      }
      if (std::string f = ViolationField(details); !f.empty()) return NotFound(f);
      // The fixed text replaces the service's message, which survives only under "root-error".
      return JsonError{"not_found", "The requested resource couldn't be found.", {}, base::json::Map{{"root-error", m}}};
    }
    case grpc::StatusCode::PERMISSION_DENIED:
      return JsonError{"forbidden", m, {}, {}};
    case grpc::StatusCode::INTERNAL: {
      auto info = FirstDetail<google::rpc::ErrorInfo>(details);
      if (info && info->reason() == "uncommitted_changes") {
        return JsonError{"uncommitted_changes", m, {},
                         base::json::Map{{"branchId", MetadataValue(*info, "branchId")}}};
      }
      return std::nullopt;
    }
    case grpc::StatusCode::ABORTED: {
      auto info = FirstDetail<google::rpc::ErrorInfo>(details);
      if (info && info->reason() == kProjectBusy) return ProjectBusy(m, MetadataValue(*info, "lock"));
      return std::nullopt;
    }
    case grpc::StatusCode::UNAUTHENTICATED:
      return JsonError{"missing_user", "Valid user required. Missing: " + m, {}, {}};
    default:
      return std::nullopt;
  }
}

std::string Lower(std::string s) {
  // The unsigned char matters: std::tolower is undefined for negative values, which a byte above
  // 127 would be where char is signed.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

std::string GetStatusViolationField(const grpc::Status& status) { return ViolationField(Details(status)); }

// The order of the steps is the precedence. The payload chain sets a first guess, the known values
// below overwrite it and return at once, and only errors that reach the end have their text
// searched.
MappedError MapError(const base::Error& err) {
  MappedError out{.Working = err};
  const base::Error cause = Innermost(err);

  if (const auto* status = cause.Payload<grpc::Status>()) {
    // The log and the report then carry the service's own message, not the client's wrapping
    // around it.
    out.Working = base::Error::New(status->error_message());
    out.Mapped = MapStatus(*status);
  } else if (const auto* line = cause.Payload<JsonError>()) {
    out.Mapped = *line;
  } else if (cause.Payload<base::json::SyntaxError>()) {
    out.Mapped = JsonError{"invalid_json", "A file contains invalid characters", {}, {}};
    // A line can be mapped and still internal: the user gets a readable text, yet the error is
    // reported and the status is 1.
    out.Internal = true;
  } else if (const auto* v = cause.Payload<apiutil::ValidationError>()) {
    out.Mapped = JsonError{"validation_error", v->Err.Message(), v->Field, {}};
  } else if (const auto* a = cause.Payload<foundation::desktop::AppNotInstalledError>()) {
    out.Mapped = JsonError{"app_not_installed", "app not installed", {}, base::json::Map{{"bundleId", a->BundleID}}};
  } else if (const auto* r = cause.Payload<foundation::desktop::AppNotRunningError>()) {
    out.Mapped = JsonError{"app_not_running", cause.Message(), {}, base::json::Map{{"app", r->Name}}};
  } else if (const auto* u = cause.Payload<apiutil::UncommittedChangesError>()) {
    out.Mapped = JsonError{"uncommitted_changes", u->Err.Message(), {}, base::json::Map{{"branchId", u->BranchID}}};
  } else if (const auto* r = cause.Payload<apiutil::RestoreCommitBeforeUpdateError>()) {
    out.Mapped =
        JsonError{"restore_commit_before_update", r->Err.Message(), {}, base::json::Map{{"branchId", r->BranchID}}};
  } else if (const auto* busy = base::As<zub::ProjectBusyError>(err)) {
    // Found and worded from the whole error, not its innermost cause, so the message keeps the
    // context added on the way up.
    out.Mapped = ProjectBusy(err.Message(), busy->Lock);
  } else if (const auto* missing = cause.Payload<zub::MissingUserError>()) {
    out.Mapped = *NewMissingUserError(missing->Missing).Payload<JsonError>();
  } else if (cause.Payload<apiutil::PermissionError>()) {
    out.Mapped = JsonError{"forbidden", err.Message(), {}, {}};
  } else if (std::string_view field = apiutil::FieldOfRefusal(cause); !field.empty()) {
    out.Mapped = JsonError{"validation_error", cause.Message(), std::string(field), {}};
  }

  // Known values; the first match wins.
  struct Known {
    const base::Error* value;
    std::optional<JsonError> line;  // none: the prebuilt error's own line
  };
  // Built anew on each call because some lines carry the message of the current cause.
  const Known kKnown[] = {
      {&foundation::api::ErrForbidden, JsonError{"forbidden", cause.Message(), {}, {}}},
      {&foundation::api::ErrUnauthorized, std::nullopt},
      {&foundation::api::ErrNotFound, JsonError{"not_found", "The requested resource couldn't be found.", {}, {}}},
      {&zub::ErrProjectNotFound, NotFound("project")},
      {&zub::ErrBranchNotFound, NotFound("branch")},
      {&zub::ErrCommitNotFound, NotFound("commit")},
      {&apiutil::ErrNoMatchingFile, NotFound("file")},
      {&apiutil::ErrNoMatchingLayerFile, NotFound("file")},
      {&apiutil::ErrNoMatchingLayer, NotFound("layer")},
      {&desktopapi::collections::ErrCollectionNotFound, NotFound("collection")},
      {&files::fileapi::ErrObjectNotFound, NotFound("object")},
      {&apiutil::ErrFilesOpen, JsonError{"exception", cause.Message(), {}, {}}},
  };
  for (const Known& k : kKnown) {
    if (cause == *k.value) {
      out.Mapped = k.line ? *k.line : *cmdfmt::ErrUnauthorized.Payload<JsonError>();
      // Clears what the payload chain may have set; the early return also keeps the text search
      // below from changing the line.
      out.Internal = false;
      return out;
    }
  }
  if (std::string_view field = apiutil::FieldOfMissing(cause); !field.empty()) {
    out.Mapped = NotFound(std::string(field));
    out.Internal = false;
    return out;
  }
  if (cause == apiutil::ErrNoMasterBranch) {
    out.Mapped = JsonError{"masterless_project", "The project has no master branch", {}, {}};
    out.Internal = true;
    return out;
  }

  // The search covers the mapped line when there is one. A service status UNKNOWN with "write: No
  // space left on device" is first mapped to "exception"; its lowered JSON holds "no space left",
  // so it becomes "disk_full" with status 2.
  std::string text = out.Mapped ? cmdfmt::StructToJSON(*out.Mapped).value_or("") : out.Working.Message();
  text = Lower(std::move(text));
  if (text.find("no space left") != std::string::npos) {
    out.Mapped = JsonError{"disk_full", "No space left on device", {}, {}};
    out.Internal = false;
  } else if (text.find("json: unsupported type") != std::string::npos) {
    out.Mapped = JsonError{"invalid_json", "A file contains invalid characters", {}, {}};
    out.Internal = true;
  }
  // An error nothing recognised is internal, which leads to a report and status 1.
  if (!out.Mapped) out.Internal = true;
  return out;
}

// The code "exception" alone does not tell the status: a mapped one, as from an UNKNOWN status,
// ends with 2, while an unmapped error prints its innermost message under the same code and ends
// with 1.
std::pair<JsonError, int> Outcome(const MappedError& m, const base::Error& original) {
  if (m.Mapped) return {*m.Mapped, m.Internal ? 1 : 2};
  return {JsonError{"exception", Innermost(original).Message(), {}, {}}, 1};
}

int HandleError(const base::Error& err, std::chrono::nanoseconds elapsed, bool development) {
  MappedError m = MapError(err);
  std::string stack = "No stack found or tracing is disabled";
  if (development) {
    if (std::string s = foundation::ravenclient::LastStack(m.Working).Stack(); !s.empty()) stack = s;
  }
  foundation::logger::Default()->Errorf("Response ({}): {}\nMessage: {}\nStackTrace: {}", DurationText(elapsed),
                                        m.Internal ? "Internal Error" : "Recoverable Error", m.Working.Message(),
                                        stack);
  // Recoverable errors are logged but not reported, so a user's mistakes do not count as crashes.
  if (m.Internal) foundation::ravenclient::Report(m.Working, {}, true);
  auto [line, status] = Outcome(m, err);
  auto text = cmdfmt::StructToJSON(line);
  // The caller relies on the error line, so failing to build or print it is raised as unexpected
  // instead of returning a status without a line.
  if (!text) RaiseUnexpected(text.error());
  if (auto n = cmdfmt::CmdPrintErr(*text); !n) RaiseUnexpected(n.error());
  return status;
}

bool IsMissingLocalDataErr(const base::Error& err) {
  if (!err) return false;
  const base::Error cause = Innermost(err);
  namespace sa = store::storeapi;
  // The zub and storeapi layers have separate values for the same absences, and both sets are
  // needed.
  const base::Error* kMissing[] = {&zub::ErrProjectNotFound, &zub::ErrBranchNotFound, &zub::ErrBranchMetaNotFound,
                                   &zub::ErrCommitNotFound,  &zub::ErrBlobNotFound,   &sa::ErrBranchNotFound,
                                   &sa::ErrCommitNotFound,   &sa::ErrBlobNotFound,    &sa::ErrTreeNotFound,
                                   &sa::ErrObjectNotFound,   &sa::ErrObjectMissing,   &sa::ErrMetaNotFound,
                                   &sa::ErrRefNotFound};
  for (const base::Error* e : kMissing) {
    if (cause == *e) return true;
  }
  const auto* status = cause.Payload<grpc::Status>();
  // An answer from the service counts by its code alone; the details are not read.
  return status && status->error_code() == grpc::StatusCode::NOT_FOUND;
}

// Clears the way for a later command and repeats nothing itself. Every doubt ends in leaving the
// lock alone, and failures are only logged, so the original error stays the one that matters.
void TryAutoFix(const base::Error& err, const CmdInfo* info, const zub::Store& store,
                std::chrono::seconds stale_after) {
  if (!err || info == nullptr) return;
  if (Lower(err.Message()).find("the index is locked") == std::string::npos) return;
  // The id becomes part of a path whose file is deleted, so anything but a UUID stops here.
  if (!base::IsUUID(info->ProjectID)) return;
  auto log = foundation::logger::Default();
  log->Info("Index is locked, trying to unlock");
  auto dir = store.RepoDir(info->ProjectID);
  if (!dir) return;
  const std::string lock = (std::filesystem::path(*dir) / ".git" / "index.lock").string();
  struct stat st {};
  if (::stat(lock.c_str(), &st) != 0) {
    log->Errorf("could not stat lockfile at {}: {}", lock, std::strerror(errno));
    return;
  }
  auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  // A recent lock may belong to a git process still at work. The limit itself is not enough: with
  // stale_after at 60 seconds, a lock exactly 60 seconds old stays and an older one goes. A
  // modification time in the future gives a negative age and also keeps the lock.
  if (std::chrono::system_clock::now() - modified <= stale_after) return;
  if (::unlink(lock.c_str()) != 0) log->Errorf("could not stat lockfile at {}: {}", lock, std::strerror(errno));
}

}  // namespace cli::cmd

#include "varnel-cli/cmd/errors.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/json/decode.h"
#include "base/uuid.h"
#include "desktop-api/apiutil/errors.h"
#include "foundation/api/api.h"
#include "foundation/desktop/app_not_installed.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "varnel-cli/cmd/process.h"
#include "store/storeapi/storeapi.h"
#include "files/fileapi/types.h"
#include "varnel-cli/cmd/command.h"
#include "zub/errors.h"
#include "zub/store.h"

namespace cli::cmd {
namespace {

namespace apiutil = desktopapi::apiutil;
using cmdfmt::JsonError;

constexpr std::string_view kCodeNames[] = {
    "OK",       "Canceled",          "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
    "Unimplemented", "Internal",         "Unavailable",       "DataLoss",           "Unauthenticated"};

base::Error Innermost(const base::Error& err) {
  base::Error e = err;
  while (e.Cause()) e = e.Cause();
  return e;
}

const ServiceStatus::ErrorInfo* FirstErrorInfo(const ServiceStatus& s) {
  for (const auto& d : s.Details) {
    if (const auto* info = std::get_if<ServiceStatus::ErrorInfo>(&d)) return info;
  }
  return nullptr;
}

std::string MetadataValue(const ServiceStatus::ErrorInfo& info, const std::string& key) {
  auto it = info.Metadata.find(key);
  return it == info.Metadata.end() ? std::string() : it->second;
}

JsonError NotFound(std::string field) {
  return JsonError{"not_found", fmt::format("The requested {} couldn't be found.", field), field, {}};
}

std::optional<JsonError> MapStatus(const ServiceStatus& s) {
  const std::string& m = s.Message;
  switch (s.Code) {
    case 2:
      return JsonError{"exception", m, {}, {}};
    case 3:
      if (std::string f = GetStatusViolationField(s); !f.empty()) return JsonError{"validation_error", m, f, {}};
      return JsonError{"args", "Arg error: " + m, {}, {}};
    case 5: {
      const auto* info = FirstErrorInfo(s);
      if (info && info->Reason == "app_not_installed") {
        return JsonError{"app_not_installed", "app not installed", {},
                         base::json::Map{{"bundleId", MetadataValue(*info, "bundleId")}}};
      }
      if (std::string f = GetStatusViolationField(s); !f.empty()) return NotFound(f);
      return JsonError{"not_found", "The requested resource couldn't be found.", {}, base::json::Map{{"root-error", m}}};
    }
    case 7:
      return JsonError{"forbidden", m, {}, {}};
    case 13: {
      const auto* info = FirstErrorInfo(s);
      if (info && info->Reason == "uncommitted_changes") {
        return JsonError{"uncommitted_changes", m, {},
                         base::json::Map{{"branchId", MetadataValue(*info, "branchId")}}};
      }
      return std::nullopt;
    }
    case 16:
      return JsonError{"missing_user", "Valid user required. Missing: " + m, {}, {}};
    default:
      return std::nullopt;
  }
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

base::Error NewServiceStatusError(ServiceStatus status) {
  std::string text = fmt::format("rpc error: code = {} desc = {}", StatusCodeName(status.Code), status.Message);
  return base::Error::WithPayload(std::move(text), std::move(status));
}

std::string StatusCodeName(int code) {
  if (code >= 0 && code < static_cast<int>(std::size(kCodeNames))) return std::string(kCodeNames[code]);
  return fmt::format("Code({})", code);
}

std::string GetStatusViolationField(const ServiceStatus& status) {
  for (const auto& d : status.Details) {
    if (const auto* br = std::get_if<ServiceStatus::BadRequest>(&d)) {
      return br->FieldViolations.empty() ? std::string() : br->FieldViolations.front().Field;
    }
  }
  return {};
}

MappedError MapError(const base::Error& err) {
  MappedError out{.Working = err};
  const base::Error cause = Innermost(err);

  if (const auto* status = cause.Payload<ServiceStatus>()) {
    out.Working = base::Error::New(status->Message);
    out.Mapped = MapStatus(*status);
  } else if (const auto* line = cause.Payload<JsonError>()) {
    out.Mapped = *line;
  } else if (cause.Payload<base::json::SyntaxError>()) {
    out.Mapped = JsonError{"invalid_json", "A file contains invalid characters", {}, {}};
    out.Internal = true;
  } else if (const auto* v = cause.Payload<apiutil::ValidationError>()) {
    out.Mapped = JsonError{"validation_error", v->Err.Message(), v->Field, {}};
  } else if (const auto* a = cause.Payload<foundation::desktop::AppNotInstalledError>()) {
    out.Mapped = JsonError{"app_not_installed", "app not installed", {}, base::json::Map{{"bundleId", a->BundleID}}};
  } else if (const auto* u = cause.Payload<apiutil::UncommittedChangesError>()) {
    out.Mapped = JsonError{"uncommitted_changes", u->Err.Message(), {}, base::json::Map{{"branchId", u->BranchID}}};
  } else if (const auto* r = cause.Payload<apiutil::RestoreCommitBeforeUpdateError>()) {
    out.Mapped =
        JsonError{"restore_commit_before_update", r->Err.Message(), {}, base::json::Map{{"branchId", r->BranchID}}};
  } else if (cause.Payload<apiutil::PermissionError>()) {
    out.Mapped = JsonError{"forbidden", err.Message(), {}, {}};
  }

  // Known values; the first match wins.
  struct Known {
    const base::Error* value;
    std::optional<JsonError> line;  // none: the prebuilt error's own line
  };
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
      {&files::fileapi::ErrObjectNotFound, NotFound("object")},
      {&apiutil::ErrFilesOpen, JsonError{"exception", cause.Message(), {}, {}}},
  };
  for (const Known& k : kKnown) {
    if (cause == *k.value) {
      out.Mapped = k.line ? *k.line : *cmdfmt::ErrUnauthorized.Payload<JsonError>();
      out.Internal = false;
      return out;
    }
  }
  if (cause == apiutil::ErrNoMasterBranch) {
    out.Mapped = JsonError{"masterless_project", "The project has no master branch", {}, {}};
    out.Internal = true;
    return out;
  }

  std::string text = out.Mapped ? cmdfmt::StructToJSON(*out.Mapped).value_or("") : out.Working.Message();
  text = Lower(std::move(text));
  if (text.find("no space left") != std::string::npos) {
    out.Mapped = JsonError{"disk_full", "No space left on device", {}, {}};
    out.Internal = false;
  } else if (text.find("json: unsupported type") != std::string::npos) {
    out.Mapped = JsonError{"invalid_json", "A file contains invalid characters", {}, {}};
    out.Internal = true;
  }
  if (!out.Mapped) out.Internal = true;
  return out;
}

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
  if (m.Internal) foundation::ravenclient::Report(m.Working, {}, true);
  auto [line, status] = Outcome(m, err);
  auto text = cmdfmt::StructToJSON(line);
  if (!text) RaiseUnexpected(text.error());
  if (auto n = cmdfmt::CmdPrintErr(*text); !n) RaiseUnexpected(n.error());
  return status;
}

bool IsMissingLocalDataErr(const base::Error& err) {
  if (!err) return false;
  const base::Error cause = Innermost(err);
  namespace sa = store::storeapi;
  const base::Error* kMissing[] = {&zub::ErrProjectNotFound, &zub::ErrBranchNotFound, &zub::ErrBranchMetaNotFound,
                                   &zub::ErrCommitNotFound,  &zub::ErrBlobNotFound,   &sa::ErrBranchNotFound,
                                   &sa::ErrCommitNotFound,   &sa::ErrBlobNotFound,    &sa::ErrTreeNotFound,
                                   &sa::ErrObjectNotFound,   &sa::ErrObjectMissing,   &sa::ErrMetaNotFound,
                                   &sa::ErrRefNotFound};
  for (const base::Error* e : kMissing) {
    if (cause == *e) return true;
  }
  const auto* status = cause.Payload<ServiceStatus>();
  return status && status->Code == 5;
}

void TryAutoFix(const base::Error& err, const CmdInfo* info, const zub::Store& store,
                std::chrono::seconds stale_after) {
  if (!err || info == nullptr) return;
  if (Lower(err.Message()).find("the index is locked") == std::string::npos) return;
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
  if (std::chrono::system_clock::now() - modified <= stale_after) return;
  if (::unlink(lock.c_str()) != 0) log->Errorf("could not stat lockfile at {}: {}", lock, std::strerror(errno));
}

}  // namespace cli::cmd

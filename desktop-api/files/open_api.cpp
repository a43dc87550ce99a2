// Opening a read-only copy of a file that is not in the local store, as the
// web API exports it.
#include <fmt/format.h>

#include <filesystem>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/metadata.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "files/sketch/bundle.h"
#include "files/xd/bundle.h"
#include "foundation/fileutil/copy.h"
#include "foundation/fileutil/file_ref.h"
#include "foundation/tracing/tracing.h"
#include "zub/refs.h"
#include "zub/store.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
namespace registry = ::files::registry;
using foundation::api::FileInfoResponse;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;

// The short form names both the edit folder and the file itself, so 0123456789abcdef... appears as
// 0123456 in each.
constexpr size_t kShortSHA = 7;

// The bundle id becomes a folder under Documents. The extension carries its own dot, so it can be
// appended straight to a SHA or a closing bracket.
struct Kind {
  std::string bundle_id;
  std::string extension;
};

// The design application and extension of the info's "type"; none for
// other types.
std::optional<Kind> KindOf(const FileInfoResponse& info) {
  const base::json::Value* type = info.Info.Find("type");
  // A "type" that is present but is not text ends up like a missing one, so a malformed answer
  // gives no kind instead of a wrong one.
  const std::string* text = type ? type->IfText() : nullptr;
  if (!text) return std::nullopt;
  if (*text == registry::kTypeSketch) return Kind{::files::sketch::FindBundleIDOrStable({}), ".sketch"};
  if (*text == registry::kTypeXD) return Kind{::files::xd::FindBundleIDOrStable({}), ".xd"};
  if (*text == registry::kTypeIllustrator) return Kind{"com.adobe.illustrator", ".ai"};
  return std::nullopt;
}

// The info's "name" when it is text, else the file id.
std::string DisplayName(const OpenUntrackedFromAPIParams& params, const FileInfoResponse& info) {
  const base::json::Value* name = info.Info.Find("name");
  const std::string* text = name ? name->IfText() : nullptr;
  // Only a missing or non-text name falls back to the id; an empty text is taken as the name.
  return text ? *text : params.FileID;
}

// Both conditions are needed, so a branch with another id keeps its own name even when
// MasterToMain is set. The result changes the name shown in the file name and metadata, while the
// folders go on using BranchID.
bool IsMain(const OpenUntrackedFromAPIParams& params) {
  return params.MasterToMain && params.BranchID == zub::kMasterBranchID;
}

// Both letter cases pass and the text is not normalised. The length is tested as well as the
// alphabet, so "abc" fails although its characters are all hex digits.
bool IsHex40(std::string_view sha) {
  return sha.size() == 40 && sha.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// The ids and SHAs become folder and file names: each must be what it claims.
base::Error CheckUntrackedParams(const OpenUntrackedFromAPIParams& params) {
  if (!apiutil::IsProjectIDValid(params.ProjectID)) {
    return apiutil::NewValidationError(foundation::fileutil::ErrInvalidProjectID, "project");
  }
  if (!apiutil::IsBranchIDValid(params.BranchID)) {
    return apiutil::NewValidationError(apiutil::ErrInvalidBranchID, "branch");
  }
  if (!apiutil::IsFileIDValid(params.FileID)) {
    return apiutil::NewValidationError(foundation::fileutil::ErrInvalidFileID, "file");
  }
  if (!IsHex40(params.SHA)) {
    return apiutil::NewValidationError(base::Errorf("invalid sha: {}", params.SHA), "sha");
  }
  return {};
}

// The project id and tree SHA of the answer go into the cache path, so they get the same kind of
// check as the caller's parameters. This has to happen before any path is built from them.
base::Error CheckFileInfo(const FileInfoResponse& info) {
  if (!foundation::fileutil::IsUUID(info.ProjectID)) {
    return base::Errorf("file info of the web API has an invalid project id: {}", info.ProjectID);
  }
  if (!IsHex40(info.FileTreeSHA)) {
    return base::Errorf("file info of the web API has an invalid file tree sha: {}", info.FileTreeSHA);
  }
  return {};
}

}  // namespace

// The cache is keyed by the tree SHA, not by the commit SHA of the request, so requests whose info
// agrees on project, tree and kind share one download. An xd file with tree 89ab...cdef is kept as
// .fileCache/<project>/89ab...cdef.xd. An unknown kind gives an empty string.
std::string untrackedAPIFileCachePath(const std::string& store_path, const FileInfoResponse& info) {
  const std::optional<Kind> kind = KindOf(info);
  if (!kind) return "";
  return (fs::path(store_path) / "Documents" / kind->bundle_id / "Edits" / ".fileCache" / info.ProjectID /
          (info.FileTreeSHA + kind->extension))
      .string();
}

// Sketch copies lie under file, branch and short SHA; the other kinds lie under project, branch,
// file and short SHA. The ids come from the parameters here, whereas the cache path takes its
// project id from the info.
std::string untrackedAPIFileEditPath(const std::string& store_path, const OpenUntrackedFromAPIParams& params,
                                     const FileInfoResponse& info) {
  const std::optional<Kind> kind = KindOf(info);
  if (!kind) return "";
  const std::string short_sha = params.SHA.substr(0, kShortSHA);
  fs::path dir = fs::path(store_path) / "Documents" / kind->bundle_id / "Edits";
  const base::json::Value* type = info.Info.Find("type");
  // The pointer can be used without a test because KindOf returns a value only when "type" exists
  // and is text.
  if (type->AsText() == registry::kTypeSketch) {
    dir = dir / params.FileID / params.BranchID / short_sha;
  } else {
    dir = dir / params.ProjectID / params.BranchID / params.FileID / short_sha;
  }
  // The replacer runs on the name before the extension is added, so "Proto 1.0" becomes "Proto
  // 1-0" while the dot of ".xd" stays. A slash in a branch name is replaced too and cannot add a
  // folder level.
  const std::string name = foundation::fileutil::FilenameReplacer.Replace(DisplayName(params, info));
  const std::string branch =
      IsMain(params) ? "Main" : foundation::fileutil::FilenameReplacer.Replace(params.BranchName);
  return (dir / fmt::format("{} ({} @ {}){}", name, branch, short_sha, kind->extension)).string();
}

// Fetches the file's info, then takes the document from the cache or exports it into the cache;
// both ways end in copyUntrackedAPIFileToEditPathAndOpen. The parameters are checked before the
// first request and the answer before the first path.
base::Error service::OpenUntrackedFileFromAPI(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                              const OpenUntrackedFromAPIParams* params) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.OpenUntrackedFileFromAPI");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(CheckUntrackedParams(*params));
  auto info = params->APIClient.FileInfo(
      span_ctx, {.ProjectID = params->ProjectID, .SHA = params->SHA, .FileID = params->FileID});
  if (!info) return base::Wrap(info.error(), "could not get query file info");
  RETURN_IF_ERROR(CheckFileInfo(*info));
  // Stops here for unknown types, because the path functions below would return an empty string
  // for them.
  if (!KindOf(*info)) return base::Error::New("unknown file type");

  const std::string cache_path = untrackedAPIFileCachePath(store->StorePath, *info);
  std::error_code ec;
  // The order matters: file_size returns the largest possible value on failure, which would pass
  // the "> 0" test, so ec is looked at last. An empty cache file counts as absent and is exported
  // again.
  if (fs::is_regular_file(cache_path, ec) && fs::file_size(cache_path, ec) > 0 && !ec) {
    return copyUntrackedAPIFileToEditPathAndOpen(store, span_ctx, *params, *info, cache_path);
  }
  // A caller may leave the callback unset; the empty lambda gives ExportFile something callable in
  // that case.
  const foundation::api::ExportFileProgress on_progress =
      params->OnProgress ? params->OnProgress : [](std::string_view, int64_t, int64_t, double) {};
  auto exported = params->APIClient.ExportFile(span_ctx, {.ProjectID = params->ProjectID,
                                                          .BranchID = params->BranchID,
                                                          .SHA = params->SHA,
                                                          .FileID = params->FileID,
                                                          .ToPath = cache_path,
                                                          .OnProgress = on_progress});
  if (!exported) return base::Wrap(exported.error(), "could not get export file with API");
  // A result without an error is not yet a finished export: the status must be "complete" and a
  // download URL must be present.
  if (exported->Status == "complete" && !exported->DownloadURL.empty()) {
    return copyUntrackedAPIFileToEditPathAndOpen(store, span_ctx, *params, *info, cache_path);
  }
  // The message carries the whole response as JSON, or just the status when it cannot be encoded.
  auto json = base::json::EncodeRecord(*exported);
  return base::Error::New("failed to download untracked file from API - " + (json ? *json : exported->Status));
}

// Expects cache_path to hold the finished document. It replaces the edit copy, attaches the
// metadata and only then opens it, so a failed copy or metadata write leaves nothing opened.
base::Error service::copyUntrackedAPIFileToEditPathAndOpen(const std::shared_ptr<zub::Store>& store,
                                                           const base::Context& ctx,
                                                           const OpenUntrackedFromAPIParams& params,
                                                           const FileInfoResponse& info,
                                                           const std::string& cache_path) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.copyUntrackedAPIFileToEditPathAndOpen");
  FinishOnExit finish(span);
  const base::json::Value* type_value = info.Info.Find("type");
  const std::string* type = type_value ? type_value->IfText() : nullptr;
  if (!type) return base::Error::New("unknown file type");

  const std::string edit_path = untrackedAPIFileEditPath(store->StorePath, params, info);
  std::error_code ec;
  // Opening the same commit again gives the same path, so the earlier copy is removed first. On
  // the first opening there is nothing to remove, which is not an error for remove_all.
  fs::remove_all(edit_path, ec);
  if (base::Error err = foundation::fileutil::Copy(cache_path, edit_path)) {
    return base::Wrap(err, "could not copy cache file to edit path");
  }

  // Version 2 applies when the info has no numeric "version"; a fractional number is cut to its
  // integer part.
  int64_t version = 2;
  if (const base::json::Value* v = info.Info.Find("version"); v && v->IsNumber()) {
    version = static_cast<int64_t>(v->AsNumber());
  }
  std::shared_ptr<::files::fileapi::Metadata> metadata = registry::NewMetadataVersion(version);
  // The metadata keeps the names as given, not the forms made for file names: "Feature/one" stays
  // as it is here while the file name says "Feature-one".
  metadata->SetProjectID(params.ProjectID)
      .SetProjectName(params.ProjectName)
      .SetBranchID(params.BranchID)
      .SetBranchName(IsMain(params) ? "Main" : params.BranchName)
      .SetSHA(params.SHA)
      .SetFileID(params.FileID)
      .SetFileTreeSHA(info.FileTreeSHA)
      .SetName(DisplayName(params, info))
      .SetReadOnly(true);
  // Illustrator documents keep their metadata in extended attributes only.
  base::Error written =
      *type == registry::kTypeIllustrator
          ? registry::WriteMetadataXattrsToPath(span_ctx, *metadata, edit_path)
          : registry::WriteMetadataToPath(span_ctx, *metadata, edit_path, *type, fs::path(store->StorePath) / "tmp");
  if (written) return base::Wrap(written, "could not write meta data");
  return openFileDirectlyToObject(span_ctx, edit_path, *type, "", false);
}

}  // namespace desktopapi::files

// Writing a file, at the descriptor's commit, as a design document.
#include <filesystem>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/leftovers.h"
#include "zub/project.h"

namespace desktopapi::files {

namespace {

namespace fs = std::filesystem;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// Refuses, before anything is written, a target that the writers would fail
// on only once they write: a name that no writer takes, a folder that is not
// there.
base::Error checkWriteTarget(const fs::path& target) {
  namespace registry = ::files::registry;
  if (registry::TypeForPath(target).empty() && registry::Extension(target) != registry::kExtContainer) {
    return apiutil::NewValidationError(registry::ErrUnsupportedFileType, "file");
  }
  std::error_code ec;
  if (const fs::path folder = target.parent_path(); !folder.empty() && !fs::is_directory(folder, ec)) {
    return apiutil::NewValidationError(base::Errorf("folder {} does not exist", folder.string()), "file");
  }
  return {};
}

}  // namespace

base::Error validateExport(const Descriptor& d, std::string_view file_id, std::string_view output_path) {
  if (!d.Commit()) return apiutil::NewValidationError(base::Error::New("no commit provided"), "commit");
  RETURN_IF_ERROR(d.validateParams(ParamsMode::ShaOrBranch));
  if (file_id.empty()) return base::Error::New("file id is required");
  if (output_path.empty()) return apiutil::NewValidationError(base::Error::New("output path is required"), "file");
  // A package is one file, so a folder at its path is none of its earlier
  // exports but the user's own, which writing the file would remove with all
  // it holds. (A container is a folder, replaced whole.)
  const fs::path target(output_path);
  std::error_code ec;
  if (::files::registry::Extension(target) != ::files::registry::kExtContainer &&
      fs::is_directory(fs::symlink_status(target, ec))) {
    return apiutil::NewValidationError(base::Errorf("{} is a folder", output_path), "file");
  }
  return {};
}

base::Result<std::string> service::Export(const base::Context& ctx, Descriptor& d, std::string_view file_id,
                                          const std::string& output_path, bool concurrent) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Export");
  FinishOnExit finish(span);
  RETURN_IF_ERROR(validateExport(d, file_id, output_path));
  span->SetTag("project-id", d.Project()->ID());
  span->SetTag("branch-id", d.Branch() ? d.Branch()->ID : std::string());
  span->SetTag("file-id", std::string(file_id));
  auto file = d.File(span_ctx, file_id);
  if (!file) return std::unexpected(base::Wrap(file.error(), "error reading file"));
  // The plug-in that assembles a legacy document makes its folder and takes
  // any name.
  if ((*file)->Version() >= 2) RETURN_IF_ERROR(checkWriteTarget(output_path));
  return exportFile(span_ctx, d, *file, output_path, concurrent);
}

base::Result<std::string> service::exportFile(const base::Context& ctx, Descriptor& d,
                                              const std::shared_ptr<::files::fileapi::File>& file,
                                              const std::string& output_path, bool concurrent) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.exportFile");
  FinishOnExit finish(span);
  // An export killed while writing left its unfinished file beside the
  // target, where nothing else would ever remove it.
  for (const base::Error& err : zub::RemoveWriteLeftoversBeside(output_path)) {
    Logger->Error(base::Wrap(err, "could not remove an unfinished export"));
  }
  if (file->Version() >= 2) {
    if (base::Error err = ::files::registry::WriteToPath(span_ctx, file, output_path, concurrent)) {
      // A path of another kind's extension is the caller's mistake.
      if (base::As<::files::registry::KindMismatchError>(err) != nullptr) {
        return std::unexpected(apiutil::NewValidationError(err, "file"));
      }
      return std::unexpected(base::Wrap(err, "error writing file"));
    }
  } else {
    if (auto assembled = assembleLegacyFile(span_ctx, d, *file, output_path); !assembled) {
      return std::unexpected(assembled.error());
    }
  }
  return std::filesystem::path(output_path).filename().string();
}

}  // namespace desktopapi::files

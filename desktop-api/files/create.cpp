// Creating empty Sketch and XD documents, each in one commit.
#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "desktop-api/apiutil/errors.h"
#include "desktop-api/files/internal/operations.h"
#include "desktop-api/files/internal/service.h"
#include "files/fileapi/file.h"
#include "files/registry/kinds.h"
#include "files/registry/registry.h"
#include "files/sketch/new_file.h"
#include "files/xd/new_file.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zubapi/service.h"
#include "zub/project_lock.h"

namespace desktopapi::files {

namespace {

namespace registry = ::files::registry;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// The first failed check decides the error: parameters, then name, then kind, then branch. An
// empty name with an unsupported kind is therefore reported as a "file name" error. Create relies
// on the kind check, since its own branches cover just these two kinds and any other would leave
// it with a null file.
base::Error validateCreate(const Descriptor& d, std::string_view name, std::string_view kind) {
  RETURN_IF_ERROR(d.validateParams(ParamsMode::ShaOrBranch));
  if (name.empty()) {
    return apiutil::NewValidationError(base::Error::New("a valid file name is required"), "file name");
  }
  if (kind != registry::kTypeXD && kind != registry::kTypeSketch) {
    return apiutil::NewValidationError(base::Error::New(fmt::format("cannot create files of kind {}", kind)),
                                       "file type");
  }
  // The new file is committed on the branch.
  return requireBranch(d);
}

}  // namespace

// An XD document is built directly, while a Sketch one makes a round trip through the plug-in and
// is read back from the path that returns. With library set, the project's metadata gains an entry
// for the new file. The commit is made in two steps, and the caller gets the file with the
// finalised commit.
base::Result<std::pair<std::shared_ptr<::files::fileapi::File>, std::shared_ptr<zub::Commit>>> service::Create(
    const base::Context& ctx, Descriptor& d, std::string_view name, std::string_view kind, bool library) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.files.Create");
  FinishOnExit finish(span);
  // Held until the function returns, so that reading the working tree, committing and checking out
  // happen under one lock. It is taken before the checks, which means even a refused call waits
  // for it.
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, d.LockForWrite(span_ctx));
  RETURN_IF_ERROR(validateCreate(d, name, kind));
  tagTarget(*span, d);

  std::shared_ptr<::files::fileapi::File> file;
  if (kind == registry::kTypeXD) {
    file = ::files::xd::NewFile(name);
  } else if (kind == registry::kTypeSketch) {
    std::shared_ptr<::files::fileapi::File> made = ::files::sketch::NewFileWithDefaultPage();
    // These versions describe the document as handed to the plug-in, so they are set before the
    // upgrade. The file read back brings its own.
    made->SetAppVersion("46.2").SetAppFileVersion("93").SetAppCompatFileVersion("93").SetName(name);
    base::Result<std::string> upgraded = upgradeFileUsingPlugin(span_ctx, d, made, true, nullptr);
    if (!upgraded) return std::unexpected(base::Wrap(upgraded.error(), "error upgrading file"));
    base::Result<std::shared_ptr<::files::fileapi::File>> read =
        registry::NewStoringPathReader(*upgraded)->Read(span_ctx);
    // Removed before the read's result is examined, so a failed read leaves no file behind either.
    // An error in the removal itself does not fail the call.
    std::error_code ignored;
    std::filesystem::remove(*upgraded, ignored);
    if (!read) return std::unexpected(base::Wrap(read.error(), "error reading upgraded file"));
    file = *read;
    // Puts back the id and name of the document that was sent, so the file name, library entry and
    // commit record below all use that id, whatever the returned file carries.
    file->SetID(made->ID()).SetName(name);
  }

  store::storeapi::TreeBuilderPtr file_builder = d.Project()->Repo()->NewTreeBuilder();
  ASSIGN_OR_RETURN(store::storeapi::TreePtr file_tree, registry::WriteTree(span_ctx, file, file_builder));
  ASSIGN_OR_RETURN(store::storeapi::TreePtr work_tree, d.workTree(span_ctx));
  store::storeapi::TreeBuilderPtr builder = work_tree->TreeBuilder();
  RETURN_IF_ERROR(builder->WriteTree(file->Filename(), file_tree));
  std::vector<std::string> paths{file->Filename()};
  if (library) {
    // From the working copy it is written back into, so libraries not yet
    // committed there are kept.
    base::Result<zub::ProjectMeta> meta = workingCopyProjectMeta(span_ctx, d);
    if (!meta) return std::unexpected(base::Wrap(meta.error(), "could not get project meta"));
    // Libraries is optional and empty for a project that has none yet. It must hold a map before
    // the next line can index into it.
    if (!meta->Libraries) meta->Libraries.emplace();
    (*meta->Libraries)[file->ID()] = zub::LibraryFile{file->ID(), file->Name(), std::string(kind)};
    if (base::Error err = meta->WriteToTree(*builder))
      return std::unexpected(base::Wrap(err, "error writing project meta"));
    paths.emplace_back(zub::kProjectMetaEntry);
  }
  ASSIGN_OR_RETURN(store::storeapi::TreePtr tree, builder->Tree());
  if (d.Branch()->HasDraft()) {
    if (auto saved = d.Branch()->SaveDraftTree(span_ctx, tree); !saved) return std::unexpected(saved.error());
  }

  zubapi::CreateCommitOpts opts;
  opts.Message = fmt::format("Added file “{}”", name);
  // This commit is an intermediate one. Its successor from FinalizeAndCheckoutCommit carries the
  // record of the added file, and that is the one to return.
  base::Result<std::shared_ptr<zub::Commit>> commit = ZubAPI->CommitPaths(span_ctx, d.Branch(), paths, {opts});
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "could not create commit"));
  const zub::CommitMeta commit_meta = fileCommitMeta(zub::CommitTypeFileAdded, {file->ID()});
  ASSIGN_OR_RETURN(std::shared_ptr<zub::Commit> final_commit,
                   ZubAPI->FinalizeAndCheckoutCommit(span_ctx, d.Branch(), *commit, &commit_meta));
  return std::pair{file, final_commit};
}

}  // namespace desktopapi::files

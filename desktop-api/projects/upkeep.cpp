// The state of a project's working tree, its removal and repacking.
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "base/fs.h"
#include "base/uuid.h"
#include "desktop-api/apiutil/changeset_cache.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/apiutil/ids.h"
#include "desktop-api/projects/internal/service.h"
#include "foundation/cache/cache.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "foundation/tracing/tracing.h"
#include "store/store.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/store.h"
#include "zub/project_lock.h"
#include "zub/leftovers.h"

namespace desktopapi::projects::internal {

namespace {

namespace fs = std::filesystem;
using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;

// A failure that the removal goes on after: logged and sent to crash
// reporting, waiting for it to leave.
void LogAndReport(std::string_view project_id, const base::Error& err) {
  foundation::logger::Default()->Errorf("project {}: {}", project_id, err.Message());
  foundation::ravenclient::Report(err, {{"project_id", std::string(project_id)}}, true);
}

// The repository that repacks the project: libgit2's backend does no pack
// upkeep, so on a libgit2 store the built-in engine opens the same folder.
// The caller holds the project's write lock, so no other writer of this
// system meets the packs while they are replaced.
base::Result<store::storeapi::RepositoryPtr> packingRepo(const base::Context& ctx, const zub::Store& store,
                                                         const zub::Project& project) {
  if (store.GitImpl != store::ImplG2G) return project.Repo();
  return store::OpenRepo(ctx, project.RepoDir(), store::ImplBuiltinEngine);
}

// The file ids of the checked-out branch's head; none without a checked-out
// branch.
base::Result<std::vector<std::string>> getFileIDs(zub::Project& project) {
  if (!project.HasCurrentBranch()) return std::vector<std::string>{};
  ASSIGN_OR_RETURN(const std::string branch_id, project.CurrentBranchID());
  ASSIGN_OR_RETURN(const std::shared_ptr<zub::Branch> branch,
                   project.GetBranchWithContext(base::Context::Background(), branch_id));
  ASSIGN_OR_RETURN(const std::shared_ptr<zub::Commit> head, project.GetCommit(branch->HeadSHA()));
  return head->FileIDs();
}

// Renames the folder into the store's tmp folder before deleting it, so that
// a kill leaves the project whole or gone: a folder half deleted in place
// could neither be opened nor removed again, and kept every later cleanup
// from removing projects. What a kill leaves in tmp goes with the store's
// other leftovers there.
base::Error RemoveRepoDir(const zub::Store& store, const std::string& repo_dir) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(repo_dir, ec))) return {};
  RETURN_IF_ERROR(base::MkdirAll(store.TmpPath(), 0755));
  const fs::path aside =
      fs::path(store.TmpPath()) / ("removed-" + fs::path(repo_dir).filename().string() + "-" + base::NewUUID());
  if (::rename(repo_dir.c_str(), aside.c_str()) != 0) {
    // Another volume: deleted in place.
    if (errno == EXDEV) return base::RemoveAll(repo_dir);
    return base::ErrnoError("rename " + repo_dir, errno);
  }
  return base::RemoveAll(aside);
}

}  // namespace

void cleanGitLeftovers(foundation::logger::Manager& logger, const zub::Project& project) {
  for (const base::Error& err : zub::RemoveGitLeftovers(project.RepoDir())) {
    logger.Errorf("could not remove a leftover of git in project {}: {}", project.ID(), err.Message());
  }
}

base::Result<HasChangesResponse> service::HasChanges(const base::Context& ctx, const Descriptor& descriptor,
                                                     std::string_view file_id) {
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  if (!project) return std::unexpected(NoProjectError());
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.HasChanges");
  FinishOnExit finish(span);
  // A save replaces a file's folder whole: read beside it, the walk met the
  // old folder's files and read the new one's.
  ASSIGN_OR_RETURN(const zub::ProjectLock read_lock,
                   zub::LockProjectForRead(span_ctx, *descriptor.Store(), project->ID()));
  ASSIGN_OR_RETURN(std::string branch_id, project->CurrentBranchID());
  ASSIGN_OR_RETURN(const bool changed, ZubAPI->ProjectHasChanges(span_ctx, project, file_id));
  return HasChangesResponse{.ProjectID = project->ID(),
                            .BranchID = std::move(branch_id),
                            .FileID = std::string(file_id),
                            .HasChanges = changed};
}

base::Result<zubapi::ChangesetResponsePtr> service::Changeset(const base::Context& ctx,
                                                             const Descriptor& descriptor) {
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  if (!project) return std::unexpected(NoProjectError());
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Changeset");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(const zub::ProjectLock read_lock,
                   zub::LockProjectForRead(span_ctx, *descriptor.Store(), project->ID()));
  zubapi::ChangesetResponsePtr changeset;
  base::Error err = RetryAfterDeepening(span_ctx, descriptor, [&] {
    // Last changes of objects come from the object-history cache in
    // <store>/DerivedData when it has them.
    base::Result<zubapi::ChangesetOpts> opts = apiutil::CachedChangesetOpts(descriptor.Store()->StorePath);
    if (!opts) return opts.error();
    opts->IncludeAdditionalSize = true;
    base::Result<zubapi::ChangesetResponsePtr> got = ZubAPI->WorkingTreeChangesetResponse(span_ctx, project, *opts);
    if (!got) return base::Wrap(got.error(), "could not get commit's changeset");
    changeset = std::move(*got);
    return base::Error();
  });
  if (err) return std::unexpected(std::move(err));
  return changeset;
}

base::Error service::Remove(const base::Context& ctx, const Descriptor& descriptor, std::string_view project_id) {
  if (!apiutil::IsProjectIDValid(project_id)) return NoProjectError();
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Remove");
  FinishOnExit finish(span);
  zub::Store& store = *descriptor.Store();
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, zub::LockProject(span_ctx, store, project_id));
  base::Result<std::shared_ptr<zub::Project>> project =
      store.GetProjectWithContext(base::Context::Background(), project_id);
  if (!project) {
    if (base::Is(project.error(), zub::ErrProjectNotFound)) return {};
    return base::Wrap(project.error(), "could not get project");
  }
  base::Result<std::vector<std::string>> file_ids = getFileIDs(**project);
  if (!file_ids) {
    LogAndReport(project_id, base::Wrap(file_ids.error(), "could not get the project's file IDs"));
    file_ids = std::vector<std::string>{};
  }
  // The repository is closed before its folder goes.
  project->reset();
  return remove(span_ctx, store, project_id, *file_ids);
}

base::Error service::remove(const base::Context& ctx, const zub::Store& store, std::string_view project_id,
                            const std::vector<std::string>& file_ids) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.remove");
  FinishOnExit finish(span);
  // The editing copies first, then everything derived, which would otherwise
  // keep the project's commit messages, names and addresses for ever.
  for (base::Error err : {foundation::cache::RemoveProject(store.StorePath, project_id, file_ids),
                          foundation::cache::RemoveProjectDerivedData(store.StorePath, project_id)}) {
    if (err) LogAndReport(project_id, base::Wrap(err, "could not remove cache of project"));
  }
  base::Result<std::string> repo_dir = store.RepoDir(project_id);
  if (!repo_dir) return base::Wrap(repo_dir.error(), "could not delete project from disk");
  return base::Wrap(RemoveRepoDir(store, *repo_dir), "could not delete project from disk");
}

base::Error service::Repack(const base::Context& ctx, const Descriptor& descriptor, int delta_window, bool safe) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.Repack");
  FinishOnExit finish(span);
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  if (!project) return NoProjectError();
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
  cleanGitLeftovers(*Logger, *project);
  ASSIGN_OR_RETURN(const store::storeapi::RepositoryPtr repo, packingRepo(span_ctx, *descriptor.Store(), *project));
  return repo->Repack(span_ctx, project->ID(), descriptor.Store()->TmpPath(), static_cast<unsigned>(delta_window),
                      safe);
}

base::Error service::PartialRepack(const base::Context& ctx, const Descriptor& descriptor, int delta_window,
                                   int file_count) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "desktop-api.projects.PartialRepack");
  FinishOnExit finish(span);
  const std::shared_ptr<zub::Project> project = descriptor.Project();
  if (!project) return NoProjectError();
  ASSIGN_OR_RETURN(const zub::ProjectLock write_lock, descriptor.LockForWrite(span_ctx));
  cleanGitLeftovers(*Logger, *project);
  ASSIGN_OR_RETURN(const store::storeapi::RepositoryPtr repo, packingRepo(span_ctx, *descriptor.Store(), *project));
  return repo->PartialRepack(span_ctx, static_cast<unsigned>(delta_window), file_count);
}

}  // namespace desktopapi::projects::internal

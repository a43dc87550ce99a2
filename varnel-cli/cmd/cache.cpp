/*
 * Builds the cache command group, which clears a project's cached data, branch edits or previews,
 * and trims old previews and temporary entries. AddCacheCommands ties each subcommand to a handler
 * whose BodyResult goes through PrintRes. A handler first starts the kill watcher, then gets the
 * store or project, works out which ids or shas are meant, and leaves most of the removing to
 * foundation::cache. Failures of the project commands come back as values with the project id,
 * except the unexpected ones that getFileIDs raises. Option values sit in function-local statics,
 * which are read only when a command runs.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "foundation/cache/cache.h"
#include "foundation/logger/logger.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/store.h"

namespace cli::cmd {
namespace {

// 64 bits wide so that the limit in bytes is computed in 64 bits: 2048 MiB is already 2147483648,
// one more than a 32-bit int can hold.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kDefaultPreviewLimitMiB = 1024;
constexpr std::chrono::hours kTmpMaxAge{24};

BodyResult Succeeded(std::string project_id) {
  return {.Info = CmdInfo{std::move(project_id)}, .Response = cmdfmt::CliResponse{.Success = true}};
}

BodyResult Failed(std::string project_id, base::Error err) {
  return {.Info = CmdInfo{std::move(project_id)}, .Err = std::move(err)};
}

// The file ids of the branch's head commit; the current branch when
// branch_id is empty.
base::Result<std::vector<std::string>> getFileIDsNoPanic(zub::Store& store, const std::string& project_id,
                                                         const std::string& branch_id) {
  // Each lookup returns its own error at once, so a caller can tell a missing project from a
  // missing branch.
  ASSIGN_OR_RETURN(auto project, store.GetProjectWithContext(base::Context::Background(), project_id));
  std::string id = branch_id;
  if (id.empty()) {
    ASSIGN_OR_RETURN(id, project->CurrentBranchID());
  }
  ASSIGN_OR_RETURN(auto branch, project->GetBranchWithContext(base::Context::Background(), id));
  // The ids come from the head commit, so a file that is not committed yet is not among them.
  ASSIGN_OR_RETURN(auto commit, project->GetCommit(branch->HeadSHA()));
  return commit->FileIDs();
}

// As getFileIDsNoPanic; a failure that is no error line of its own is an
// unexpected one.
base::Result<std::vector<std::string>> getFileIDs(zub::Store& store, const std::string& project_id,
                                                  const std::string& branch_id) {
  auto ids = getFileIDsNoPanic(store, project_id, branch_id);
  // A JsonError already has its own printed form and goes back to the caller; every other error is
  // handed to RaiseUnexpected.
  if (!ids && !base::As<cmdfmt::JsonError>(ids.error())) RaiseUnexpected(ids.error());
  return ids;
}

BodyResult ClearProject(const base::Context& ctx, const std::string& project_id) {
  StartKillWatcher(ctx);
  auto store = GetStore();
  // Edit folders are named by file id and not by project, so the ids must be known before anything
  // is removed. If they can't be read, the caches stay as they are. Only files in the current
  // branch's head are covered.
  auto ids = getFileIDs(*store, project_id, "");
  if (!ids) return Failed(project_id, ids.error());
  if (base::Error err = foundation::cache::RemoveProject(store->StorePath, project_id, *ids)) {
    return Failed(project_id, err);
  }
  return Succeeded(project_id);
}

base::Error doClearBranchEdits(zub::Store& store, const std::string& project_id, const std::string& branch_id,
                               std::vector<std::string> file_ids) {
  // No ids, or a lone "*", means every file in the head of the branch. A "*" next to other ids is
  // passed on like any id. With ids given, the branch itself is not looked up, so edits of a
  // branch that no longer exists can still be cleared.
  if (file_ids.empty() || (file_ids.size() == 1 && file_ids[0] == "*")) {
    ASSIGN_OR_RETURN(file_ids, getFileIDs(store, project_id, branch_id));
  }
  return foundation::cache::ClearBranchEdits(store.StorePath, project_id, branch_id, file_ids);
}

BodyResult ClearUncommittedPreviews(const base::Context& ctx, const std::string& project_id) {
  StartKillWatcher(ctx);
  // The project is not loaded first, so an id without any previews succeeds as well.
  if (base::Error err = foundation::cache::RemoveUncommittedPreviews(GetStore()->StorePath, project_id)) {
    return Failed(project_id, err);
  }
  return Succeeded(project_id);
}

BodyResult ClearBranchPreviews(const base::Context& ctx, const std::string& project_id,
                               const std::string& branch_id) {
  StartKillWatcher(ctx);
  auto project = GetProject(project_id);
  if (!project) return Failed(project_id, project.error());
  auto branch = (*project)->GetBranchWithContext(base::Context::Background(), branch_id);
  if (!branch) return Failed(project_id, branch.error());
  // Previews are kept per commit, so the branch is turned into the shas of its log. A commit that
  // is also in another branch's history loses its previews there too.
  auto log = (*branch)->Log();
  if (!log) return Failed(project_id, log.error());
  std::vector<std::string> shas;
  shas.reserve(log->size());
  for (const auto& commit : *log) shas.push_back(commit->SHA());
  if (base::Error err = foundation::cache::ClearPreviewsForCommits((*project)->Store()->StorePath, project_id, shas)) {
    return Failed(project_id, err);
  }
  return Succeeded(project_id);
}

BodyResult GarbageCollect(const base::Context& ctx, int64_t max_preview_size) {
  StartKillWatcher(ctx);
  auto store = GetStore();
  // Zero means the default of 1024 MiB, or 1073741824 bytes, so it can't be used to ask for an
  // empty cache; 1 gives 1048576 bytes. The result of the trim is dropped, and the later steps run
  // whatever it was.
  const int64_t limit = (max_preview_size == 0 ? kDefaultPreviewLimitMiB : max_preview_size) * kMiB;
  (void)foundation::cache::GCPreviewsCache(store->StorePath, limit);
  // Left by projects that went without their derived data.
  foundation::cache::RemoveDerivedDataOfNoProject(
      store->StorePath, [&store](std::string_view project_id) { return store->ProjectExists(project_id); });
  // Every failure is logged and the loop goes on, but only the first one is returned, as a result
  // holds a single error.
  base::Error first;
  for (const base::Error& err : store->CleanTmpDirectory(kTmpMaxAge)) {
    base::Error wrapped = base::Wrap(err, "could not empty tmp directory");
    foundation::logger::Default()->Error(wrapped.Message());
    if (!first) first = wrapped;
  }
  if (first) return {.Err = first};
  return {.Response = cmdfmt::CliResponse{.Success = true}};
}

}  // namespace

void AddCacheCommands(Command& root) {
  Command& cache = root.AddCommand("cache [command]", "Interact with cached data",
                                   "Cache provides a set of commands for working with the varnel cache");

  Command& project = cache.AddCommand("clear-project PROJECT_ID", "Remove all cached data for the given project",
                                      "Remove all previews, cached files, and file edits for the project");
  project.SetArgs(ExactArgs(1));
  project.SetRun(PrintRes([](Command& cmd, const Args& args) { return ClearProject(cmd.Context(), args[0]); }));

  // Static because the parser fills it and the lambda reads it after this function has returned; a
  // plain local would be gone by then. The lambda needs no capture for it.
  static std::vector<std::string> file_ids;
  Command& edits = cache.AddCommand("clear-branch-edits PROJECT_ID BRANCH_ID",
                                    "Remove editing files for the given branch of the project",
                                    "Remove editing files for the given branch of the project");
  AddListOption(edits.App(), "-f,--file-id", file_ids,
                "file IDs to clear (optional - if no file IDs (or \"*\") is passed, all editing files for the "
                "specified branch will be cleared.");
  // The exact count is what lets the lambda read args[0] and args[1] without a check.
  edits.SetArgs(ExactArgs(2));
  edits.SetRun(PrintRes([](Command& cmd, const Args& args) -> BodyResult {
    StartKillWatcher(cmd.Context());
    if (base::Error err = doClearBranchEdits(*GetStore(), args[0], args[1], file_ids)) return Failed(args[0], err);
    return Succeeded(args[0]);
  }));

  Command& uncommitted = cache.AddCommand("clear-uncommitted-previews PROJECT_ID",
                                          "Remove all uncommitted previews for the given project",
                                          "Remove all previews that have been generated for uncommitted changes");
  uncommitted.SetArgs(ExactArgs(1));
  uncommitted.SetRun(
      PrintRes([](Command& cmd, const Args& args) { return ClearUncommittedPreviews(cmd.Context(), args[0]); }));

  Command& previews = cache.AddCommand("clear-branch-previews PROJECT_ID BRANCH_ID",
                                       "remove all preview files for the given branch",
                                       "clear-branch-previews will remove all previews for the given branch");
  previews.SetArgs(ExactArgs(2));
  previews.SetRun(
      PrintRes([](Command& cmd, const Args& args) { return ClearBranchPreviews(cmd.Context(), args[0], args[1]); }));

  // Starts at 0, which GarbageCollect takes as "not given".
  static int64_t max_preview_size = 0;
  Command& gc = cache.AddCommand("garbage-collect", "Remove old files from cache folders",
                                 "Remove old files from cache folders down to a reasonable capacity.");
  gc.App().add_option("--max-preview-size", max_preview_size, "size in MB to trim the preview cache to.");
  gc.SetArgs(ExactArgs(0));
  gc.SetRun(PrintRes([](Command& cmd, const Args&) { return GarbageCollect(cmd.Context(), max_preview_size); }));
}

}  // namespace cli::cmd

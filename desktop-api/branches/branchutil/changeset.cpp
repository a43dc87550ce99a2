/*
 * Answers a branch's changeset from the derived-data cache or builds it, and clears the Sketch
 * editing copies of the files in a branch's head. Both depend on the head SHA: it is part of the
 * cache key, so a moved head leads to a new entry, and it selects the commit whose file IDs are
 * cleared.
 */
#include "desktop-api/branches/branchutil/changeset.h"

#include "desktop-api/apiutil/changeset_cache.h"
#include "foundation/cache/cache.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace desktopapi::branches::branchutil {

namespace {

base::Result<std::vector<std::string>> HeadFileIDs(zub::Branch& branch) {
  base::Result<std::shared_ptr<zub::Commit>> head = branch.Project()->GetCommit(branch.HeadSHA());
  if (!head) return std::unexpected(base::Wrap(head.error(), "could not get head commit"));
  return (*head)->FileIDs();
}

}  // namespace

base::Result<zub::json::jsonv2::ChangesetResponse> ChangesetAndCache(const base::Context& ctx,
                                                                     const std::shared_ptr<zub::Store>& store,
                                                                     const std::shared_ptr<zub::Project>& project,
                                                                     const std::shared_ptr<zub::Branch>& branch) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "desktop-api.branches.ChangesetAndCache");
  // Set up before the cache is consulted, so the span covers a hit as well as a build and ends on
  // each return path.
  foundation::tracing::FinishOnExit finish(span);
  const std::string key = branch->ID + "-" + branch->HeadSHA();
  return apiutil::CachedChangeset(store->StorePath, project->ID(), key,
                                  [&]() -> base::Result<zub::json::jsonv2::ChangesetResponse> {
    // Runs when the cache has no usable entry. It borrows the locals by reference and so must
    // finish before the function returns.
    ASSIGN_OR_RETURN(zubapi::ChangesetOpts opts, apiutil::CachedChangesetOpts(project->Store()->StorePath));
    base::Result<zubapi::ChangesetResponsePtr> resp =
        zubapi::NewService()->BranchChangesetResponse(span_ctx, branch, opts);
    if (!resp) return std::unexpected(base::Wrap(resp.error(), "could not get branch's changeset"));
    // Unwraps the result, then the pointer, and returns the response by value.
    return **resp;
  });
}

base::Error ClearEdits(const std::shared_ptr<zub::Branch>& branch) {
  // Has to come before HeadFileIDs, which takes a reference and cannot express a missing branch.
  if (!branch) return base::Error::New("no branch set");
  base::Result<std::vector<std::string>> ids = HeadFileIDs(*branch);
  if (!ids) return base::Wrap(ids.error(), "could not get the head commit's files");
  const std::shared_ptr<zub::Project>& project = branch->Project();
  return foundation::cache::ClearBranchEdits(project->Store()->StorePath, project->ID(), branch->ID, *ids);
}

}  // namespace desktopapi::branches::branchutil

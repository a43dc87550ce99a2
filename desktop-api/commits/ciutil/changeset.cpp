/*
 * Gets a commit's changeset through the derived-data cache. The store path, project id and commit
 * SHA go to the cache together with a callback that computes the changeset, and the callback works
 * under the span opened here.
 */
#include "desktop-api/commits/ciutil/changeset.h"

#include "desktop-api/apiutil/changeset_cache.h"
#include "foundation/tracing/tracing.h"
#include "zub/commit.h"
#include "zub/project.h"
#include "zub/store.h"
#include "zubapi/service.h"

namespace desktopapi::commits::ciutil {

base::Result<zub::json::jsonv2::ChangesetResponse> ChangesetAndCache(const base::Context& ctx,
                                                                     const std::shared_ptr<zub::Commit>& commit) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "desktop-api.commits.ChangesetAndCache");
  foundation::tracing::FinishOnExit finish(span);
  const std::shared_ptr<zub::Project>& project = commit->Project();
  const std::string& store_path = project->Store()->StorePath;
  return apiutil::CachedChangeset(store_path, project->ID(), commit->SHA(),
                                  [&]() -> base::Result<zub::json::jsonv2::ChangesetResponse> {
    // This returns from the callback, not from the function: a failure to read the options reaches
    // the caller through CachedChangeset.
    ASSIGN_OR_RETURN(zubapi::ChangesetOpts opts, apiutil::CachedChangesetOpts(store_path));
    base::Result<zubapi::ChangesetResponsePtr> resp = zubapi::NewService()->CommitChangesetResponse(span_ctx, commit, opts);
    if (!resp) return std::unexpected(base::Wrap(resp.error(), "could not get commit's changeset"));
    // The service answers with a pointer, while the callback gives the response by value.
    return **resp;
  });
}

}  // namespace desktopapi::commits::ciutil

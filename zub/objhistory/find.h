// Finding, for one commit, in which commit each sought object last changed,
// along the chain of first parents, reusing the cached histories of earlier
// commits and the records a caller carries from one find to the next.
#pragma once

#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "store/storeapi/storeapi.h"
#include "zub/objhistory/cache.h"
#include "zub/objhistory/history.h"
#include "zub/objhistory/object_set.h"

namespace zub {
class PerCommitFacts;
class Project;
}

namespace zub::objhistory {

// The last change of each of `objects` (keyed by their object keys) seen from
// commit `sha` of the project. `cache` may be null (nothing cached);
// `last_seen` may be null (a fresh map) and is filled with every record the
// find settles, for the finds of later commits. The result holds a record for
// each object found; the others are logged as missing. A context that passes
// its deadline fails the find with ErrExecutionTimeout; one cancelled
// otherwise ends the walk, and the find returns what it found.
[[nodiscard]] base::Result<HistoryPtr> FindWithLastSeen(const base::Context& ctx,
                                                        const store::storeapi::RepositoryPtr& repo,
                                                        const CachePtr& cache, std::string_view project_id,
                                                        const VarnelObjects& objects, std::string_view sha,
                                                        ObjectMap* last_seen);

// FindWithLastSeen without a cache and with a fresh last-seen map, whose
// answers are kept in the project's derived data by commit id: where an
// object last changed as seen from a commit never changes, so a later find
// from that commit, or from any commit whose walk reaches it, stops there.
// Kept are the answers of files when only files are sought, and of layers,
// shared items and resources (a page's answer depends on which of its
// layers are sought with it); nothing is kept from a shallow repository or
// from a walk that could not read a file it needed. The objects must be as
// commit `sha` holds them (read from it), for the answers kept are those of
// its objects.
[[nodiscard]] base::Result<HistoryPtr> FindKept(const base::Context& ctx, zub::Project& project,
                                                const VarnelObjects& objects, std::string_view sha);

namespace internal {

// FindWithLastSeen that also tells whether a cancelled context cut the walk
// short, so that a builder never takes such a history for a complete one.
// The result's records take their nodes from `spare` while it has some
// (null: none).
[[nodiscard]] base::Result<HistoryPtr> Find(const base::Context& ctx, const store::storeapi::RepositoryPtr& repo,
                                            const CachePtr& cache, std::string_view project_id,
                                            const VarnelObjects& objects, std::string_view sha,
                                            ObjectMap* last_seen, bool* cut_short, SpareNodes* spare = nullptr);
// Find, with the answers kept in `kept` read and added to (FindKept).
[[nodiscard]] base::Result<HistoryPtr> FindWith(const base::Context& ctx, const store::storeapi::RepositoryPtr& repo,
                                                const CachePtr& cache, std::string_view project_id,
                                                const VarnelObjects& objects, std::string_view sha,
                                                ObjectMap* last_seen, bool* cut_short, PerCommitFacts* kept,
                                                SpareNodes* spare = nullptr);

}  // namespace internal

}  // namespace zub::objhistory

// Complete histories: one for every object of a commit's object set, marked
// complete and written to the cache; for whole branches, commit by commit
// along the first parents, oldest first, so that with a cache that keeps what
// is written each find meets its parent's history at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/storeapi/storeapi.h"
#include "zub/objhistory/cache.h"
#include "zub/objhistory/history.h"

namespace zub::objhistory {

// Counts events: "commits-walked" (every commit a branch walk reaches) and
// "commits-affected" (every commit whose history was built and stored).
class Stats {
 public:
  virtual ~Stats() = default;
  virtual void Inc(std::string_view counter) = 0;
};

// The Stats that counts nothing.
Stats& NoStats();

// The cached history of the commit (as read, also when read back from disk
// and so not complete), else a new complete one, written to the cache.
// `cache` may be null.
[[nodiscard]] base::Result<HistoryPtr> Build(const base::Context& ctx, const store::storeapi::RepositoryPtr& repo,
                                             const CachePtr& cache, std::string_view project_id,
                                             std::string_view sha);

// BuildAllForSHA for the head of each branch in turn ("master" when none is
// given); the first failure ends it. `stats` may be null.
[[nodiscard]] base::Error BuildAll(const base::Context& ctx, const store::storeapi::RepositoryPtr& repo,
                                   const CachePtr& cache, std::string_view project_id,
                                   const std::vector<std::string>& branch_ids, Stats* stats);

// Builds the history of every commit on the first-parent chain of `sha`,
// oldest first, skipping those the cache holds (their records feed the later
// finds). Nothing is built when the cache holds `sha` itself. A deadline seen
// between commits ends it without failure; a find cut short by cancellation
// stores nothing and fails with the context's error.
[[nodiscard]] base::Error BuildAllForSHA(const base::Context& ctx, const store::storeapi::RepositoryPtr& repo,
                                         const CachePtr& cache, std::string_view project_id, std::string_view sha,
                                         Stats* stats);

}  // namespace zub::objhistory

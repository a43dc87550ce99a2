#include "zub/objhistory/build.h"

#include "foundation/tracing/tracing.h"
#include "gitengine/plumbing/object/commit.h"
#include "zub/objhistory/find.h"
#include "zub/objhistory/object_set.h"
#include "zub/refs.h"

namespace zub::objhistory {

namespace {

namespace storeapi = store::storeapi;
using foundation::tracing::FinishOnExit;

class NoStatsSink final : public Stats {
 public:
  void Inc(std::string_view) override {}
};

foundation::tracing::StartOptions Tags(std::string_view project_id, std::string_view sha) {
  foundation::tracing::StartOptions options;
  options.tags.push_back({"project-id", std::string(project_id)});
  if (!sha.empty()) options.tags.push_back({"sha", std::string(sha)});
  return options;
}

// Hands the history last written over to the reads of it that follow (the
// next commit's find reads it as its parent's), as the cache would read it
// back, instead of reading it back.
class HandOverCache final : public Cache {
 public:
  HandOverCache(CachePtr inner, SpareNodes& spare) : inner_(std::move(inner)), spare_(spare) {}

  base::Result<HistoryPtr> Read(std::string_view project_id, std::string_view sha) override {
    if (held_ && held_sha_ == sha && held_project_ == project_id) return held_answer_;
    return inner_->Read(project_id, sha);
  }
  base::Error Write(const HistoryPtr& history) override {
    Forget(history->ProjectID, history->SHA);
    return inner_->Write(history);
  }
  base::Error WriteBytes(std::string_view project_id, std::string_view sha, std::string_view bytes) override {
    Forget(project_id, sha);
    return inner_->WriteBytes(project_id, sha, bytes);
  }
  base::Error WriteAndReadBack(HistoryPtr history, base::Result<HistoryPtr>& read_back) override {
    HistoryPtr before = held_ && held_answer_ ? *held_answer_ : nullptr;
    held_ = false;
    held_project_ = history->ProjectID;
    held_sha_ = history->SHA;
    RETURN_IF_ERROR(inner_->WriteAndReadBack(std::move(history), held_answer_));
    held_ = true;
    read_back = held_answer_;
    // The history handed over before, once nothing else holds it, gives
    // its nodes to the histories that follow.
    if (before && before.use_count() == 1 && (!held_answer_ || *held_answer_ != before)) {
      spare_.Take(before->Objects);
    }
    return {};
  }
  void HoldWrites() override { inner_->HoldWrites(); }
  base::Error PublishHeld() override { return inner_->PublishHeld(); }

 private:
  void Forget(std::string_view project_id, std::string_view sha) {
    if (held_sha_ == sha && held_project_ == project_id) held_ = false;
  }

  CachePtr inner_;
  SpareNodes& spare_;
  bool held_ = false;
  std::string held_project_, held_sha_;
  // What reading it gives: null for a cache that keeps nothing, or the
  // failure of reading it back, which the read that follows meets.
  base::Result<HistoryPtr> held_answer_;
};

// The complete history of one commit, written to the cache.
// `reuse` holds the documents read and the object set of the commit built
// before, replaced by this one's. With `hand_over` it is written with WriteAndReadBack, for the
// next commit's find, and the answer is null.
base::Result<HistoryPtr> BuildOne(const base::Context& ctx, const storeapi::RepositoryPtr& repo, const CachePtr& cache,
                                  std::string_view project_id, ObjectMap& last_seen, std::string_view sha,
                                  ObjectSetReuse& reuse, bool hand_over, SpareNodes* spare) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "objhistory.historyBuilder.build", Tags(project_id, sha));
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(storeapi::CommitPtr commit, repo->GetCommit(sha));
  ASSIGN_OR_RETURN(std::vector<std::string> entries, commit->Tree()->Entries("."));
  ObjectSetReusing(span_ctx, *commit, entries, reuse);
  const VarnelObjects& objects = reuse.set;

  HistoryPtr history;
  if (objects.empty()) {
    history = std::make_shared<History>();
    history->ProjectID = std::string(project_id);
    history->SHA = std::string(gitengine::plumbing::object::TrimSpace(sha));
  } else {
    bool cut_short = false;
    ASSIGN_OR_RETURN(history, internal::Find(span_ctx, repo, cache, project_id, objects, sha, &last_seen, &cut_short,
                                                spare));
    // What a cancelled walk found is not the whole history: keep none of it.
    if (cut_short) return std::unexpected(ctx.Err());
  }
  history->Complete = true;
  if (hand_over) {
    base::Result<HistoryPtr> read_back;
    RETURN_IF_ERROR(cache->WriteAndReadBack(std::move(history), read_back));
    return nullptr;
  }
  RETURN_IF_ERROR(cache->Write(history));
  return history;
}

}  // namespace

Stats& NoStats() {
  static NoStatsSink none;
  return none;
}

base::Result<HistoryPtr> Build(const base::Context& ctx, const storeapi::RepositoryPtr& repo, const CachePtr& cache,
                               std::string_view project_id, std::string_view sha) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "objhistory.Build", Tags(project_id, sha));
  FinishOnExit finish(span);
  const CachePtr used = cache ? cache : NewNoopCache();
  ASSIGN_OR_RETURN(HistoryPtr cached, used->Read(project_id, sha));
  if (cached) return cached;
  ObjectMap last_seen;
  ObjectSetReuse reuse;
  return BuildOne(span_ctx, repo, used, project_id, last_seen, sha, reuse, false, nullptr);
}

base::Error BuildAll(const base::Context& ctx, const storeapi::RepositoryPtr& repo, const CachePtr& cache,
                     std::string_view project_id, const std::vector<std::string>& branch_ids, Stats* stats) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "objhistory.BuildAll", Tags(project_id, {}));
  FinishOnExit finish(span);
  const std::vector<std::string> ids = branch_ids.empty() ? std::vector<std::string>{std::string(kMasterBranchID)}
                                                          : branch_ids;
  for (const std::string& id : ids) {
    ASSIGN_OR_RETURN(storeapi::BranchPtr branch, repo->GetBranch(id));
    RETURN_IF_ERROR(BuildAllForSHA(span_ctx, repo, cache, project_id, branch->HeadSHA(), stats));
  }
  return {};
}

base::Error BuildAllForSHA(const base::Context& ctx, const storeapi::RepositoryPtr& repo, const CachePtr& cache,
                           std::string_view project_id, std::string_view sha, Stats* stats) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(ctx, "objhistory.BuildAllForSHA", Tags(project_id, sha));
  FinishOnExit finish(span);
  SpareNodes spare;
  const CachePtr used = std::make_shared<HandOverCache>(cache ? cache : NewNoopCache(), spare);
  Stats& counts = stats != nullptr ? *stats : NoStats();
  if (base::Result<HistoryPtr> cached = used->Read(project_id, sha); cached && *cached) return {};

  ObjectMap last_seen;
  // Most documents of a commit are as its parent had them.
  ObjectSetReuse reuse;
  base::Error failure;
  // Flushed together at the end; what was built before a failure stays.
  used->HoldWrites();
  storeapi::WalkOpts opts;
  opts.SimplifyParent = true;
  opts.SortOpts = storeapi::WalkSortTopological | storeapi::WalkSortTime | storeapi::WalkSortReverse;
  base::Error walk_err = repo->Walk(sha, &opts, [&](const storeapi::CommitPtr& commit) {
    counts.Inc("commits-walked");
    if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) return false;
    const std::string commit_sha = commit->SHA();
    base::Result<HistoryPtr> cached = used->Read(project_id, commit_sha);
    if (!cached) {
      failure = cached.error();
      return false;
    }
    if (*cached) {
      for (const auto& [key, record] : (*cached)->Objects) last_seen.insert_or_assign(key, record);
      return true;
    }
    base::Result<HistoryPtr> built = BuildOne(span_ctx, repo, used, project_id, last_seen, commit_sha, reuse, true,
                                                &spare);
    if (!built) {
      failure = built.error();
      return false;
    }
    counts.Inc("commits-affected");
    return true;
  });
  base::Error published = used->PublishHeld();
  if (walk_err) return walk_err;
  if (failure) return failure;
  return published;
}

}  // namespace zub::objhistory

// Commit lists of a branch: its own first-parent history between two points,
// or the commits in which one object of one file changed, newest first.
#include <string>
#include <unordered_map>

#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/fileapi/ref.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/errors.h"
#include "zubapi/internal/service_impl.h"
#include "zubapi/service.h"

namespace zubapi::internal {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
namespace storeapi = store::storeapi;

constexpr int64_t kNoLimit = -1;

// A list and the failure that ended it: the listing's failures keep what was
// gathered before, for callers that treat a missing commit as the end.
struct Listing {
  std::vector<CommitPtr> Commits;
  base::Error Err;
};

Listing Failed(std::vector<CommitPtr> commits, base::Error err) { return {std::move(commits), std::move(err)}; }

bool Full(const std::vector<CommitPtr>& commits, int64_t limit) {
  return limit != kNoLimit && static_cast<int64_t>(commits.size()) >= limit;
}

bool OlderThan(const zub::Commit& commit, const zub::Commit& other) { return commit.Time().When < other.Time().When; }

Listing ListBranchCommits(const base::Context& ctx, zub::Branch& branch, const ListCommitsOpts& opts) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.listCommits");
  FinishOnExit finish(span);
  const ProjectPtr& project = branch.Project();
  base::Result<std::string> head = project->Repo()->GetRefTarget(branch.LocalRefName());
  if (!head) return Failed({}, head.error());
  base::Result<std::string> started = branch.Meta->ComputedStartedAtSHA();
  if (!started)
    return Failed({}, base::Wrapf(started.error(), "could not find branch \"{}\"'s first commit sha", branch.ID));
  const std::string& started_at = *started;
  const std::string start = opts.StartSHA.empty() ? *head : opts.StartSHA;
  if (!project->GetCommit(start)) return Failed({}, zub::ErrCommitNotFound);

  std::vector<CommitPtr> commits;
  bool taking = false;
  bool reached_end = false;
  bool timed_out = false;
  base::Error walked = project->Walk(*head, &zub::kFirstParentWalk, [&](const storeapi::CommitPtr& c) {
    if (base::Error done = span_ctx.Err()) {
      timed_out = base::Is(done, base::ErrDeadlineExceeded);
      return false;
    }
    const std::string sha = c->SHA();
    if (!taking && sha != start) return true;
    taking = true;
    const std::vector<std::string> parents = c->ParentSHAs();
    const bool to_end_sha = !opts.EndSHA.empty() && sha == opts.EndSHA;
    bool end = (parents.empty() && started_at.empty()) || to_end_sha || (!started_at.empty() && sha == started_at);
    bool merged_end_sha = false;
    if (!end && parents.size() > 1) {
      for (const std::string& parent : parents) {
        if (!opts.EndSHA.empty() && parent == opts.EndSHA) merged_end_sha = true;
        if (merged_end_sha || (opts.EndSHA.empty() && !started_at.empty() && parent == started_at)) end = true;
      }
    }
    reached_end = reached_end || to_end_sha || merged_end_sha;
    commits.push_back(zub::NewCommitFromStore(project, c));
    return !(parents.empty() || Full(commits, opts.Limit) || end);
  });
  if (walked) return Failed(std::move(commits), base::Wrap(walked, "error walking commits"));
  if (timed_out) return Failed({}, zub::ErrExecutionTimeout);
  if (!taking || (!opts.EndSHA.empty() && !reached_end && !Full(commits, opts.Limit)))
    return Failed(std::move(commits), zub::ErrCommitNotFound);
  return {std::move(commits), {}};
}

// The history entry of the object at `sha`, when the cache has one.
zub::objhistory::ObjectPtr CachedEntry(const zub::objhistory::CachePtr& cache, std::string_view project_id,
                                       std::string_view sha, std::string_view key) {
  if (!cache) return nullptr;
  base::Result<zub::objhistory::HistoryPtr> history = cache->Read(project_id, sha);
  if (!history || !*history) return nullptr;
  auto it = (*history)->Objects.find(key);
  return it == (*history)->Objects.end() ? nullptr : it->second;
}

Listing ListObjectCommits(const base::Context& ctx, zub::Branch& branch, const ListCommitsOpts& opts) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.listCommitsForObject");
  FinishOnExit finish(span);
  const ProjectPtr& project = branch.Project();
  base::Result<std::string> head = project->Repo()->GetRefTarget(branch.LocalRefName());
  if (!head) return Failed({}, head.error());
  const std::string start = opts.StartSHA.empty() ? *head : opts.StartSHA;
  if (!project->GetCommit(start)) return Failed({}, zub::ErrCommitNotFound);
  const std::string folder = opts.FileID + ".varnel";
  base::Result<std::string> started = branch.Meta->ComputedStartedAtSHA();
  if (!started) return Failed({}, started.error());
  const std::string& started_at = *started;
  CommitPtr start_commit;
  if (!started_at.empty()) {
    base::Result<CommitPtr> got = project->GetCommit(started_at);
    if (!got) return Failed({}, zub::ErrCommitNotFound);
    start_commit = std::move(*got);
  }
  const bool diverged = !branch.DivergedFromBranchID().empty();

  // The newest commit that holds the object.
  CommitPtr current;
  std::shared_ptr<files::fileapi::Object> object;
  bool timed_out = false;
  base::Error walked = project->Walk(start, &zub::kFirstParentWalk, [&](const storeapi::CommitPtr& c) {
    if (base::Error done = span_ctx.Err()) {
      timed_out = base::Is(done, base::ErrDeadlineExceeded);
      return false;
    }
    current = zub::NewCommitFromStore(project, c);
    if (base::Result<bool> has = current->EntryExists(folder); has && *has) {
      if (auto file = current->File(span_ctx, opts.FileID)) {
        if (auto found = (*file)->Object(opts.ObjectID)) {
          object = std::move(*found);
          return false;
        }
      }
    }
    return !c->ParentSHAs().empty() && c->SHA() != started_at;
  });
  if (walked) return Failed({}, walked);
  if (timed_out) return Failed({}, zub::ErrExecutionTimeout);
  if (!object) return Failed({}, zub::ErrCommitNotFound);
  if (current->SHA() == started_at) return {{current}, {}};

  // Backwards through the object's changes.
  const std::string object_folder = folder + "/" + object->Path();
  const std::string data_path = object_folder + "/data";
  const std::string key = files::fileapi::RefKey(*object);
  const zub::objhistory::CachePtr cache = diverged ? nullptr : opts.HistoryCache;
  std::vector<CommitPtr> commits;
  auto holds_object = [&](zub::Commit& commit) {
    base::Result<bool> has = commit.EntryExists(object_folder);
    return has && *has;
  };
  auto commit_or_end = [&](std::string_view sha) -> base::Result<CommitPtr> {
    base::Result<CommitPtr> got = project->GetCommit(sha);
    if (!got) return std::unexpected(zub::ErrCommitNotFound);
    return got;
  };
  for (;;) {
    if (span_ctx.Err()) return Failed(std::move(commits), zub::ErrExecutionTimeout);
    if (!started_at.empty() && current->SHA() == started_at) {
      if (holds_object(*current)) commits.push_back(current);
      return {std::move(commits), {}};
    }
    const bool before_start = !diverged && start_commit && OlderThan(*current, *start_commit);
    if (before_start) {
      if (holds_object(*start_commit)) commits.push_back(start_commit);
      return {std::move(commits), {}};
    }
    if (zub::objhistory::ObjectPtr entry = CachedEntry(cache, project->ID(), current->SHA(), key)) {
      if (entry->SHA != current->SHA()) {
        base::Result<CommitPtr> changed = commit_or_end(entry->SHA);
        if (!changed) return Failed(std::move(commits), changed.error());
        current = std::move(*changed);
      }
      if (start_commit && OlderThan(*current, *start_commit)) {
        if (holds_object(*current)) commits.push_back(start_commit);
        return {std::move(commits), {}};
      }
      commits.push_back(current);
      const std::vector<std::string> parents = current->ParentSHAs();
      if (Full(commits, opts.Limit) || parents.empty()) return {std::move(commits), {}};
      std::string next = entry->NextSHAGuess;
      if (next == entry->SHA) return {std::move(commits), {}};
      if (next.empty()) next = parents.front();
      base::Result<CommitPtr> following = commit_or_end(next);
      if (!following) return Failed(std::move(commits), following.error());
      current = std::move(*following);
      continue;
    }

    const std::vector<std::string> parents = current->ParentSHAs();
    if (parents.empty()) return {std::move(commits), {}};
    base::Result<CommitPtr> parent = commit_or_end(parents.front());
    if (!parent) return Failed(std::move(commits), parent.error());
    base::Result<zub::CommitMeta> meta = current->CommitMeta();
    if (meta && meta->Type == zub::CommitTypeFileUpgraded) {
      current = std::move(*parent);
      continue;
    }
    base::Result<storeapi::DiffPtr> diff =
        project->Repo()->DiffCommitToCommit((*parent)->StoreCommit(), current->StoreCommit(), nullptr);
    if (!diff) return Failed(std::move(commits), diff.error());
    base::Result<std::unordered_map<std::string, storeapi::Delta>> deltas = (*diff)->Deltas();
    if (!deltas) return Failed(std::move(commits), deltas.error());
    if (auto it = deltas->find(data_path); it != deltas->end()) {
      if (it->second != storeapi::DeltaDeleted) commits.push_back(current);
    } else {
      base::Result<std::shared_ptr<files::fileapi::File>> file = current->File(span_ctx, opts.FileID);
      base::Result<std::shared_ptr<files::fileapi::Object>> here =
          file ? (*file)->Object(opts.ObjectID) : std::unexpected(file.error());
      if (!here || !*here) {
        current = std::move(*parent);
        continue;
      }
      for (const auto& dependency : (*here)->DependenciesIncludingIndirect()) {
        if (deltas->contains(folder + "/" + dependency->Path() + "/data")) {
          commits.push_back(current);
          break;
        }
      }
    }
    if (Full(commits, opts.Limit)) return {std::move(commits), {}};
    current = std::move(*parent);
  }
}

}  // namespace

base::Result<std::vector<CommitPtr>> ServiceImpl::ListCommits(const base::Context& ctx, const BranchPtr& branch,
                                                              const ListCommitsOpts* given) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.ListCommits");
  FinishOnExit finish(span);
  ListCommitsOpts opts = given != nullptr ? *given : ListCommitsOpts{};
  if (opts.Limit == 0) opts.Limit = kNoLimit;
  if (opts.StartSHA == zub::kZeroSHA) opts.StartSHA.clear();
  if (opts.EndSHA == zub::kZeroSHA) opts.EndSHA.clear();
  if (!branch) return std::unexpected(base::Error::New("no branch to list"));

  span->SetTag("project-id", branch->Project()->ID());
  span->SetTag("branch-id", branch->ID);
  if (!opts.FileID.empty()) span->SetTag("file-id", opts.FileID);
  if (!opts.ObjectID.empty()) span->SetTag("object-id", opts.ObjectID);
  if (!opts.StartSHA.empty()) span->SetTag("start-sha", opts.StartSHA);
  if (!opts.EndSHA.empty()) span->SetTag("end-sha", opts.EndSHA);
  if (opts.Limit != kNoLimit) span->SetTag("limit", std::to_string(opts.Limit));

  Listing listed = !opts.FileID.empty() && !opts.ObjectID.empty() ? ListObjectCommits(span_ctx, *branch, opts)
                                                                  : ListBranchCommits(span_ctx, *branch, opts);
  if (!listed.Err) return std::move(listed.Commits);
  if (opts.TreatNotFoundAsEnd && (base::Is(listed.Err, zub::ErrCommitNotFound) || storeapi::IsNotFound(listed.Err) ||
                                  base::Is(listed.Err, storeapi::ErrInvalidSHA))) {
    return std::move(listed.Commits);
  }
  return std::unexpected(listed.Err);
}

}  // namespace zubapi::internal

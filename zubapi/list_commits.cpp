// Commit lists of a branch: its own first-parent history between two points,
// or the commits in which one object of one file changed, newest first.
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/fileapi/ref.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/errors.h"
#include "zub/objhistory/changes.h"
#include "zubapi/internal/service_impl.h"
#include "zubapi/service.h"

namespace zubapi::internal {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
namespace storeapi = store::storeapi;

// ListCommitsInto turns a limit of 0 into this value, so code past that point compares with -1 and
// a 0 does not reach the Emitter.
constexpr int64_t kNoLimit = -1;

// Hands the listed commits on and counts them against the limit.
class Emitter {
 public:
  Emitter(const CommitVisitor& visit, int64_t limit) : visit_(visit), limit_(limit) {}

  // The commit is counted before the visitor sees it, so one that the visitor refuses counts as
  // well. The visitor's error comes back unchanged and has to stop the listing.
  [[nodiscard]] base::Error Emit(const CommitPtr& commit) {
    ++count_;
    return visit_(commit);
  }
  // Meant to be asked after Emit: with a limit of 2 it turns true once the second commit has been
  // handed on.
  bool Full() const { return limit_ != kNoLimit && count_ >= limit_; }

 private:
  // Held by reference, so the visitor must outlive the Emitter.
  const CommitVisitor& visit_;
  int64_t limit_;
  int64_t count_ = 0;
};

// The comparison is strict: two commits with the same time are not older than one another.
bool OlderThan(const zub::Commit& commit, const zub::Commit& other) { return commit.Time().When < other.Time().When; }

// Walks the first-parent line from the branch's head, even when a start is given, and passes over
// commits until the start turns up. A start that exists in the repository but lies off this line
// is thereby found out and reported as not found.
base::Error ListBranchCommits(const base::Context& ctx, zub::Branch& branch, const ListCommitsOpts& opts,
                              Emitter& out) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.listCommits");
  FinishOnExit finish(span);
  const ProjectPtr& project = branch.Project();
  base::Result<std::string> head = project->Repo()->GetRefTarget(branch.LocalRefName());
  if (!head) return head.error();
  base::Result<std::string> started = branch.Meta->ComputedStartedAtSHA();
  if (!started) return base::Wrapf(started.error(), "could not find branch \"{}\"'s first commit sha", branch.ID);
  const std::string& started_at = *started;
  const std::string start = opts.StartSHA.empty() ? *head : opts.StartSHA;
  if (!project->GetCommit(start)) return zub::ErrCommitNotFound;

  // The walk's callback can answer only whether to go on, so its outcome is carried out in these
  // locals and sorted out after the walk.
  base::Error emitted;
  bool taking = false;
  bool reached_end = false;
  bool timed_out = false;
  base::Error walked = project->WalkFirstParentsKept(*head, [&](const storeapi::CommitPtr& c) {
    if (base::Error done = span_ctx.Err()) {
      timed_out = base::Is(done, base::ErrDeadlineExceeded);
      return false;
    }
    const std::string sha = c->SHA();
    if (!taking && sha != start) return true;
    taking = true;
    const std::vector<std::string> parents = c->ParentSHAs();
    const bool to_end_sha = !opts.EndSHA.empty() && sha == opts.EndSHA;
    // The branch's own start is listed and ends the list. A root commit counts as the end here
    // when the branch has no recorded start.
    bool end = (parents.empty() && started_at.empty()) || to_end_sha || (!started_at.empty() && sha == started_at);
    bool merged_end_sha = false;
    if (!end && parents.size() > 1) {
      // A merge that has the end among its parents ends the list itself, and the end is not
      // listed: from a merge of f2 and m5 with f2 as the end, the merge alone comes out. The
      // branch's start among the parents does the same, but only when no end was asked for, since
      // otherwise the walk must go on looking for that end.
      for (const std::string& parent : parents) {
        if (!opts.EndSHA.empty() && parent == opts.EndSHA) merged_end_sha = true;
        if (merged_end_sha || (opts.EndSHA.empty() && !started_at.empty() && parent == started_at)) end = true;
      }
    }
    reached_end = reached_end || to_end_sha || merged_end_sha;
    // Emitting comes before the stop test, so the commit that ends the list is part of it.
    emitted = out.Emit(zub::NewCommitFromStore(project, c));
    return !(emitted || parents.empty() || out.Full() || end);
  });
  if (emitted) return emitted;
  if (walked) return base::Wrap(walked, "error walking commits");
  if (timed_out) return zub::ErrExecutionTimeout;
  // An end that was not met is an error unless the limit stopped the walk first. By then the
  // commits have already gone to the visitor, so a caller that treats not found as the end keeps
  // the whole list up to the branch's start.
  if (!taking || (!opts.EndSHA.empty() && !reached_end && !out.Full())) return zub::ErrCommitNotFound;
  return {};
}

// The history entry of the object at `sha`, when the cache has one.
zub::objhistory::ObjectPtr CachedEntry(const zub::objhistory::CachePtr& cache, std::string_view project_id,
                                       std::string_view sha, std::string_view key) {
  // A failed read counts as a miss, and the caller then falls back to comparing trees.
  if (!cache) return nullptr;
  base::Result<zub::objhistory::ObjectPtr> entry = cache->ReadObject(project_id, sha, key);
  return entry ? *entry : nullptr;
}

// The data paths of an object's dependencies, indirect ones included, in
// their order, as a commit's file gives them; read once for each stored
// state of the file's folder.
class DependencyPaths {
 public:
  DependencyPaths(const base::Context& ctx, std::string file_id, std::string object_id)
      : ctx_(ctx), file_id_(std::move(file_id)), object_id_(std::move(object_id)), folder_(file_id_ + ".varnel") {}

  // Null when the file or the object cannot be read at the commit.
  base::Result<const std::vector<std::string>*> At(zub::Commit& commit) {
    ASSIGN_OR_RETURN(bool exists, commit.EntryExists(folder_));
    if (!exists) return nullptr;
    ASSIGN_OR_RETURN(std::string folder_sha, commit.EntrySHA(folder_));
    // The folder's SHA stands for its content, so commits that share it share one reading. A
    // failed reading is stored too, as an empty optional, and is not tried again for that state.
    auto it = by_folder_.find(folder_sha);
    if (it == by_folder_.end()) it = by_folder_.emplace(std::move(folder_sha), Read(commit)).first;
    // The pointer leads into the map. Later insertions do not move an unordered_map's elements, so
    // it holds as long as this object does.
    return it->second ? &*it->second : nullptr;
  }

 private:
  std::optional<std::vector<std::string>> Read(zub::Commit& commit) {
    base::Result<std::shared_ptr<files::fileapi::File>> file = commit.File(ctx_, file_id_);
    if (!file) return std::nullopt;
    base::Result<std::shared_ptr<files::fileapi::Object>> object = (*file)->Object(object_id_);
    if (!object || !*object) return std::nullopt;
    std::vector<std::string> paths;
    for (const auto& dependency : (*object)->DependenciesIncludingIndirect()) {
      paths.push_back(folder_ + "/" + dependency->Path() + "/data");
    }
    return paths;
  }

  // Kept by reference: the context must outlive this object.
  const base::Context& ctx_;
  const std::string file_id_;
  const std::string object_id_;
  // Built from file_id_ in the constructor, so it must stay declared after it; members are
  // initialised in the order of declaration.
  const std::string folder_;
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> by_folder_;
};

// Works in two stages: first it goes back from the start to the newest commit where the object can
// be read, then it steps through older commits and emits those that changed the object's data or a
// dependency's. An object deleted since is therefore still listed, from before its deletion.
base::Error ListObjectCommits(const base::Context& ctx, zub::Branch& branch, const ListCommitsOpts& opts,
                              Emitter& out) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.listCommitsForObject");
  FinishOnExit finish(span);
  const ProjectPtr& project = branch.Project();
  base::Result<std::string> head = project->Repo()->GetRefTarget(branch.LocalRefName());
  if (!head) return head.error();
  const std::string start = opts.StartSHA.empty() ? *head : opts.StartSHA;
  if (!project->GetCommit(start)) return zub::ErrCommitNotFound;
  const std::string folder = opts.FileID + ".varnel";
  base::Result<std::string> started = branch.Meta->ComputedStartedAtSHA();
  if (!started) return started.error();
  const std::string& started_at = *started;
  // Stays null when the branch has no recorded start, which turns off the comparisons by time
  // below.
  CommitPtr start_commit;
  if (!started_at.empty()) {
    base::Result<CommitPtr> got = project->GetCommit(started_at);
    if (!got) return zub::ErrCommitNotFound;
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
    // A failed lookup or an unreadable file is treated like a commit without the object, and the
    // search moves on to the parent.
    if (base::Result<bool> has = current->EntryExists(folder); has && *has) {
      if (auto file = current->File(span_ctx, opts.FileID)) {
        if (auto found = (*file)->Object(opts.ObjectID)) {
          object = std::move(*found);
          return false;
        }
      }
    }
    // The branch's start is still examined, but nothing older than it is.
    return !c->ParentSHAs().empty() && c->SHA() != started_at;
  });
  if (walked) return walked;
  if (timed_out) return zub::ErrExecutionTimeout;
  if (!object) return zub::ErrCommitNotFound;
  // Found only at the branch's start, the object has that one commit as its whole list.
  if (current->SHA() == started_at) return out.Emit(current);

  // Backwards through the object's changes.
  const std::string object_folder = folder + "/" + object->Path();
  const std::string data_path = object_folder + "/data";
  const std::string key = files::fileapi::RefKey(*object);
  // A diverged branch goes without the cache and is compared commit by commit; the comparison by
  // time with the start is off for it as well.
  const zub::objhistory::CachePtr cache = diverged ? nullptr : opts.HistoryCache;
  DependencyPaths dependency_paths(span_ctx, opts.FileID, opts.ObjectID);
  auto holds_object = [&](zub::Commit& commit) {
    base::Result<bool> has = commit.EntryExists(object_folder);
    return has && *has;
  };
  // Whatever the cause, a commit that cannot be loaded becomes ErrCommitNotFound, which
  // TreatNotFoundAsEnd can then turn into a normal end of the list.
  auto commit_or_end = [&](std::string_view sha) -> base::Result<CommitPtr> {
    base::Result<CommitPtr> got = project->GetCommit(sha);
    if (!got) return std::unexpected(zub::ErrCommitNotFound);
    return got;
  };
  for (;;) {
    if (span_ctx.Err()) return zub::ErrExecutionTimeout;
    // The start closes the list if it holds the object, even when it did not change it: a branch
    // started at a commit that touched only layer A still ends layer B's list with that commit.
    if (!started_at.empty() && current->SHA() == started_at) {
      return holds_object(*current) ? out.Emit(current) : base::Error{};
    }
    // A jump taken from the cache can land behind the start without meeting it, so equal SHAs are
    // not enough to notice the end; the commit times are compared too, and the start is listed in
    // place of the older commit.
    const bool before_start = !diverged && start_commit && OlderThan(*current, *start_commit);
    if (before_start) {
      return holds_object(*start_commit) ? out.Emit(start_commit) : base::Error{};
    }
    if (zub::objhistory::ObjectPtr entry = CachedEntry(cache, project->ID(), current->SHA(), key)) {
      // The entry names the commit where the object last changed as seen from here, so the
      // unchanged commits between are skipped without comparing trees.
      if (entry->SHA != current->SHA()) {
        base::Result<CommitPtr> changed = commit_or_end(entry->SHA);
        if (!changed) return changed.error();
        current = std::move(*changed);
      }
      if (start_commit && OlderThan(*current, *start_commit)) {
        return holds_object(*current) ? out.Emit(start_commit) : base::Error{};
      }
      // Emitted on the cache's word, so what the cache counts as a change decides: a page whose
      // meta record alone was edited gets that commit listed here, but not when trees are
      // compared.
      RETURN_IF_ERROR(out.Emit(current));
      const std::vector<std::string> parents = current->ParentSHAs();
      if (out.Full() || parents.empty()) return {};
      std::string next = entry->NextSHAGuess;
      // A guess equal to the entry's own commit means there is nothing older. An empty one means
      // unknown, and the first parent is taken. Otherwise the next turn starts at the guess and
      // looks it up afresh.
      if (next == entry->SHA) return {};
      if (next.empty()) next = parents.front();
      base::Result<CommitPtr> following = commit_or_end(next);
      if (!following) return following.error();
      current = std::move(*following);
      continue;
    }

    const std::vector<std::string> parents = current->ParentSHAs();
    if (parents.empty()) return {};
    base::Result<CommitPtr> parent = commit_or_end(parents.front());
    if (!parent) return parent.error();
    base::Result<std::string> type = current->CommitType();
    // An upgrade commit rewrites stored data without an edit to the object, so it is passed over
    // before comparing. If its type cannot be read, the commit is compared like others.
    if (type && *type == zub::CommitTypeFileUpgraded) {
      current = std::move(*parent);
      continue;
    }
    // Only the paths asked about are compared, each through its folders.
    std::unique_ptr<zub::objhistory::Changes> changes =
        zub::objhistory::PathByPath(project->Repo(), (*parent)->Tree(), current->Tree());
    base::Result<std::optional<storeapi::Delta>> own = changes->At(data_path);
    if (!own) return own.error();
    if (*own) {
      // A deletion of the object's data is not listed, and the dependencies are not consulted for
      // that commit either.
      if (**own != storeapi::DeltaDeleted) {
        RETURN_IF_ERROR(out.Emit(current));
      }
    } else {
      // With nothing changed in the file's folder no dependency changed
      // either, and the file is not read.
      base::Result<bool> folder_changed = changes->MayHaveChangedBelow(folder);
      if (!folder_changed) return folder_changed.error();
      if (*folder_changed) {
        // The dependencies are those of the newer side of the comparison, so one that the object
        // gained in this commit is among the paths checked.
        base::Result<const std::vector<std::string>*> dependencies = dependency_paths.At(*current);
        if (!dependencies) return dependencies.error();
        if (*dependencies == nullptr) {
          current = std::move(*parent);
          continue;
        }
        for (const std::string& path : **dependencies) {
          base::Result<std::optional<storeapi::Delta>> changed = changes->At(path);
          if (!changed) return changed.error();
          if (*changed) {
            RETURN_IF_ERROR(out.Emit(current));
            // One changed dependency is enough; going on could emit the same commit twice.
            // Touching a style that layer B uses lists the commit for B although B's own data is
            // the same.
            break;
          }
        }
      }
    }
    if (out.Full()) return {};
    current = std::move(*parent);
  }
}

}  // namespace

base::Error ServiceImpl::ListCommitsInto(const base::Context& ctx, const BranchPtr& branch,
                                         const ListCommitsOpts* given, const CommitVisitor& visit) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.ListCommits");
  FinishOnExit finish(span);
  // Works on a copy, so the caller's options keep their values through the changes below.
  ListCommitsOpts opts = given != nullptr ? *given : ListCommitsOpts{};
  if (opts.Limit == 0) opts.Limit = kNoLimit;
  // The all-zero SHA means not given, just like an empty string: the start becomes the head and
  // the end falls away.
  if (opts.StartSHA == zub::kZeroSHA) opts.StartSHA.clear();
  if (opts.EndSHA == zub::kZeroSHA) opts.EndSHA.clear();
  // Has to come before the tags, which dereference the branch.
  if (!branch) return base::Error::New("no branch to list");

  span->SetTag("project-id", branch->Project()->ID());
  span->SetTag("branch-id", branch->ID);
  if (!opts.FileID.empty()) span->SetTag("file-id", opts.FileID);
  if (!opts.ObjectID.empty()) span->SetTag("object-id", opts.ObjectID);
  if (!opts.StartSHA.empty()) span->SetTag("start-sha", opts.StartSHA);
  if (!opts.EndSHA.empty()) span->SetTag("end-sha", opts.EndSHA);
  if (opts.Limit != kNoLimit) span->SetTag("limit", std::to_string(opts.Limit));

  // The visitor's own failure goes back as it is, never read as the end.
  base::Error visited;
  const CommitVisitor keep = [&](const CommitPtr& commit) { return visited = visit(commit); };
  Emitter out(keep, opts.Limit);
  // Both ids are needed for an object's history; a file id alone lists the branch.
  base::Error listed = !opts.FileID.empty() && !opts.ObjectID.empty() ? ListObjectCommits(span_ctx, *branch, opts, out)
                                                                      : ListBranchCommits(span_ctx, *branch, opts, out);
  // Checked before the not-found handling, so a visitor that itself fails with ErrCommitNotFound
  // still has its error returned.
  if (visited) return visited;
  if (!listed) return {};
  // Timeouts and other failures still go back as errors, even with this option set.
  if (opts.TreatNotFoundAsEnd && (base::Is(listed, zub::ErrCommitNotFound) || storeapi::IsNotFound(listed) ||
                                  base::Is(listed, storeapi::ErrInvalidSHA))) {
    return {};
  }
  return listed;
}

}  // namespace zubapi::internal

namespace zubapi {

// Gathers what ListCommitsInto visits. On an error the commits gathered so far are dropped; a
// caller that wants them has to use the visitor form.
base::Result<std::vector<CommitPtr>> Service::ListCommits(const base::Context& ctx, const BranchPtr& branch,
                                                          const ListCommitsOpts* opts) {
  std::vector<CommitPtr> commits;
  RETURN_IF_ERROR(ListCommitsInto(ctx, branch, opts, [&](const CommitPtr& commit) -> base::Error {
    commits.push_back(commit);
    return {};
  }));
  return commits;
}

}  // namespace zubapi

// Bringing a branch's metadata chain together with the copy a fetch brought
// from the remote.
#include "zub/branch_meta.h"

#include <map>
#include <optional>
#include <vector>

#include "zub/internal/git.h"
#include "zub/project.h"
#include "zub/refs.h"

namespace zub {

namespace {

using internal::LastGitError;
using internal::OwnedCommit;
using internal::OwnedDiff;
using internal::OwnedIndex;
using internal::OwnedTree;

// The lower rank wins in ResolveStatusConflict: merged beats active, active beats archived,
// archived beats deleted. A status with no line of its own gets 0 and so competes as merged.
int StatusRank(std::string_view status) {
  if (status == BranchMetaStatusActive) return 1;
  if (status == BranchMetaStatusArchived) return 2;
  if (status == BranchMetaStatusDeleted) return 3;
  return 0;  // merged, and every status that ranks as merged
}

base::Result<OwnedTree> TreeOf(const git_commit* commit) {
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, commit) < 0) return std::unexpected(LastGitError("could not get commit tree"));
  return OwnedTree(tree);
}

// Resolves every conflicting entry of a merged index with the remote's side:
// its entry when the remote has one, none when the remote deleted it.
base::Error TakeRemoteForConflicts(git_index* index) {
  // The path is a copy because the index's own string goes away with the conflict. The copied
  // entry still points at that string until the second loop repoints it.
  struct Conflict {
    std::string path;
    std::optional<git_index_entry> theirs;
  };
  // Conflicts are gathered first and settled afterwards, since settling one changes the very index
  // the iterator walks.
  std::vector<Conflict> conflicts;
  git_index_conflict_iterator* raw = nullptr;
  if (git_index_conflict_iterator_new(&raw, index) < 0) return LastGitError("could not list the conflicts");
  std::unique_ptr<git_index_conflict_iterator, void (*)(git_index_conflict_iterator*)> it(
      raw, git_index_conflict_iterator_free);
  const git_index_entry *ancestor = nullptr, *ours = nullptr, *theirs = nullptr;
  int rc;
  while ((rc = git_index_conflict_next(&ancestor, &ours, &theirs, it.get())) == 0) {
    const git_index_entry* any = theirs != nullptr ? theirs : (ours != nullptr ? ours : ancestor);
    Conflict c{any->path, std::nullopt};
    if (theirs != nullptr) c.theirs = *theirs;
    conflicts.push_back(std::move(c));
  }
  if (rc != GIT_ITEROVER) return LastGitError("could not list the conflicts");
  it.reset();
  for (Conflict& c : conflicts) {
    if (git_index_conflict_remove(index, c.path.c_str()) < 0) return LastGitError("could not resolve " + c.path);
    // With the conflict removed and nothing added, the path is absent from the index, which
    // carries out the remote's deletion.
    if (!c.theirs) continue;
    c.theirs->path = c.path.c_str();
    // The remote's side of a conflict sits at stage 3. Clearing the stage bits makes it an
    // ordinary entry; an index that still holds conflict stages cannot be written as a tree.
    c.theirs->flags &= ~GIT_INDEX_ENTRY_STAGEMASK;
    if (git_index_add(index, &*c.theirs) < 0) return LastGitError("could not resolve " + c.path);
  }
  return {};
}

// The three-way merge of the two heads' trees over their merge base. Keys
// that one side alone changed keep that side's value; keys both changed in
// conflict take the remote's.
base::Result<OwnedTree> MergeMetaBaseTree(git_repository* repo, const BranchMeta& local, const BranchMeta& remote) {
  // Both records must have their commits loaded, which MergeRemote sees to before it comes here.
  // The pointers are borrowed from them.
  const git_commit* ours = local.GitCommit().get();
  const git_commit* theirs = remote.GitCommit().get();
  git_oid base_oid;
  if (git_merge_base(&base_oid, repo, git_commit_id(ours), git_commit_id(theirs)) < 0) {
    return std::unexpected(LastGitError("could not find the merge base"));
  }
  git_commit* base_raw = nullptr;
  if (git_commit_lookup(&base_raw, repo, &base_oid) < 0) {
    return std::unexpected(LastGitError("could not look the merge base up"));
  }
  OwnedCommit base(base_raw);
  ASSIGN_OR_RETURN(OwnedTree base_tree, TreeOf(base.get()));
  ASSIGN_OR_RETURN(OwnedTree our_tree, TreeOf(ours));
  ASSIGN_OR_RETURN(OwnedTree their_tree, TreeOf(theirs));
  git_index* merged_raw = nullptr;
  // The argument order makes local "ours" and remote "theirs", which TakeRemoteForConflicts relies
  // on. A conflict is not an error here: it is recorded in the merged index.
  if (git_merge_trees(&merged_raw, repo, base_tree.get(), our_tree.get(), their_tree.get(), nullptr) < 0) {
    return std::unexpected(LastGitError("could not merge the trees"));
  }
  OwnedIndex merged(merged_raw);
  if (git_index_has_conflicts(merged.get())) RETURN_IF_ERROR(TakeRemoteForConflicts(merged.get()));
  git_oid tree_oid;
  if (git_index_write_tree_to(&tree_oid, merged.get(), repo) < 0) {
    return std::unexpected(LastGitError("could not write the merged tree"));
  }
  git_tree* tree = nullptr;
  if (git_tree_lookup(&tree, repo, &tree_oid) < 0) return std::unexpected(LastGitError("could not look the tree up"));
  return OwnedTree(tree);
}

// How each entry differs from the local head's tree to the remote head's,
// unchanged entries included, by name.
base::Result<std::map<std::string, git_delta_t, std::less<>>> MergeMetaDeltas(git_repository* repo,
                                                                              const BranchMeta& local,
                                                                              const BranchMeta& remote) {
  // Local is the old side and remote the new one: added means only the remote has the key, deleted
  // means only local has it, modified means both have it with different values.
  ASSIGN_OR_RETURN(OwnedTree old_tree, TreeOf(local.GitCommit().get()));
  ASSIGN_OR_RETURN(OwnedTree new_tree, TreeOf(remote.GitCommit().get()));
  git_diff_options opts = GIT_DIFF_OPTIONS_INIT;
  // With equal entries included, finding a key in the map means that at least one of the two heads
  // has it.
  opts.flags = GIT_DIFF_INCLUDE_UNMODIFIED;
  git_diff* raw = nullptr;
  if (git_diff_tree_to_tree(&raw, repo, old_tree.get(), new_tree.get(), &opts) < 0) {
    return std::unexpected(LastGitError("could not compare the trees"));
  }
  OwnedDiff diff(raw);
  std::map<std::string, git_delta_t, std::less<>> deltas;
  for (size_t i = 0, n = git_diff_num_deltas(diff.get()); i < n; ++i) {
    const git_diff_delta* d = git_diff_get_delta(diff.get(), i);
    deltas[d->new_file.path] = d->status;
  }
  return deltas;
}

// The merge commit of two chains that both moved: the merged tree, with the
// keys that tell a branch's fate settled by fixed rules.
base::Error ResolveMetadataConflicts(git_repository* repo, BranchMeta& local, BranchMeta& remote, Project& project) {
  ASSIGN_OR_RETURN(OwnedTree base, MergeMetaBaseTree(repo, local, remote));
  // Without the differences no key has a record, and only the merged tree counts.
  std::map<std::string, git_delta_t, std::less<>> deltas =
      MergeMetaDeltas(repo, local, remote).value_or(std::map<std::string, git_delta_t, std::less<>>{});
  MetaValues overrides;
  if (auto merge_sha = deltas.find(kMetaMergeSHA);
      merge_sha != deltas.end() && merge_sha->second != GIT_DELTA_UNMODIFIED) {
    // Added means the remote alone records a merge, so it supplies the values. Otherwise local
    // does, even when both record different ones, unlike the ordinary conflicts that go to the
    // remote.
    BranchMeta& source = merge_sha->second == GIT_DELTA_ADDED ? remote : local;
    if (std::optional<std::string> v = source.Get(kMetaMergeSHA)) overrides.emplace(kMetaMergeSHA, *v);
    if (deltas.contains(kMetaMergedIntoBranchID)) {
      // Read from the same side as the merge SHA, so that the two values describe one merge.
      if (std::optional<std::string> v = source.Get(kMetaMergedIntoBranchID)) {
        overrides.emplace(kMetaMergedIntoBranchID, *v);
      }
    }
    // A merge recorded on one side outranks the other side's status. If local has a merge SHA and
    // the remote is archived without one, the delta is deleted and the result is local's SHA with
    // status merged.
    overrides.emplace(kMetaStatus, BranchMetaStatusMerged);
  } else if (deltas.contains(kMetaStatus)) {
    // Reached when the merge SHA is equal on both sides or on neither.
    overrides.emplace(kMetaStatus, ResolveStatusConflict(local.Status(), remote.Status()));
  }
  return WriteBranchMeta(project, BranchMetaRefName(local.ID()), {local.GitCommit().get(), remote.GitCommit().get()},
                         base.get(), overrides);
}

}  // namespace

// An empty status counts as merged and comes back as merged. The remote wins only with a strictly
// lower rank, so a tie keeps local. Local archived (2) against remote active (1) gives active.
std::string ResolveStatusConflict(std::string_view local, std::string_view remote) {
  const std::string_view l = local.empty() ? BranchMetaStatusMerged : local;
  const std::string_view r = remote.empty() ? BranchMetaStatusMerged : remote;
  return std::string(StatusRank(r) < StatusRank(l) ? r : l);
}

// True means that a fetched record exists and the heads differ, even if only local is ahead and
// nothing was written. Master, a missing remote reference and equal heads give false.
base::Result<bool> BranchMeta::MergeRemote() {
  if (IsMaster()) return false;
  ASSIGN_OR_RETURN(git_repository * repo, project_->GitRepo());
  base::Result<std::shared_ptr<BranchMeta>> remote =
      NewBranchMetaFromRef(branch_id_, project_, BranchMetaRemoteRefName(branch_id_));
  if (!remote) {
    if (base::Is(remote.error(), store::storeapi::ErrRefNotFound)) return false;
    return std::unexpected(remote.error());
  }
  // A record can be open without its commit object, so both are loaded before their ids are read.
  RETURN_IF_ERROR(LoadGitCommit());
  RETURN_IF_ERROR((*remote)->LoadGitCommit());
  const git_oid* local_oid = git_commit_id(git_commit_.get());
  const git_oid* remote_oid = git_commit_id((*remote)->GitCommit().get());
  if (git_oid_equal(local_oid, remote_oid)) return false;
  size_t ahead = 0, behind = 0;
  // Ahead counts commits only local has, behind those only the remote has. One new local write and
  // two remote ones give 1 and 2, which leads to a merge commit.
  if (git_graph_ahead_behind(&ahead, &behind, repo, local_oid, remote_oid) < 0) {
    return std::unexpected(LastGitError("could not count the commits apart"));
  }
  // With ahead at 0 the remote's head already contains the local one, so moving the reference
  // drops no local write.
  if (ahead == 0 && behind > 0) {
    RETURN_IF_ERROR(internal::MoveRefFrom(repo, BranchMetaRefName(branch_id_), *remote_oid, *local_oid,
                                          "Fast forward local custom ref", "could not fast-forward the metadata"));
    return true;
  }
  if (ahead > 0 && behind > 0) RETURN_IF_ERROR(ResolveMetadataConflicts(repo, *this, **remote, *project_));
  // Only the local chain moved: the next push sends it.
  return true;
}

}  // namespace zub

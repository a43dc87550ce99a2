// The metadata record of a branch (name, description, status, parent, start
// and what merges and divergences did to it), kept as a chain of commits on
// "refs/meta/<branch id>" whose trees hold one blob per key. "master" has a
// fixed record in memory and nothing in the repository.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "store/storeapi/storeapi.h"
#include "zub/commit.h"

struct git_tree;

namespace zub {

class Project;

using BranchMetaStatus = std::string;
inline constexpr std::string_view BranchMetaStatusActive = "active";
inline constexpr std::string_view BranchMetaStatusWIP = "wip";
inline constexpr std::string_view BranchMetaStatusFeedback = "feedback";
inline constexpr std::string_view BranchMetaStatusReview = "review";
inline constexpr std::string_view BranchMetaStatusArchived = "archived";
inline constexpr std::string_view BranchMetaStatusDeleted = "deleted";
inline constexpr std::string_view BranchMetaStatusMerged = "merged";
inline constexpr std::string_view BranchMetaStatusPaused = "paused";
inline constexpr std::string_view BranchMetaStatusDevelopment = "development";

// Exactly the nine statuses, case and all.
bool BranchMetaStatusValid(std::string_view status);
// False for merged, archived and deleted, true for the six others; any other
// text fails with "cannot use <status> (type string) as type BranchMetaStatus".
base::Result<bool> IsWorkedOn(std::string_view status);

// The keys of the record.
inline constexpr std::string_view kMetaName = "name";
inline constexpr std::string_view kMetaDescription = "description";
inline constexpr std::string_view kMetaStatus = "status";
inline constexpr std::string_view kMetaParent = "parent";
inline constexpr std::string_view kMetaStartedAtSHA = "startedAtSha";
inline constexpr std::string_view kMetaMergeSHA = "mergeSha";
inline constexpr std::string_view kMetaMergedIntoBranchID = "mergedIntoBranchId";
inline constexpr std::string_view kMetaDivergedFromBranchID = "divergedFromBranchId";

using MetaValues = std::map<std::string, std::string, std::less<>>;

// A snapshot of the chain's head. Values are read one entry at a time on
// first use; Set changes memory only and Write commits every value set, once:
// a second Write (or one after anything else moved the reference) is refused.
class BranchMeta {
 public:
  // Guards the value maps; Get holds it for the whole lookup.
  void Lock() { mu_.lock(); }
  bool TryLock() { return mu_.try_lock(); }
  void Unlock() { mu_.unlock(); }

  // A value and whether the key exists; absent, unreadable or without a tree
  // is absent, never an error.
  std::optional<std::string> Get(std::string_view key);
  std::string GetString(std::string_view key) { return Get(key).value_or(""); }
  void Set(std::string_view key, std::string_view value);
  // One commit "Updated refs/meta/<id>" on top of the loaded head with every
  // value set; nothing for master.
  [[nodiscard]] base::Error Write();
  [[nodiscard]] base::Error MarkAsDeleted();
  [[nodiscard]] base::Error MarkAsArchived();
  [[nodiscard]] base::Error MarkAsActive();

  const std::string& ID() const { return branch_id_; }
  bool IsMaster() const;
  // The name, " (Diverged Copy)" when "divergedFromBranchId" exists; without a
  // name, the id with its URL path escapes decoded.
  std::string Name();
  std::string Description() { return GetString(kMetaDescription); }
  std::string Status() { return GetString(kMetaStatus); }
  std::string ParentID() { return GetString(kMetaParent); }
  std::string MergeSHA() { return GetString(kMetaMergeSHA); }
  std::string MergedIntoBranchID() { return GetString(kMetaMergedIntoBranchID); }
  std::string DivergedFromBranchID() { return GetString(kMetaDivergedFromBranchID); }
  std::string OriginalStartedAtSHA() { return GetString(kMetaStartedAtSHA); }
  base::Result<bool> IsWorkedOn() { return zub::IsWorkedOn(Status()); }

  // The head commit's SHA (not for master).
  std::string SHA() const { return head_sha_; }
  // The first commit's time and the head's; zero when there is none.
  store::storeapi::Timestamp CreatedAt() const;
  store::storeapi::Timestamp UpdatedAt() const;
  // The creator's name and user id (from the first commit), and the user id
  // of the head's author.
  std::string UserName() const;
  std::string UserID() const;
  std::string AuthorID() const;

  // The record of "mergedIntoBranchId"; none without the key.
  base::Result<std::shared_ptr<BranchMeta>> MergedIntoBranchMeta();
  // The record of "parent"; none without one, and none (logged, reported)
  // when the parent's record is not in the repository.
  base::Result<std::shared_ptr<BranchMeta>> ParentMeta();
  // The nearest parent that is master or worked on; none when the chain ends
  // or loops first.
  base::Result<std::shared_ptr<BranchMeta>> ComputedParentMeta();
  // The last parent skipped on the way to ComputedParentMeta; none when the
  // chain ends or loops before a parent in use.
  base::Result<std::shared_ptr<BranchMeta>> LastInactiveParent();
  // The "startedAtSha" of LastInactiveParent, else this record's own.
  base::Result<std::string> ComputedStartedAtSHA();

  // Brings the chain together with the remote's copy on
  // "refs/meta-remote/<id>" (never for master): a fast-forward when only the
  // remote moved, nothing when only the local chain did, a commit with the
  // local and the remote head as parents when both did. False when there is
  // no remote copy or both name one commit. Every move is refused when the
  // local chain moved since this record was loaded.
  base::Result<bool> MergeRemote();
  // The head commit of the chain as libgit2's. A record read from its kept
  // facts has none until LoadGitCommit.
  const GitCommitPtr& GitCommit() const { return git_commit_; }
  // Looks the head commit up when that has not been done yet.
  [[nodiscard]] base::Error LoadGitCommit();

 private:
  friend base::Result<std::shared_ptr<BranchMeta>> NewBranchMetaFromRef(std::string_view id,
                                                                        const std::shared_ptr<Project>& project,
                                                                        std::string_view ref_name);
  friend std::shared_ptr<BranchMeta> MasterBranchMeta();

  std::mutex mu_;  // guards loaded_, latest_ and git_commit_
  GitCommitPtr git_commit_;
  store::storeapi::TreePtr store_tree_;
  std::string head_sha_;
  store::storeapi::Timestamp head_time_;
  std::string head_email_;
  store::storeapi::Timestamp first_time_;
  std::string first_name_, first_email_;
  MetaValues loaded_;
  // loaded_ holds every entry of the head's tree: nothing is read from it.
  bool complete_ = false;
  MetaValues latest_;
  std::string branch_id_;
  std::shared_ptr<Project> project_;
};

std::shared_ptr<BranchMeta> MasterBranchMeta();
// The record of a branch: master's fixed one, else the one "refs/meta/<id>"
// names ("ref not found" in the cause chain when there is none).
base::Result<std::shared_ptr<BranchMeta>> NewBranchMeta(std::string_view id, const std::shared_ptr<Project>& project);
base::Result<std::shared_ptr<BranchMeta>> NewBranchMetaFromRef(std::string_view id,
                                                               const std::shared_ptr<Project>& project,
                                                               std::string_view ref_name);
// The name a branch goes by now, as a commit that names the branch shows it
// (branches may have been renamed since): "Unknown" when it has no record.
std::string CurrentBranchName(std::string_view id, const std::shared_ptr<Project>& project);

// What a metadata commit says that a record needs, kept in the derived data
// by that commit's id (a branch listing then reads no object of the chain):
// the head's time and author, the first commit's, and every entry of the
// head's tree.
struct MetaCommitFacts {
  store::storeapi::Timestamp HeadTime;
  std::string HeadEmail;
  bool HasFirst = false;
  store::storeapi::Timestamp FirstTime;
  std::string FirstName, FirstEmail;
  MetaValues Values;
};
std::string EncodeMetaCommitFacts(const MetaCommitFacts& facts);
// None unless the bytes are exactly what EncodeMetaCommitFacts writes.
std::optional<MetaCommitFacts> DecodeMetaCommitFacts(std::string_view bytes);

// The status a metadata merge keeps: the remote's when it ranks strictly
// lower (merged, absent and unknown 0, active 1, archived 2, deleted 3), else
// the local one; an absent or empty status counts, and is written, as
// "merged".
std::string ResolveStatusConflict(std::string_view local, std::string_view remote);

// Commits `values` (one blob per key, mode 100644) over `tree` (or an empty
// tree) with `parents`, moving `ref_name` only where it names the first
// parent or does not exist yet.
[[nodiscard]] base::Error WriteBranchMeta(Project& project, std::string_view ref_name,
                                          const std::vector<const git_commit*>& parents, const git_tree* tree,
                                          const MetaValues& values);

}  // namespace zub

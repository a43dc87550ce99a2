// One branch of a project: "refs/heads/<id>", its metadata record, and what
// is done to a branch as a whole: identity and dates, references, archiving
// and deleting, committing files, checkout (plain or through the branch's
// draft) and its draft. A snapshot of its references at load time.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/storeapi/storeapi.h"
#include "zub/branch_meta.h"

namespace zub {

class Project;
class Commit;
class BranchDraft;

// What a branch needs before it can be merged into its parent.
using MergeState = std::string;
inline constexpr std::string_view MergeStateNeedsRemoteUpdate = "NEEDS_REMOTE_UPDATE";
inline constexpr std::string_view MergeStateNeedsUpdate = "NEEDS_UPDATE";
inline constexpr std::string_view MergeStateClean = "CLEAN";

class Branch : public std::enable_shared_from_this<Branch> {
 public:
  Branch(std::string id, std::shared_ptr<BranchMeta> meta, store::storeapi::BranchPtr store_branch,
         std::shared_ptr<zub::Project> project)
      : ID(std::move(id)), Meta(std::move(meta)), store_branch_(std::move(store_branch)), project_(std::move(project)) {}
  // A branch listed without its metadata: only the id is known.
  static std::shared_ptr<Branch> Placeholder(std::string id);

  const std::string ID;
  // Null for a placeholder.
  const std::shared_ptr<BranchMeta> Meta;

  const std::shared_ptr<zub::Project>& Project() const { return project_; }
  bool IsPlaceholder() const { return Meta == nullptr; }

  std::string LocalRefName() const;
  std::string RemoteRefName() const;
  std::string RemoteID() const;
  std::string DraftRefName() const;

  std::string Name() { return Meta->Name(); }
  std::string Description() { return Meta->Description(); }
  std::string Status() { return Meta->Status(); }
  base::Result<bool> IsWorkedOn() { return Meta->IsWorkedOn(); }
  std::string ParentID() { return Meta->ParentID(); }
  // The nearest parent still in use, loaded afresh; none when there is none.
  base::Result<std::shared_ptr<Branch>> Parent();
  std::string HeadSHA() const { return store_branch_->HeadSHA(); }
  base::Result<std::string> StartedAtSHA() { return Meta->ComputedStartedAtSHA(); }
  std::string OriginalStartedAtSHA() { return Meta->OriginalStartedAtSHA(); }
  std::string MergeSHA() { return Meta->MergeSHA(); }
  std::string MergedIntoBranchID() { return Meta->MergedIntoBranchID(); }
  std::string DivergedFromBranchID() { return Meta->DivergedFromBranchID(); }
  std::string MetadataSHA() const { return Meta->SHA(); }
  std::string UserName() const { return Meta->UserName(); }
  std::string UserID() const { return Meta->UserID(); }
  store::storeapi::Timestamp CreatedAt() const { return Meta->CreatedAt(); }
  // The later of the record's last change and the head commit's time.
  store::storeapi::Timestamp UpdatedAt();

  [[nodiscard]] base::Error Archive() { return Meta->MarkAsArchived(); }
  [[nodiscard]] base::Error Unarchive() { return Meta->MarkAsActive(); }
  [[nodiscard]] base::Error SoftDelete() { return Meta->MarkAsDeleted(); }
  // Deletes the branch reference (refused for the branch HEAD names); the
  // metadata stays.
  [[nodiscard]] base::Error Delete();
  // A commit of `files` (root entry → bytes) on top of the branch, message
  // "<title>\n\n<description>".
  base::Result<std::shared_ptr<Commit>> WriteCommit(const std::map<std::string, std::string>& files,
                                                    std::string_view title, std::string_view description);
  // The ids of branches whose parent in use is this one.
  base::Result<std::vector<std::string>> ChildBranchIDs(const base::Context& ctx);
  // The remote-tracking branch's head.
  base::Result<std::string> RemoteHead();

  // Checkout, through the draft or plainly as drafts, the current branch's
  // draft and the paths decide; then HEAD names this branch.
  [[nodiscard]] base::Error Checkout(const base::Context& ctx);
  [[nodiscard]] base::Error CheckoutPaths(const base::Context& ctx, const std::vector<std::string>& paths);

  base::Result<std::shared_ptr<BranchDraft>> Draft(const base::Context& ctx);
  base::Result<store::storeapi::TreePtr> DraftTree(const base::Context& ctx);
  base::Result<std::shared_ptr<BranchDraft>> SaveDraftTree(const base::Context& ctx,
                                                           const store::storeapi::TreePtr& tree);
  base::Result<std::shared_ptr<BranchDraft>> EnableBranchDraft(const base::Context& ctx);
  [[nodiscard]] base::Error RemoveBranchDraft(const base::Context& ctx);
  bool HasDraft();

  // "NEEDS_REMOTE_UPDATE" when the branch and its remote-tracking branch both
  // hold commits the other lacks, "NEEDS_UPDATE" when the parent in use has
  // commits the branch lacks, else "CLEAN".
  base::Result<zub::MergeState> MergeState();
  // The merge base of the head with what the branch's changes are shown
  // against (the parent's head, or before a merge the parent's head just
  // before it); none for a branch without a parent.
  base::Result<std::shared_ptr<Commit>> MergeBase();

 private:
  [[nodiscard]] base::Error CheckoutDraft(const base::Context& ctx, const std::vector<std::string>& paths);

  store::storeapi::BranchPtr store_branch_;
  std::shared_ptr<zub::Project> project_;
};

base::Result<std::shared_ptr<Branch>> NewBranchFromStore(const std::shared_ptr<Project>& project,
                                                         const store::storeapi::BranchPtr& branch);

// How many "parent" links lead from the branch up (0 for master); a loop ends
// the count where it closes.
base::Result<int> TotalAncestorsForBranch(const std::shared_ptr<Project>& project, std::string_view id);

}  // namespace zub

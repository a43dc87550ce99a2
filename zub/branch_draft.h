// A branch draft: the saved but uncommitted state of a branch, a chain of
// draft commits on "refs/branch-drafts/<branch id>" whose commit.json has the
// type "DRAFT" and the branch head at which the chain began. A draft without
// changes is the reference naming the branch head itself. One record per
// operation, used by one task.
#pragma once

#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "files/fileapi/file.h"
#include "store/storeapi/storeapi.h"

namespace zub {

class Branch;

// The author of every draft commit.
inline constexpr std::string_view kDraftAuthorName = "draft-commits";
inline constexpr std::string_view kDraftAuthorEmail = "draft-commits@users.varnelapp.com";
inline constexpr std::string_view kDraftCommitMessage = "Working tree draft commit";

class BranchDraft {
 public:
  explicit BranchDraft(std::shared_ptr<zub::Branch> branch) : branch_(std::move(branch)) {}

  const std::shared_ptr<zub::Branch>& Branch() const { return branch_; }
  std::string RefName() const;
  // The draft head's tree.
  base::Result<store::storeapi::TreePtr> Tree();
  // Whether a root entry other than commit.json differs from the branch head.
  base::Result<bool> HasChanges(const base::Context& ctx);
  base::Result<bool> PathHasChanges(std::string_view path);
  base::Result<bool> FileHasChanges(const base::Context& ctx, std::string_view file_id);
  // The branch head the draft knows is still the branch's head.
  bool Valid();
  // A new draft commit of `tree` on top of the draft head; back to the branch
  // head when the tree holds no change.
  [[nodiscard]] base::Error SaveTree(const base::Context& ctx, const store::storeapi::TreePtr& tree);
  // Puts the file's tree into the draft tree and saves it.
  [[nodiscard]] base::Error WriteFile(const base::Context& ctx, const std::shared_ptr<files::fileapi::File>& file);

 private:
  friend base::Result<std::shared_ptr<BranchDraft>> NewBranchDraft(const base::Context& ctx,
                                                                   const std::shared_ptr<zub::Branch>& branch);
  friend base::Result<std::shared_ptr<BranchDraft>> CreateBranchDraft(const base::Context& ctx,
                                                                      const std::shared_ptr<zub::Branch>& branch);
  using PathSHAs = std::map<std::string, std::string, std::less<>>;

  base::Result<store::storeapi::CommitPtr> LookupCurrentBranchHead();
  base::Result<store::storeapi::CommitPtr> BranchHead();
  base::Result<store::storeapi::CommitPtr> Head();
  base::Result<const PathSHAs*> BranchHeadPathSHAs();
  base::Result<const PathSHAs*> HeadPathSHAs();
  // Points the draft at the branch head, reference included.
  [[nodiscard]] base::Error ResetToBranchHead();
  [[nodiscard]] base::Error Reparent(const base::Context& ctx);

  std::shared_ptr<zub::Branch> branch_;
  store::storeapi::CommitPtr branch_head_;
  store::storeapi::CommitPtr head_;
  std::optional<PathSHAs> branch_head_path_shas_;
  std::optional<PathSHAs> head_path_shas_;
};

// Opens the draft of a branch whose draft reference exists, bringing it to
// the branch's current head when it holds nothing beyond it or the branch
// moved on by one commit.
base::Result<std::shared_ptr<BranchDraft>> NewBranchDraft(const base::Context& ctx,
                                                          const std::shared_ptr<Branch>& branch);
// Creates the draft reference at the branch head; an existing draft is opened.
base::Result<std::shared_ptr<BranchDraft>> CreateBranchDraft(const base::Context& ctx,
                                                             const std::shared_ptr<Branch>& branch);

}  // namespace zub

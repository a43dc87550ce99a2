/*
 * Copies a branch message into a JSON view field by field and turns the status number into its
 * name.
 */
#include "varneld/proto/converters.h"

namespace varneld::proto {

zub::json::jsonv1::Branch NewJSONBranch(const varneld::Branch& branch) {
  zub::json::jsonv1::Branch view;
  view.ID = branch.id();
  view.Name = branch.name();
  view.Description = branch.description();
  view.UserName = branch.user_name();
  view.UserID = branch.user_id();
  view.CreatedAt = branch.created_at();
  view.UpdatedAt = branch.updated_at();
  // The generated function gives an empty string for a number without a name, such as 9, and the
  // view then takes the name of the active status.
  const std::string& status = varneld::BranchStatus_Name(branch.status());
  view.Status = status.empty() ? varneld::BranchStatus_Name(varneld::active) : status;
  view.Parent = branch.parent_id();
  view.Head = branch.head();
  view.MergeSHA = branch.merge_sha();
  view.MergedIntoBranchID = branch.merged_into_branch_id();
  view.DivergedFromBranchId = branch.diverged_from_branch_id();
  view.ProjectID = branch.project_id();
  view.OriginalStartedAtSha = branch.original_started_at_sha();
  return view;
}

}  // namespace varneld::proto

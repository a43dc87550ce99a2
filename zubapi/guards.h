// The guards that an operation asks before it changes a branch: no
// uncommitted changes in the way, the user is the branch's author, the branch
// is still worked on, and a restore does not reach back past an update. A
// refusal is an error carrying an ErrBranchGuard (its text and the branch it
// is about); any other failure is an ordinary wrapped error. Guards only read.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace zub {
class Branch;
class Project;
}  // namespace zub

namespace zubapi {

// The payload of a guard's refusal; the error's text is Message.
struct ErrBranchGuard {
  std::string Message;
  std::string BranchID;
};
base::Error NewErrBranchGuard(std::string message, std::string branch_id);
// "sorry, you can't modify the "<name>" branch".
base::Error NewErrNotAuthor(std::string_view branch_name, std::string branch_id);
// "Branch status is <status>".
base::Error NewErrBranchNotActive(std::string_view status, std::string branch_id);

// What GuardAreNoUncommittedChanges needs of the version-store service.
class ProjectStatusService {
 public:
  virtual ~ProjectStatusService() = default;
  // Whether the working tree (or the current branch's draft) differs from
  // the current branch's head; only `file_id`'s folder when it is not empty.
  virtual base::Result<bool> ProjectHasChanges(const base::Context& ctx, const std::shared_ptr<zub::Project>& project,
                                               std::string_view file_id) = 0;
};

// When the project is examined, by the branch passed in.
enum GuardMode : int {
  GuardModeOtherBranch = 0,    // it is not the project's current branch
  GuardModeCurrentBranch = 1,  // it is the project's current branch
  GuardModeAlways = 2,
};

// Refuses, naming the current branch (which holds the changes), when the
// project has uncommitted changes and the mode says to look.
[[nodiscard]] base::Error GuardAreNoUncommittedChanges(ProjectStatusService& service, zub::Branch& branch,
                                                       int mode);
// Refuses, naming the branch, when it has a draft holding changes: a check-out
// of the whole branch returns its draft to its head, whichever branch is the
// current one.
[[nodiscard]] base::Error GuardNoDraftChanges(const base::Context& ctx, zub::Branch& branch);
// Only the branch's creator may change it; master is refused to everyone.
[[nodiscard]] base::Error GuardAuthor(zub::Branch& branch, std::string_view user_id);
// Merged, archived and deleted branches are refused.
[[nodiscard]] base::Error GuardActive(zub::Branch& branch);
// Refuses a restore to `sha` when an "UPDATE" commit lies between the head and
// it on the first-parent line (every such commit when `sha` is not on it).
[[nodiscard]] base::Error GuardHasUpdateCommit(zub::Branch& branch, std::string_view sha);

}  // namespace zubapi

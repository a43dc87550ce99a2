// Checks and steps shared by the operations that commit on a branch.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop-api/files/descriptor.h"
#include "foundation/tracing/tracing.h"
#include "zub/leftovers.h"
#include "zub/meta.h"

namespace desktopapi::files {

class service;

// How long a check of a design application waits for one that is launching.
inline constexpr std::chrono::seconds kRunningWait{10};

// A descriptor that resolved no branch: a ValidationError on "branch".
[[nodiscard]] base::Error requireBranch(const Descriptor& d);
// A descriptor whose commit is not its branch's head: a ValidationError on
// "sha", so no older tree is committed on top of later work.
[[nodiscard]] base::Error requireBranchHead(const Descriptor& d);
// The uncommitted-changes guard in `mode` for the descriptor's branch; a
// refusal as an UncommittedChangesError.
[[nodiscard]] base::Error guardNoUncommittedChanges(service& svc, Descriptor& d, int mode);
// Refuses, as an UncommittedChangesError on the descriptor's branch, when the
// file's folder in the working copy differs from the branch's head: work
// saved there and not committed, which writing the file would lose.
[[nodiscard]] base::Error guardFileHasNoChanges(const base::Context& ctx, service& svc, Descriptor& d,
                                                std::string_view file_id);
// Tags "project-id" and "branch-id".
void tagTarget(foundation::tracing::Span& span, const Descriptor& d);
// The ids of the stored files ("<id>.varnel", not hidden) at the top of the
// working copy's tree, in tree order.
base::Result<std::vector<std::string>> workingCopyFileIDs(const base::Context& ctx, Descriptor& d);
// project.json of the working copy (draft or working tree); an empty record
// when there is none.
base::Result<zub::ProjectMeta> workingCopyProjectMeta(const base::Context& ctx, Descriptor& d);
// Writes project.json into the working copy (the draft's tree when the
// branch has a draft).
[[nodiscard]] base::Error writeWorkingCopyProjectMeta(const base::Context& ctx, Descriptor& d,
                                                      const zub::ProjectMeta& meta);

// A new folder in the store's "tmp" folder, removed with its content when
// the last copy goes.
class TempFolder {
 public:
  explicit TempFolder(std::filesystem::path path);
  const std::filesystem::path& Path() const { return *path_; }

 private:
  std::shared_ptr<const std::filesystem::path> path_;
};
base::Result<TempFolder> makeTempFolder(const Descriptor& d);

// The commit record of a file operation.
zub::CommitMeta fileCommitMeta(std::string_view type, std::vector<std::string> file_ids);
// Whether the descriptor's branch is the one the working tree is on; an
// unreadable current branch counts as another.
bool isCurrentBranch(const Descriptor& d);
// For an operation that commits on the descriptor's branch and then checks
// out more than the commit's own checkout does: when the branch is the one
// the working tree is on, the checkout to come, noted until the result goes.
base::Result<std::optional<zub::PendingCheckout>> noteCheckoutAfterCommit(const Descriptor& d);

}  // namespace desktopapi::files

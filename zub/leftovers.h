// What a killed command leaves in a project's folder, and its removal.
//
// Files are written beside their place as ".<name>.<uuid>.tmp" and renamed in;
// a writer holds the project's write lock while such an entry exists, so one
// found by the holder of the lock belongs to a command that died. libgit2 and
// the built-in engine leave "tmp_object_*", "tmp_obj_*", "tmp_pack_*" and
// "tmp_idx_*" files and ".lock" files; those may belong to a git process that
// runs outside the lock, so only the ones older than a grace period go.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace zub {

class Project;

// How old git's temporary and lock files must be before the upkeep removes them.
inline constexpr std::chrono::minutes kGitLeftoverGrace{10};

// Whether a name of the project's folder is a write's temporary entry.
bool IsWriteLeftover(std::string_view name);

// Removes the write leftovers at the top of the project's folder (call it
// holding the project's write lock); what could not be removed.
std::vector<base::Error> RemoveWriteLeftovers(const std::string& repo_dir);

// Removes the lock files that only a writer of the project takes: the index's,
// HEAD's and those of its branches, metadata and drafts (not of the
// remote-tracking references, which a fetch beside the lock updates). Call it
// holding the project's write lock: any such file found then was left by a
// killed writer, whatever its age, and would refuse every later write.
std::vector<base::Error> RemoveStaleGitLocks(const std::string& repo_dir);

// Removes git's temporary object and pack files and its lock files under
// "<repo>/.git" that are older than `grace`; what could not be removed.
std::vector<base::Error> RemoveGitLeftovers(const std::string& repo_dir,
                                            std::chrono::seconds grace = kGitLeftoverGrace);

// A commit's checkout that a killed command may have left undone. The
// branch's reference moves first and the index and working tree follow: a
// command killed between the two leaves an index without what the branch now
// holds, which every later staging would then build on (the committed files
// showing as deleted from the index). Before the reference moves, the
// branch and the commit it moves from are noted in the repository's folder;
// once the checkout is done, the note goes.
[[nodiscard]] base::Error NoteCheckoutPending(const Project& project, std::string_view branch_id,
                                              std::string_view from_sha);
void ClearCheckoutPending(const Project& project);
// Call holding the project's write lock: when a note is there, its command
// died. If the branch moved from the noted commit and is checked out, its
// checkout is finished as the command would have finished it; the note goes
// once nothing is left to do.
[[nodiscard]] base::Error FinishPendingCheckout(const base::Context& ctx, Project& project);

}  // namespace zub

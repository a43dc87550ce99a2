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
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace store::storeapi {
class Tree;
}

namespace zub {

class Project;

// How old git's temporary and lock files must be before the upkeep removes them.
inline constexpr std::chrono::minutes kGitLeftoverGrace{10};

// Whether a name of the project's folder is a write's temporary entry.
bool IsWriteLeftover(std::string_view name);

// Removes the write leftovers at the top of the project's folder (call it
// holding the project's write lock); what could not be removed.
std::vector<base::Error> RemoveWriteLeftovers(const std::string& repo_dir);

// Removes the write leftovers of `target` beside it (".<its name>.<uuid>.tmp",
// as base::TempPathBeside names them) that are older than `grace`: outside the
// store no lock tells a killed writer's file from one being written, so a
// younger one is left to the write that may still be making it. What could
// not be removed.
std::vector<base::Error> RemoveWriteLeftoversBeside(const std::filesystem::path& target,
                                                    std::chrono::seconds grace = kGitLeftoverGrace);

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

// The top-level entries where the two trees differ, and commit.json: what a
// checkout from one to the other writes.
base::Result<std::vector<std::string>> ChangedEntries(const std::shared_ptr<store::storeapi::Tree>& from,
                                                      const std::shared_ptr<store::storeapi::Tree>& to);

// A checkout that a killed command may have left undone. A branch's
// reference moves first and the index and working tree follow, and a switch
// of branches writes the index and working tree before HEAD names the new
// branch: a command killed between the two leaves an index and files that
// match neither, which every later staging would then build on (the committed
// files showing as deleted from the index, another branch's files staged).
// Before the reference or HEAD moves, the branch to be checked out and the
// commit that the index and working tree hold are noted in the repository's
// folder; once the checkout is done, the note goes. A merge notes the branch
// it merges too, whose metadata it marks once the parent moved; a checkout
// of paths that moves nothing (discarding changes), and a switch that carries
// the rest of the working folder over (a commit onto a new branch), note their
// paths, "*" for the whole tree.
[[nodiscard]] base::Error NoteCheckoutPending(const Project& project, std::string_view branch_id,
                                              std::string_view from_sha, std::string_view merged_id = {},
                                              const std::vector<std::string>& paths = {});
void ClearCheckoutPending(const Project& project);
// Whether a note is there; holding the project's write lock, one that is was
// written by this command.
bool CheckoutPendingNoted(const Project& project);
// Call holding the project's write lock: when a note is there, its command
// died. A switch to the noted branch that did not reach HEAD is done again,
// of the noted paths where there are any, else whole; noted paths are checked
// out again; where the checked-out branch moved from the noted commit, every
// top-level entry that the move changed is checked out, as the command would
// have done; a noted merge whose commit is the branch's head and whose merged
// branch is not marked yet is marked. The note goes once nothing is left to
// do.
[[nodiscard]] base::Error FinishPendingCheckout(const base::Context& ctx, Project& project);

// The note of a checkout to come, for as long as the command's checkout runs:
// it goes on every way out, so that it outlives only a command that died.
class PendingCheckout {
 public:
  [[nodiscard]] static base::Result<PendingCheckout> Note(const Project& project, std::string_view branch_id,
                                                          std::string_view from_sha, std::string_view merged_id = {},
                                                          const std::vector<std::string>& paths = {});
  PendingCheckout(PendingCheckout&& other) noexcept : project_(std::exchange(other.project_, nullptr)) {}
  PendingCheckout(const PendingCheckout&) = delete;
  PendingCheckout& operator=(const PendingCheckout&) = delete;
  PendingCheckout& operator=(PendingCheckout&&) = delete;
  ~PendingCheckout();

 private:
  explicit PendingCheckout(const Project* project) : project_(project) {}
  const Project* project_;
};

}  // namespace zub

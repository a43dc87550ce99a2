// The target of an operation (store, project, branch, commit and branch
// metadata) and its resolution, which first makes the target present locally:
// it clones a missing project (or, when only one commit is needed, fetches
// that commit into an empty repository), fetches a missing branch with every
// ancestor branch up to master, and reports transfers and what became present
// through the caller's callbacks. Resolution never prints.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "desktop-api/apiutil/progress.h"
#include "zub/project_lock.h"

namespace foundation::logger {
class Manager;
}
namespace zub {
class Store;
class Project;
class Branch;
class Commit;
class BranchMeta;
}  // namespace zub
namespace zubapi {
class Service;
}

namespace desktopapi::apiutil {

// The commit words: both mean the branch head (any letter case), and the
// working copy of the branch (only in working-tree mode, exactly so spelled).
inline constexpr std::string_view kSHAHead = "HEAD";
inline constexpr std::string_view kSHALatest = "LATEST";
inline constexpr std::string_view kWorkingCopySHA = "WorkingCopySHA";
// Whether sha is one of the words for the branch head, in any letter case.
bool IsHeadWord(std::string_view sha);

struct ResolveDescriptorOpts {
  std::string BranchID{};  // empty: none
  std::string SHA{};       // empty, 40 hexadecimal digits or a commit word
  // Take the branch the repository's HEAD names.
  bool CurrentBranch = false;
  OnProgressFunc OnProgress{};
  int FetchDepth = 0;
  bool WorkingTreeMode = false;
  OnEntityFunc OnEntity{};
  // Never clone or fetch.
  bool SkipNetworkOps = false;
  // Only the branch's metadata is needed.
  bool MetaOnly = false;
  // Only the one commit named by SHA is needed.
  bool OnlyRequireCommitSHA = false;
};

// Either may be null; resolution fills in defaults.
struct ResolveDescriptorServices {
  std::shared_ptr<foundation::logger::Manager> Logger;
  std::shared_ptr<zubapi::Service> ZubAPI;
};

class Descriptor;

// The caller's store serves the result; network work runs on a copy of it
// set to the built-in engine when the store uses libgit2. A descriptor may
// come back together with the caller's context's error.
std::pair<std::shared_ptr<Descriptor>, base::Error> ResolveRootDescriptor(const base::Context& ctx,
                                                                          const std::shared_ptr<zub::Store>& store,
                                                                          std::string_view project_id,
                                                                          ResolveDescriptorServices services,
                                                                          ResolveDescriptorOpts opts);

// A resolved target; handed on by pointer, unchanged after resolution except
// through SetBranch. Belongs to one operation.
class Descriptor {
 public:
  virtual ~Descriptor() = default;

  const std::shared_ptr<zub::Store>& Store() const { return store_; }
  const std::shared_ptr<zub::Project>& Project() const { return project_; }
  // Null when no branch id remained (and possibly in meta-only and
  // commit-only resolutions).
  const std::shared_ptr<zub::Branch>& Branch() const { return branch_; }
  // Null when no SHA remained.
  const std::shared_ptr<zub::Commit>& Commit() const { return commit_; }
  const std::shared_ptr<zub::BranchMeta>& Meta() const { return meta_; }
  // The options as finally used: the branch id and SHA resolved.
  const ResolveDescriptorOpts& Options() const { return opts_; }
  const ResolveDescriptorServices& Services() const { return services_; }
  // Replaces the branch; the metadata stays.
  void SetBranch(std::shared_ptr<zub::Branch> branch) { branch_ = std::move(branch); }

  // After a step failed on an object missing beyond a shallow history: fetches
  // the commit the error names, so that the caller may try the step once more.
  // None when it was fetched; the error wrapped otherwise.
  [[nodiscard]] base::Error CheckErrorAndDeepen(const base::Context& ctx, const base::Error& err);
  // Fetches the whole history of `sha`, a parent of one of the repository's
  // shallow commits. Does nothing on a descriptor not made by resolution.
  [[nodiscard]] base::Error Deepen(const base::Context& ctx, std::string_view sha);

  // For an operation that writes the project: takes the project's write lock
  // (zub::LockProject) and reads the branch again under it, with the commit
  // when it was asked for as the branch head, so that the write builds on the state that
  // no other writer changes until the returned lock is destroyed. Leftovers
  // of killed writers in the project's folder are removed first.
  [[nodiscard]] base::Result<zub::ProjectLock> LockForWrite(const base::Context& ctx);

 protected:
  // After LockForWrite read the target again: drop what was derived from it.
  virtual void Reloaded() {}

 private:
  friend std::pair<std::shared_ptr<Descriptor>, base::Error> ResolveRootDescriptor(
      const base::Context& ctx, const std::shared_ptr<zub::Store>& store, std::string_view project_id,
      ResolveDescriptorServices services, ResolveDescriptorOpts opts);

  std::shared_ptr<zub::Store> store_;
  std::shared_ptr<zub::Project> project_;
  std::shared_ptr<zub::Branch> branch_;
  std::shared_ptr<zub::Commit> commit_;
  std::shared_ptr<zub::BranchMeta> meta_;
  ResolveDescriptorOpts opts_;
  ResolveDescriptorServices services_;
  // The commit was asked for as the branch head ("HEAD", "latest" or the
  // working copy), not by its SHA: LockForWrite moves it with the head.
  bool commit_follows_head_ = false;
};


// The SHA of the missing object that an error's innermost text names ("object
// not found - no match for id (<sha>)"), when it is 40 hexadecimal digits;
// empty otherwise.
std::string GetSHAFromError(const base::Error& err);

}  // namespace desktopapi::apiutil

// The project operations: bringing a project from the remote and keeping it
// in sync (clone, fetch, pull, push, init), asking for its uncommitted changes
// and its working tree's changeset, removing it with everything cached for it
// repacking its repository, and cleaning up the store.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"
#include "store/storeapi/storeapi.h"
#include "zub/project.h"
#include "zubapi/service.h"

namespace desktopapi::projects {

// Argument failures of Fetch, each inside a ValidationError.
inline const base::Error ErrInvalidBranchID = base::Error::New("valid branch id is required");
inline const base::Error ErrNegativeDepth = base::Error::New("depth cannot be below 0");

// Each member is optional and takes its default.
struct ServiceOpts {
  std::shared_ptr<foundation::logger::Manager> Logger{};
  std::shared_ptr<zubapi::Service> ZubAPI{};
};

// The target of one operation: a store and, when a project id was given, the
// project resolved in it.
class Descriptor : public apiutil::EmbeddedDescriptor {
 public:
  Descriptor(std::string project_id, std::shared_ptr<zub::Store> store,
             std::shared_ptr<apiutil::Descriptor> resolved = nullptr)
      : EmbeddedDescriptor(std::move(resolved)), project_id_(std::move(project_id)), store_(std::move(store)) {}

  // The store given at resolution, also when no project was resolved.
  const std::shared_ptr<zub::Store>& Store() const { return store_; }
  // Null when no project was resolved.
  std::shared_ptr<zub::Project> Project() const { return EmbeddedDescriptor::Project(); }
  const std::string& ProjectID() const { return project_id_; }

 private:
  std::string project_id_;
  std::shared_ptr<zub::Store> store_;
};

struct CloneOptions {
  std::chrono::nanoseconds TimeoutDuration{0};  // the network-hang limit
  int Depth = 0;                                // 0: the full history
  std::string BranchID{};                         // empty: every branch
  store::storeapi::FetchProgressCallback OnProgress{};
};

struct FetchOptions {
  std::string BranchID{};  // empty: every branch
  // Commits always asked for.
  std::vector<std::string> SHAs{};
  int Depth = 0;  // 0: no limit
  // Only update the branches that are already local.
  bool LocalOnly = false;
  std::chrono::nanoseconds TimeoutDuration{0};
  store::storeapi::FetchProgressCallback OnProgress{};
  // Switch the project's branch drafts on (else off).
  bool UseBranchDrafts = false;
};

struct PushOptions {
  std::vector<std::string> BranchIDs{};
  store::storeapi::PushProgressCallback OnProgress{};
};

struct HasChangesResponse {
  std::string ProjectID{};
  std::string BranchID{};  // the checked-out branch
  std::string FileID{};    // the file asked about; empty for the whole project
  bool HasChanges = false;
};
constexpr auto JSONFields(const HasChangesResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"projectId", &HasChangesResponse::ProjectID},
                            Field{"branchId", &HasChangesResponse::BranchID},
                            Field{"fileId", &HasChangesResponse::FileID, base::json::kOmitEmpty},
                            Field{"hasChanges", &HasChangesResponse::HasChanges});
}

struct CleanupOpts {
  // How long the user's own branches stay after their last commit; zero: 30
  // days.
  std::chrono::nanoseconds OwnBranchTTL{0};
  // List the removable branches of partial repositories without deleting
  // them or switching any working tree.
  bool KeepBranches = false;
  // Collect the garbage of every repository that stays.
  bool GarbageCollect = false;
};

struct CleanupResponse {
  bool Removed = false;  // the whole project went
  std::vector<std::string> BranchesRemoved{};
};

// Operations that need a project fail with a ValidationError on "project"
// when the descriptor has none; they never print.
class Service {
 public:
  virtual ~Service() = default;

  // Resolves the project when `project_id` is not empty; a failure of the
  // resolution comes back as it is.
  virtual base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                                     std::string_view project_id,
                                                     apiutil::ResolveDescriptorOpts opts) = 0;
  virtual Descriptor ResolveDescriptorNoProject(const std::shared_ptr<zub::Store>& store) = 0;

  // True when the project was cloned now, false when its repository was
  // there already (nothing is fetched then). The store must use the built-in
  // engine.
  virtual base::Result<bool> Clone(const base::Context& ctx, const Descriptor& descriptor,
                                   std::string_view project_id, const CloneOptions& opts) = 0;
  // The project, also when the fetch failed; the branch-draft switch is made
  // either way.
  virtual std::pair<std::shared_ptr<zub::Project>, base::Error> Fetch(const base::Context& ctx,
                                                                      const Descriptor& descriptor,
                                                                      const FetchOptions& opts) = 0;
  // The branches that changed (on a failure, those updated before it).
  virtual zub::Project::PullResult Pull(const base::Context& ctx, const Descriptor& descriptor) = 0;
  // Failures are per branch, logged and returned, never the call's error.
  virtual base::Result<std::pair<zubapi::PushSuccessResponse, zubapi::PushFailureResponse>> Push(
      const base::Context& ctx, const Descriptor& descriptor, const PushOptions& opts) = 0;
  // A new project: an empty repository with the remote and a first commit.
  [[nodiscard]] virtual base::Error Init(const base::Context& ctx, const Descriptor& descriptor,
                                         std::string_view project_id) = 0;

  // Whether the working tree (or the file's folder) differs from the
  // checked-out branch's head.
  virtual base::Result<HasChangesResponse> HasChanges(const base::Context& ctx, const Descriptor& descriptor,
                                                      std::string_view file_id) = 0;
  virtual base::Result<zubapi::ChangesetResponsePtr> Changeset(const base::Context& ctx,
                                                              const Descriptor& descriptor) = 0;
  // Deletes the project's caches, its files' editing copies and its
  // repository; an unknown project is a success.
  [[nodiscard]] virtual base::Error Remove(const base::Context& ctx, const Descriptor& descriptor,
                                           std::string_view project_id) = 0;
  // Under the project's write lock; only the built-in engine repacks, so on
  // a libgit2 store it opens the project's repository for the repack.
  [[nodiscard]] virtual base::Error Repack(const base::Context& ctx, const Descriptor& descriptor, int delta_window,
                                           bool safe) = 0;
  [[nodiscard]] virtual base::Error PartialRepack(const base::Context& ctx, const Descriptor& descriptor,
                                                  int delta_window, int file_count) = 0;

  // Frees disk space in the descriptor's store: drops the local branches of
  // partial repositories that the user no longer needs and the partial
  // repositories that nothing needs, with their caches. Work that is not on
  // the remote is never lost: a project with uncommitted changes or with a
  // branch that no remote-tracking branch holds stays, and so does such a
  // branch. Full repositories lose nothing. By project id: the removed
  // projects and those that lost branches. The store's backend is left on
  // the built-in engine after a garbage collection, else on libgit2.
  virtual base::Result<std::map<std::string, CleanupResponse>> Cleanup(const base::Context& ctx,
                                                                       const Descriptor& descriptor,
                                                                       const CleanupOpts& opts) = 0;
};

// Logs tagged "[projects api]".
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::projects

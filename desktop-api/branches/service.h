// The branch operations: listing, reading, creating, updating, archiving,
// deleting, merging and checking out the branches of a project, and
// switching a branch's draft on and off.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/service_frame.h"
#include "zub/branch.h"
#include "zub/json/jsonv1/views.h"
#include "zub/json/jsonv2/changeset.h"

namespace desktopapi::files {
class Service;
}

namespace desktopapi::branches {

// Each member is optional and takes its default.
struct ServiceOpts {
  std::shared_ptr<foundation::logger::Manager> Logger{};
  std::shared_ptr<zubapi::Service> ZubAPI{};
  // Resolves files descriptors and closes a branch's open documents.
  std::shared_ptr<files::Service> Files{};
};

// The target of one operation.
class Descriptor : public apiutil::EmbeddedDescriptor {
 public:
  using EmbeddedDescriptor::EmbeddedDescriptor;

  // Starts removing the branch's cached previews and editing copies (after
  // asking the design applications to close its documents, with
  // `close_files`) on background tasks that own what they use and only log
  // their failures; the group is done when both removals are. Nothing is
  // started (and the group is done) without a branch.
  std::shared_ptr<base::WaitGroup> clearStoredData(const std::shared_ptr<files::Service>& files,
                                                   bool close_files) const;
};

// What Update changes: an empty name or status and an unset description stay.
struct UpdatableAttrs {
  std::string Name{};
  std::string Status{};
  std::optional<std::string> Description{};
};

struct CreateDivergedResponse {
  zub::json::jsonv1::Branch NewBranch{};
  // The new branch, the re-parented children, then the branch that diverged.
  std::vector<zub::json::jsonv1::Branch> UpdatedBranches{};
  // Newest first.
  std::vector<std::string> CommitShasRemoved{};
};
constexpr auto JSONFields(const CreateDivergedResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"newBranch", &CreateDivergedResponse::NewBranch},
                            Field{"updatedBranches", &CreateDivergedResponse::UpdatedBranches},
                            Field{"commitShasRemoved", &CreateDivergedResponse::CommitShasRemoved});
}

// The outcome of a merge into the parent.
struct MergeResponse {
  std::shared_ptr<zub::Commit> Commit{};
  // Its metadata now says "merged".
  std::shared_ptr<zub::Branch> UpdatedBranch{};
  // The parent, checked out afterwards.
  std::string CurrentBranchID{};
};

// Argument failures come back as ValidationErrors naming the argument; a
// change refused for uncommitted work on the checked-out branch as an
// UncommittedChangesError. No operation prints.
class Service {
 public:
  virtual ~Service() = default;
  virtual base::Result<Descriptor> ResolveDescriptor(const base::Context& ctx, const std::shared_ptr<zub::Store>& store,
                                                     std::string_view project_id,
                                                     apiutil::ResolveDescriptorOpts opts) = 0;

  // The branches whose status is one of `filters` ("workedOn" for every
  // worked-on status), then a placeholder for each branch that could not be
  // read (reported).
  virtual base::Result<std::vector<zub::json::jsonv1::Branch>> List(const base::Context& ctx,
                                                                    const Descriptor& descriptor,
                                                                    const std::vector<std::string>& filters) = 0;
  virtual base::Result<zub::json::jsonv1::Branch> Get(const base::Context& ctx, const Descriptor& descriptor) = 0;
  // A child of the descriptor's branch, at its commit when one was resolved.
  virtual base::Result<zub::json::jsonv1::Branch> Create(const base::Context& ctx, const Descriptor& descriptor,
                                                         std::string_view name, std::string_view description) = 0;
  // Moves the local commits of a branch diverged from its remote onto a new
  // branch, which is checked out, and puts the branch at the remote head.
  virtual base::Result<CreateDivergedResponse> CreateDiverged(const base::Context& ctx,
                                                              const Descriptor& descriptor) = 0;
  // Stores the trimmed name back into `attrs`.
  virtual base::Result<zub::json::jsonv1::Branch> Update(const base::Context& ctx, const Descriptor& descriptor,
                                                         UpdatableAttrs& attrs) = 0;
  // Archive and Delete return while the stored data is still being cleared;
  // the AndWait forms once it is.
  virtual base::Result<zub::json::jsonv1::Branch> Archive(const base::Context& ctx, const Descriptor& descriptor) = 0;
  virtual base::Result<zub::json::jsonv1::Branch> ArchiveAndWait(const base::Context& ctx,
                                                                 const Descriptor& descriptor) = 0;
  virtual base::Result<zub::json::jsonv1::Branch> Unarchive(const base::Context& ctx,
                                                            const Descriptor& descriptor) = 0;
  // Only the status changes: reference, commits and metadata stay.
  virtual base::Result<zub::json::jsonv1::Branch> Delete(const base::Context& ctx, const Descriptor& descriptor) = 0;
  virtual base::Result<zub::json::jsonv1::Branch> DeleteAndWait(const base::Context& ctx,
                                                                const Descriptor& descriptor) = 0;
  virtual base::Result<std::shared_ptr<zub::Branch>> Checkout(const base::Context& ctx,
                                                              const Descriptor& descriptor) = 0;

  // Merges a clean branch into its parent, through its draft when it has one,
  // and leaves the parent checked out; both branches' documents are asked to
  // close and their stored data is cleared. Merge returns while the stored
  // data is still being cleared, MergeAndWait once it is. A branch that is not
  // up to date is a ValidationError on "branch" around
  // zub::ErrBranchNotUpToDate.
  virtual base::Result<MergeResponse> Merge(const base::Context& ctx, const Descriptor& descriptor,
                                            std::string_view message) = 0;
  virtual base::Result<MergeResponse> MergeAndWait(const base::Context& ctx, const Descriptor& descriptor,
                                                   std::string_view message) = 0;
  // Only "CLEAN" allows a merge.
  virtual base::Result<zub::MergeState> MergeState(const base::Context& ctx, const Descriptor& descriptor) = 0;
  // The changes of the branch, cached under its head.
  virtual base::Result<zub::json::jsonv2::ChangesetResponse> Changeset(const base::Context& ctx,
                                                                       const Descriptor& descriptor) = 0;
  // Switches drafts on for the project and makes sure the branch has one.
  [[nodiscard]] virtual base::Error InitBranchDraft(const base::Context& ctx, const Descriptor& descriptor) = 0;
  // Switches drafts off for the project, deletes the branch's draft and checks
  // the checked-out branch out again.
  [[nodiscard]] virtual base::Error ClearBranchDraft(const base::Context& ctx, const Descriptor& descriptor) = 0;
};

// Logs tagged "[branches api]".
std::shared_ptr<Service> NewServiceWithOpts(ServiceOpts opts = {});

}  // namespace desktopapi::branches

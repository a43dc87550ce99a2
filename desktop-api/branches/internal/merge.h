// The merge and draft operations of the branches service, shared with the
// service record.
#pragma once

#include <memory>
#include <string_view>

#include "desktop-api/branches/service.h"
#include "zubapi/guards.h"

namespace desktopapi::branches::internal {

// The service's collaborators.
struct Collaborators {
  std::shared_ptr<zubapi::Service> ZubAPI;
  std::shared_ptr<files::Service> Files;
};

// Refuses when the project has uncommitted changes and `mode` says to look
// (by default: when this branch is the checked-out one).
[[nodiscard]] base::Error GuardUncommitted(zubapi::Service& zubapi, zub::Branch& branch,
                                           zubapi::GuardMode mode = zubapi::GuardModeCurrentBranch);

// Merge (`wait` off) and MergeAndWait (`wait` on).
base::Result<MergeResponse> Merge(const base::Context& ctx, const Collaborators& with, const Descriptor& descriptor,
                                  std::string_view message, bool wait);
base::Result<zub::MergeState> MergeState(const base::Context& ctx, const Descriptor& descriptor);
base::Result<zub::json::jsonv2::ChangesetResponse> Changeset(const base::Context& ctx, const Descriptor& descriptor);
[[nodiscard]] base::Error InitBranchDraft(const base::Context& ctx, zubapi::Service& zubapi,
                                          const Descriptor& descriptor);
[[nodiscard]] base::Error ClearBranchDraft(const base::Context& ctx, zubapi::Service& zubapi,
                                           const Descriptor& descriptor);

}  // namespace desktopapi::branches::internal

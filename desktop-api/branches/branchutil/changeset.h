// What the branch operations share: a branch's changeset response, kept in
// the derived-data cache under the branch's head, and the clearing of a
// branch's Sketch editing copies.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "zub/json/jsonv2/changeset.h"

namespace zub {
class Store;
class Project;
class Branch;
}  // namespace zub

namespace desktopapi::branches::branchutil {

// The response of the branch at its current head: read back from the cache
// entry "<branch id>-<head SHA>" when it holds one that decodes, else built
// and written there. A cache that cannot be read or written never fails the
// call (a failed write is logged); only a failed build does.
base::Result<zub::json::jsonv2::ChangesetResponse> ChangesetAndCache(const base::Context& ctx,
                                                                     const std::shared_ptr<zub::Store>& store,
                                                                     const std::shared_ptr<zub::Project>& project,
                                                                     const std::shared_ptr<zub::Branch>& branch);

// Removes the Sketch (and Sketch beta) editing copies, on this branch, of
// the files in the branch head. Other branches' copies, XD and Illustrator
// copies, and copies of files no longer in the head stay.
[[nodiscard]] base::Error ClearEdits(const std::shared_ptr<zub::Branch>& branch);

}  // namespace desktopapi::branches::branchutil

// What changed between a commit's first parent and the commit, as the
// difference of their trees tells it (contents compared, file modes
// ignored), asked path by path. Two ways to answer the same questions: the
// whole difference, computed once, pays off when many objects are sought;
// for a few, each question reads only the trees along its path and stops at
// the first folder whose id both sides share.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "store/storeapi/storeapi.h"

namespace zub::objhistory {

class Changes {
 public:
  virtual ~Changes() = default;
  // The difference's entry for the file at `path` (keyed as Diff::Deltas
  // keys it); none when the difference holds nothing there.
  [[nodiscard]] virtual base::Result<std::optional<store::storeapi::Delta>> At(std::string_view path) = 0;
  // Whether a changed path "<id>.varnel..." names the file: the first part of
  // a path up to its first full stop is the id when the rest begins with
  // "varnel".
  [[nodiscard]] virtual base::Result<bool> FileChanged(std::string_view file_id) = 0;
  // False only when nothing below the root entry `name` can be in the
  // difference; true may also mean that the folder's id alone changed.
  [[nodiscard]] virtual base::Result<bool> MayHaveChangedBelow(std::string_view name) = 0;
};

// The whole difference from `parent` to `commit`.
[[nodiscard]] base::Result<std::unique_ptr<Changes>> WholeDifference(const store::storeapi::RepositoryPtr& repo,
                                                                     const store::storeapi::CommitPtr& parent,
                                                                     const store::storeapi::CommitPtr& commit);

// The same answers read path by path from the two trees.
std::unique_ptr<Changes> PathByPath(store::storeapi::RepositoryPtr repo, store::storeapi::TreePtr before,
                                    store::storeapi::TreePtr after);

}  // namespace zub::objhistory

// A read-only view of one branch's metadata record ("refs/meta/<id>", one
// blob per key), for the start SHA of a merged branch. Every failure inside
// gives no view or an empty value, never an error.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "store/storeapi/storeapi.h"

namespace zub::objhistory::internal {

class BranchMetaView {
 public:
  // The view of the branch's record; null when its reference, head or tree
  // cannot be read.
  static std::shared_ptr<BranchMetaView> Find(const store::storeapi::RepositoryPtr& repo, std::string_view id);

  const std::string& ID() const { return id_; }
  // The value of a key: empty when absent, unreadable or empty.
  std::string Get(std::string_view key);
  // The view of the "parent" branch.
  std::shared_ptr<BranchMetaView> ParentMeta();
  // The farthest parent of the unbroken run of merged, deleted or archived
  // parents that starts at this branch's parent; null when the parent is in
  // use or missing. A branch met twice ends the run there.
  std::shared_ptr<BranchMetaView> FindLastInactiveParent();

 private:
  std::string id_;
  store::storeapi::CommitPtr commit_;
  store::storeapi::TreePtr tree_;
  std::map<std::string, std::string, std::less<>> meta_;
};

}  // namespace zub::objhistory::internal

/*
 * Reads branch metadata from the head commit of each branch's metadata reference and follows the
 * parent links from branch to branch. A view holds the commit and tree it was found with, so later
 * reads come from that commit even if the reference moves. Each parent is a new view, found
 * through the repository of the current view's commit.
 */
#include "zub/objhistory/internal/branch_meta_view.h"

#include <set>

#include "foundation/logger/logger.h"
#include "zub/branch_meta.h"
#include "zub/refs.h"

namespace zub::objhistory::internal {

std::shared_ptr<BranchMetaView> BranchMetaView::Find(const store::storeapi::RepositoryPtr& repo,
                                                     std::string_view id) {
  base::Result<std::string> target = repo->GetRefTarget(BranchMetaRefName(id));
  if (!target) return nullptr;
  store::storeapi::CommitPtr head;
  store::storeapi::WalkOpts opts;
  opts.SimplifyParent = true;
  base::Error err = repo->Walk(*target, &opts, [&](const store::storeapi::CommitPtr& c) {
    head = c;
    return false;
  });
  // A walk that succeeds without handing over a commit also gives no view.
  if (err || !head) return nullptr;
  auto view = std::make_shared<BranchMetaView>();
  view->id_ = std::string(id);
  view->commit_ = head;
  view->tree_ = head->Tree();
  return view;
}

std::string BranchMetaView::Get(std::string_view key) {
  if (auto it = meta_.find(key); it != meta_.end()) return it->second;
  if (!tree_) return {};
  base::Result<bool> exists = tree_->EntryExists(key);
  if (!exists || !*exists) return {};
  base::Result<std::string> bytes = tree_->EntryBytes(key);
  if (!bytes || bytes->empty()) return {};
  // Only values that are not empty are kept; an absent key is looked up again on the next call.
  meta_.emplace(std::string(key), *bytes);
  return *bytes;
}

std::shared_ptr<BranchMetaView> BranchMetaView::ParentMeta() {
  return Find(commit_->Repo(), Get(kMetaParent));
}

std::shared_ptr<BranchMetaView> BranchMetaView::FindLastInactiveParent() {
  std::shared_ptr<BranchMetaView> answer;
  // Starting with this branch's own id catches a loop back to it: for A with merged parent B whose
  // parent is A, the answer is B.
  std::set<std::string, std::less<>> met = {id_};
  for (std::shared_ptr<BranchMetaView> p = ParentMeta(); p; p = p->ParentMeta()) {
    if (p->ID() == kMasterBranchID) break;
    if (!met.insert(p->ID()).second) {
      foundation::logger::Default()->Errorf("the parents of branch {} loop at {}", id_, p->ID());
      break;
    }
    const std::string status = p->Get(kMetaStatus);
    if (status != BranchMetaStatusMerged && status != BranchMetaStatusDeleted && status != BranchMetaStatusArchived) {
      break;
    }
    // Set only after all the checks, so a merged parent, then an archived one, then one in use
    // gives the archived one.
    answer = p;
  }
  return answer;
}

}  // namespace zub::objhistory::internal

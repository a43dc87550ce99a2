#include "files/varnel/internal/dependents.h"

namespace files::varnel::internal {

void DependentList::Add(std::string_view id) {
  if (!seen_) {
    seen_.emplace();
    if (ids_) seen_->insert(ids_->begin(), ids_->end());
  }
  if (seen_->insert(std::string(id)).second) {
    if (!ids_) ids_.emplace();
    ids_->emplace_back(id);
  }
}

void DependentList::Set(std::vector<std::string> ids) {
  seen_.emplace();
  ids_.emplace();
  ids_->reserve(ids.size());
  for (std::string& id : ids) {
    if (seen_->insert(id).second) ids_->push_back(std::move(id));
  }
}

}  // namespace files::varnel::internal

#include "files/varnel/internal/dependents.h"

namespace files::varnel::internal {

DependentList& DependentList::operator=(const DependentList& other) {
  if (this != &other) {
    seen_.reset();
    ids_ = other.ids_;
  }
  return *this;
}

DependentList& DependentList::operator=(DependentList&& other) noexcept {
  if (this != &other) {
    seen_.reset();
    other.seen_.reset();
    ids_ = std::move(other.ids_);
  }
  return *this;
}

DependentList::Positions& DependentList::Seen() {
  if (!seen_) {
    if (!ids_) ids_.emplace();
    seen_ = std::make_unique<Positions>(ids_->size(), PositionHash{&ids_}, PositionEqual{&ids_});
    for (uint32_t at = 0; at < ids_->size(); ++at) seen_->insert(at);
  }
  return *seen_;
}

void DependentList::AddIndexed(std::string id) {
  // Listed first, so that the index compares it by its position; taken
  // back when it was there already.
  ids_->push_back(std::move(id));
  if (!seen_->insert(static_cast<uint32_t>(ids_->size() - 1)).second) ids_->pop_back();
}

void DependentList::Add(std::string_view id) {
  Seen();
  AddIndexed(std::string(id));
}

void DependentList::Set(std::vector<std::string> ids) {
  seen_.reset();
  ids_.emplace();
  ids_->reserve(ids.size());
  Seen();
  for (std::string& id : ids) AddIndexed(std::move(id));
}

}  // namespace files::varnel::internal

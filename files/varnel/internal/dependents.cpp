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

void DependentList::Seen() {
  if (seen_) return;
  if (!ids_) ids_.emplace();
  Index(ids_->size());
}

void DependentList::Index(size_t count) {
  size_t slots = 8;
  while (slots < 2 * count) slots *= 2;
  if (!seen_) seen_ = std::make_unique<Positions>();
  seen_->assign(slots, kFree);
  // A list handed out to be changed may hold an ID twice: the first stays
  // the one indexed, as the first place is the one kept.
  for (uint32_t at = 0; at < ids_->size(); ++at) (void)Put(at);
}

bool DependentList::Put(uint32_t at) {
  Positions& table = *seen_;
  const std::string& id = (*ids_)[at];
  const size_t mask = table.size() - 1;
  for (size_t slot = std::hash<std::string_view>()(id) & mask;; slot = (slot + 1) & mask) {
    if (table[slot] == kFree) {
      table[slot] = at;
      return true;
    }
    if ((*ids_)[table[slot]] == id) return false;
  }
}

void DependentList::AddIndexed(std::string id) {
  // Listed first, so that the index compares it by its position; taken
  // back when it was there already.
  if (2 * (ids_->size() + 1) > seen_->size()) Index(ids_->size() + 1);
  ids_->push_back(std::move(id));
  if (!Put(static_cast<uint32_t>(ids_->size() - 1))) ids_->pop_back();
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

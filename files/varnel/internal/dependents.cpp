/*
 * Keeps IDs in order, with a hash index of their positions beside them to find repeats. Add and
 * Set first have Seen build the index if there is none; AddIndexed then appends the ID and lets
 * Place accept or refuse it. Put takes a list as given and leaves it unindexed. Whatever replaces
 * or reorders ids_ must drop seen_, whose positions hold for the old list alone.
 */
#include "files/varnel/internal/dependents.h"

#include <algorithm>

namespace files::varnel::internal {

DependentList& DependentList::operator=(const DependentList& other) {
  if (this != &other) {
    seen_.reset();
    listed_ = other.listed_;
    ids_ = other.ids_;
  }
  return *this;
}

DependentList& DependentList::operator=(DependentList&& other) noexcept {
  if (this != &other) {
    seen_.reset();
    other.seen_.reset();
    listed_ = other.listed_;
    ids_ = std::move(other.ids_);
  }
  return *this;
}

void DependentList::Seen() {
  listed_ = true;
  if (!seen_) Index(ids_.Size());
}

void DependentList::Index(size_t count) {
  // A fifth ID needs 2 * 5 = 10 slots, so 8 doubles to 16.
  size_t slots = 8;
  while (slots < 2 * count) slots *= 2;
  if (!seen_) seen_ = std::make_unique<Positions>();
  seen_->assign(slots, kFree);
  // A list put as it was stored may hold an ID twice: the first stays the
  // one indexed, as the first place is the one kept.
  for (uint32_t at = 0; at < ids_.Size(); ++at) (void)Place(at);
}

bool DependentList::Place(uint32_t at) {
  Positions& table = *seen_;
  const std::string_view id = ids_.HeldAt(at);
  const size_t mask = table.size() - 1;
  // Ends because the table is at most half full, so probing meets a free slot.
  for (size_t slot = std::hash<std::string_view>()(id) & mask;; slot = (slot + 1) & mask) {
    if (table[slot] == kFree) {
      table[slot] = at;
      return true;
    }
    if (ids_.HeldAt(table[slot]) == id) return false;
  }
}

void DependentList::AddIndexed(std::string_view id) {
  // Listed first, so that the index compares it by its position; taken
  // back when it was there already.
  if (2 * (ids_.Size() + 1) > seen_->size()) Index(ids_.Size() + 1);
  ids_.Append(id);
  if (!Place(static_cast<uint32_t>(ids_.Size() - 1))) ids_.PopBack();
}

void DependentList::Add(std::string_view id) {
  Seen();
  AddIndexed(id);
}

// Leaves listed_ alone; Set and Put give it its value afterwards.
void DependentList::Clear() {
  seen_.reset();
  ids_.Clear();
}

void DependentList::Set(std::vector<std::string> ids) {
  Clear();
  ids_.Reserve(ids.size());
  // Marks the list as set even when `ids` is empty, so that Listed gives an empty list, not null.
  Seen();
  for (const std::string& id : ids) AddIndexed(id);
}

void DependentList::Put(const std::optional<std::vector<std::string>>& ids) {
  Clear();
  listed_ = ids.has_value();
  if (!ids) return;
  ids_.Reserve(ids->size());
  for (const std::string& id : *ids) ids_.Append(id);
}

void DependentList::Sort() {
  std::optional<std::vector<std::string>> ids = Listed();
  if (!ids) return;
  std::sort(ids->begin(), ids->end());
  // Put also drops the index, which the new order makes stale.
  Put(ids);
}

std::optional<std::vector<std::string>> DependentList::Listed() const {
  if (!listed_) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(ids_.Size());
  for (size_t at = 0; at < ids_.Size(); ++at) ids.push_back(ids_.At(at));
  return ids;
}

}  // namespace files::varnel::internal

#include "files/varnel/internal/dependents.h"

#include <algorithm>

#include "files/varnel/internal/packed_id.h"

namespace files::varnel::internal {

DependentList& DependentList::operator=(const DependentList& other) {
  if (this != &other) {
    seen_.reset();
    listed_ = other.listed_;
    held_ = other.held_;
    ends_ = other.ends_;
  }
  return *this;
}

DependentList& DependentList::operator=(DependentList&& other) noexcept {
  if (this != &other) {
    seen_.reset();
    other.seen_.reset();
    listed_ = other.listed_;
    held_ = std::move(other.held_);
    ends_ = std::move(other.ends_);
  }
  return *this;
}

std::string_view DependentList::HeldAt(size_t at) const {
  const uint32_t start = at == 0 ? 0 : ends_[at - 1];
  return std::string_view(held_).substr(start, ends_[at] - start);
}

void DependentList::Seen() {
  listed_ = true;
  if (!seen_) Index(Size());
}

void DependentList::Index(size_t count) {
  size_t slots = 8;
  while (slots < 2 * count) slots *= 2;
  if (!seen_) seen_ = std::make_unique<Positions>();
  seen_->assign(slots, kFree);
  // A list put as it was stored may hold an ID twice: the first stays the
  // one indexed, as the first place is the one kept.
  for (uint32_t at = 0; at < Size(); ++at) (void)Place(at);
}

bool DependentList::Place(uint32_t at) {
  Positions& table = *seen_;
  const std::string_view id = HeldAt(at);
  const size_t mask = table.size() - 1;
  for (size_t slot = std::hash<std::string_view>()(id) & mask;; slot = (slot + 1) & mask) {
    if (table[slot] == kFree) {
      table[slot] = at;
      return true;
    }
    if (HeldAt(table[slot]) == id) return false;
  }
}

void DependentList::Append(std::string_view id) {
  const IDForm form = FormOfID(id);
  const size_t start = held_.size();
  held_.resize(start + 1 + PackedIDSize(id, form));
  held_[start] = static_cast<char>(form);
  PackID(id, form, held_.data() + start + 1);
  // A list of dependents is far below 4 GiB.
  ends_.push_back(static_cast<uint32_t>(held_.size()));
}

void DependentList::AddIndexed(std::string_view id) {
  // Listed first, so that the index compares it by its position; taken
  // back when it was there already.
  if (2 * (Size() + 1) > seen_->size()) Index(Size() + 1);
  const size_t had = held_.size();
  Append(id);
  if (!Place(static_cast<uint32_t>(Size() - 1))) {
    held_.resize(had);
    ends_.pop_back();
  }
}

void DependentList::Add(std::string_view id) {
  Seen();
  AddIndexed(id);
}

void DependentList::Clear() {
  seen_.reset();
  held_.clear();
  ends_.clear();
}

void DependentList::Set(std::vector<std::string> ids) {
  Clear();
  ends_.reserve(ids.size());
  Seen();
  for (const std::string& id : ids) AddIndexed(id);
}

void DependentList::Put(const std::optional<std::vector<std::string>>& ids) {
  Clear();
  listed_ = ids.has_value();
  if (!ids) return;
  ends_.reserve(ids->size());
  for (const std::string& id : *ids) Append(id);
}

void DependentList::Sort() {
  std::optional<std::vector<std::string>> ids = Listed();
  if (!ids) return;
  std::sort(ids->begin(), ids->end());
  Put(ids);
}

std::optional<std::vector<std::string>> DependentList::Listed() const {
  if (!listed_) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(Size());
  for (size_t at = 0; at < Size(); ++at) {
    const std::string_view held = HeldAt(at);
    ids.push_back(UnpackID(held.substr(1), static_cast<IDForm>(held[0])));
  }
  return ids;
}

}  // namespace files::varnel::internal

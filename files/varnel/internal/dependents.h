// What the dependency records of every format version share: the list of
// dependents that holds each ID once, the record's link to its document, and
// the walk to indirect dependencies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "files/fileapi/object.h"
#include "files/varnel/internal/packed_id.h"

namespace files::varnel::internal {

// The IDs of the objects that rely on a target, each once, in the order
// first added. Absent (stored as null) until a list is set or an ID added.
// The IDs are held packed (packed_id.h): a large document's symbols and
// styles have hundreds of dependents each, whose texts of their own took
// twice the room and an allocation each.
class DependentList {
 public:
  DependentList() = default;
  // A copy or a move takes the list; its index is made again when needed.
  DependentList(const DependentList& other) : listed_(other.listed_), ids_(other.ids_) {}
  DependentList(DependentList&& other) noexcept : listed_(other.listed_), ids_(std::move(other.ids_)) {
    other.seen_.reset();
  }
  DependentList& operator=(const DependentList& other);
  DependentList& operator=(DependentList&& other) noexcept;

  // Appends the ID unless it is listed.
  void Add(std::string_view id);
  // Replaces the list; a repeated ID is kept at its first place.
  void Set(std::vector<std::string> ids);
  // Replaces the list with one as it was stored, repeats and all; null
  // when it never was set.
  void Put(const std::optional<std::vector<std::string>>& ids);
  // Sorts the list by the IDs' bytes.
  void Sort();
  // The list as it will be stored: null when never set.
  std::optional<std::vector<std::string>> Listed() const;
  std::vector<std::string> IDs() const { return Listed().value_or(std::vector<std::string>{}); }

 private:
  // The positions of the listed IDs in an open-addressed table (a power of
  // two of slots, at least twice as many as IDs, kFree where none), hashed
  // and compared by the IDs they hold.
  using Positions = std::vector<uint32_t>;
  static constexpr uint32_t kFree = UINT32_MAX;

  // Indexes the list, unless it is indexed.
  void Seen();
  // Indexes the list afresh in a table with room for `count` IDs.
  void Index(size_t count);
  // Puts the position in the table unless an equal ID is there; whether
  // it was put.
  bool Place(uint32_t at);
  // Appends the ID unless it is listed; the list and its index exist.
  void AddIndexed(std::string_view id);
  void Clear();

  bool listed_ = false;
  PackedIDs ids_;
  // Built from the list on first use, so that a list read from a manifest
  // is never appended to twice. Apart, as most lists of a document never
  // build it.
  std::unique_ptr<Positions> seen_;
};

// The base of a version's dependency record `Derived`: its id, object type,
// type and dependents, its document `File` (LoadedManifest with MarkDirty and
// UpdateDependency) and the re-filing in that document's manifest. A new id
// re-files an attached record; with `Derived::kRefileOnChange` every other
// setter does too (under the same id). The version gives ObjectType and Path.
template <class Derived, class File>
class DependencyCore : public fileapi::Dependency, public std::enable_shared_from_this<Derived> {
 public:
  std::string ID() override { return id_; }
  std::string Type() override { return typ_; }
  std::vector<std::string> DependentIDs() override { return dependents_.IDs(); }

  DependencyCore& AddDependentID(std::string_view id) override {
    dependents_.Add(id);
    return Changed();
  }
  DependencyCore& SetDependentIDs(std::vector<std::string> ids) override {
    dependents_.Set(std::move(ids));
    return Changed();
  }
  DependencyCore& SetID(std::string_view id) override {
    Refile(std::exchange(id_, std::string(id)));
    return *this;
  }
  DependencyCore& SetObjectType(std::string_view object_type) override {
    object_type_ = object_type;
    return Changed();
  }
  DependencyCore& SetType(std::string_view type) override {
    typ_ = type;
    return Changed();
  }

  void SetFile(const std::shared_ptr<File>& file) { file_ = file; }
  // Null when the dependents were never set (stored as null).
  std::optional<std::vector<std::string>> ListedDependents() const { return dependents_.Listed(); }
  // Takes the dependents as a stored record lists them, repeats and all.
  void PutDependents(const std::optional<std::vector<std::string>>& ids) { dependents_.Put(ids); }
  // Sorts the dependents by their IDs' bytes, as they are stored.
  void SortDependents() { dependents_.Sort(); }

 protected:
  // Marks the document's manifest dirty and files the record there under
  // its id instead of `old_id`.
  void Refile(const std::string& old_id) {
    std::shared_ptr<File> doc = file_.lock();
    if (doc && doc->LoadedManifest()) {
      doc->LoadedManifest()->MarkDirty();
      doc->LoadedManifest()->UpdateDependency(old_id, this->shared_from_this());
    }
  }

  DependencyCore& Changed() {
    if constexpr (Derived::kRefileOnChange) Refile(id_);
    return *this;
  }

  std::weak_ptr<File> file_;
  std::string id_;
  std::string object_type_;
  std::string typ_;
  DependentList dependents_;
};

// The direct dependencies, then those of every dependency reached, pass after
// pass until a pass expands nothing. `of(id)` gives a pointer to a list of
// the dependencies that name `id` among their dependents, or null. The result
// may name a dependency twice (when reached twice before it was expanded);
// callers use it for membership.
template <class Lookup>
std::vector<std::shared_ptr<fileapi::Dependency>> WithIndirect(std::vector<std::shared_ptr<fileapi::Dependency>> list,
                                                               const Lookup& of) {
  std::unordered_set<std::string> expanded;
  for (bool again = true; again;) {
    again = false;
    const size_t pass = list.size();
    for (size_t i = 0; i < pass; ++i) {
      const std::string id = list[i]->ID();
      if (!expanded.insert(id).second) continue;
      again = true;
      if (const auto* deps = of(id)) {
        for (const auto& dep : *deps) {
          if (!expanded.contains(dep->ID())) list.push_back(dep);
        }
      }
    }
  }
  return list;
}

}  // namespace files::varnel::internal

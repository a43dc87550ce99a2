// What the in-memory manifests of every format version share: the lists the
// manifest holds and the lookups by id over them. A version's manifest
// holder derives from ManifestCore and gives how it reads the stored record,
// its pages, re-keying and encoding; the lookups first call its
// ReadForLookup(), which reads the stored record when the version wants it.
//
// `Types` (a ManifestTypes below) names the version's File, Page, SharedItem,
// Resource (with From, its conversion) and DependencyRecord (From, SetFile,
// Dependents, AddDependentID) and its Index (a ManifestIndex or one
// derived from it).
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/fileapi/file.h"
#include "files/varnel/internal/convert.h"

namespace files::varnel::internal {

// The lookups by id over what a manifest lists.
template <class Page, class PageItem, class SharedItem>
struct ManifestIndex {
  std::unordered_map<std::string, std::shared_ptr<Page>> pages;
  std::unordered_map<std::string, std::shared_ptr<PageItem>> page_items;
  std::map<std::string, std::unordered_map<std::string, std::shared_ptr<SharedItem>>, std::less<>> shared;
};

template <class FileType, class PageType, class SharedItemType, class ResourceType, class DependencyRecordType,
          class IndexType>
struct ManifestTypes {
  using File = FileType;
  using Page = PageType;
  using SharedItem = SharedItemType;
  using Resource = ResourceType;
  using DependencyRecord = DependencyRecordType;
  using Index = IndexType;
};

template <class Derived, class Types>
class ManifestCore : public fileapi::Manifest {
 public:
  using File = typename Types::File;

  // The pages in order (a version may list more after them).
  std::vector<std::shared_ptr<fileapi::Page>> Pages() override {
    Self().ReadForLookup();
    return {pages_.begin(), pages_.end()};
  }
  std::shared_ptr<fileapi::Page> Page(std::string_view id) override {
    Self().ReadForLookup();
    return FindIn(index_.pages, id);
  }
  std::shared_ptr<fileapi::PageItem> PageItem(std::string_view id) override {
    Self().ReadForLookup();
    return FindIn(index_.page_items, id);
  }
  std::shared_ptr<fileapi::Resource> Resource(std::string_view id) override {
    Self().ReadForLookup();
    auto it = resources_.find(id);
    return it == resources_.end() ? nullptr : it->second;
  }
  std::shared_ptr<fileapi::Object> Object(std::string_view id) override {
    Self().ReadForLookup();
    if (auto item = FindIn(index_.page_items, id)) return item;
    if (auto page = FindIn(index_.pages, id)) return page;
    for (const auto& [type, items] : index_.shared) {
      if (auto item = FindIn(items, id)) return item;
    }
    return nullptr;
  }
  std::shared_ptr<fileapi::SharedItem> SharedItem(std::string_view type, std::string_view id) override {
    Self().ReadForLookup();
    auto collection = index_.shared.find(type);
    return collection == index_.shared.end() ? nullptr : FindIn(collection->second, id);
  }
  fileapi::SharedItems Shared() override {
    Self().ReadForLookup();
    fileapi::SharedItems shared;
    for (const auto& [type, items] : shared_) shared[type].assign(items.begin(), items.end());
    return shared;
  }
  fileapi::Resources Resources() override {
    Self().ReadForLookup();
    return fileapi::Resources(resources_.begin(), resources_.end());
  }
  // Does not read the stored record.
  int64_t PageOrder(fileapi::Page& page) override {
    if (!page_order_cache_) {
      page_order_cache_.emplace();
      for (size_t i = 0; i < pages_.size(); ++i) (*page_order_cache_)[pages_[i]->ID()] = static_cast<int64_t>(i);
    }
    auto it = page_order_cache_->find(page.ID());
    return it == page_order_cache_->end() ? 0 : it->second;
  }
  fileapi::Dependencies Dependencies() override {
    Self().ReadForLookup();
    return fileapi::Dependencies(dependencies_.begin(), dependencies_.end());
  }
  fileapi::DependencyIndex DependencyIndex() override {
    Self().ReadForLookup();
    if (!dependency_index_) BuildDependencyIndex();
    fileapi::DependencyIndex index;
    for (const auto& [id, deps] : *dependency_index_) index[id] = deps;
    return index;
  }
  bool Dirty() override { return dirty_; }
  void MarkDirty() { dirty_ = true; }

  // What the objects' Dependencies use, without reading the record.
  const std::vector<std::shared_ptr<fileapi::Dependency>>* DependenciesOf(const std::string& id) {
    if (!dependency_index_) BuildDependencyIndex();
    auto it = dependency_index_->find(id);
    return it == dependency_index_->end() ? nullptr : &it->second;
  }

  // The model's additions of shared items, resources and dependency records:
  // this model's own are taken over, others' copied, and each is bound to
  // `file`. A dependency on an id already listed adds its dependents to the
  // listed record.
  void AddSharedItem(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::SharedItem>& item) {
    std::shared_ptr<typename Types::SharedItem> s = ItemFrom<typename Types::SharedItem>(file, item);
    const std::string type = s->Type();
    index_.shared[type][s->ID()] = s;
    shared_[type].push_back(std::move(s));
    bytes_.reset();
  }
  void AddResource(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Resource>& resource) {
    std::shared_ptr<typename Types::Resource> r = Types::Resource::From(file, resource);
    r->SetFile(file);
    const std::string id = r->ID();
    resources_[id] = std::move(r);
    bytes_.reset();
  }
  void AddDependency(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Dependency>& dependency) {
    const std::string id = dependency->ID();
    std::shared_ptr<typename Types::DependencyRecord> record;
    auto existing = dependencies_.find(id);
    if (existing != dependencies_.end() && existing->second != dependency) {
      record = existing->second;
      for (const std::string& dependent : dependency->DependentIDs()) record->AddDependentID(dependent);
    } else {
      record = Types::DependencyRecord::From(file, dependency);
    }
    record->SetFile(file);
    dependencies_[id] = std::move(record);
    dependency_index_.reset();
    bytes_.reset();
  }

 protected:
  explicit ManifestCore(std::weak_ptr<File> file) : file_(std::move(file)) {}

  // Which records name each id among their dependents.
  void BuildDependencyIndex() {
    dependency_index_.emplace();
    for (const auto& [id, dependency] : dependencies_) {
      const std::optional<std::vector<std::string>> dependents = dependency->ListedDependents();
      if (!dependents) continue;
      for (const std::string& dependent : *dependents) (*dependency_index_)[dependent].push_back(dependency);
    }
  }

  // Moves `item`, listed under `old_id`, from the collection of `old_type`
  // to the one of its type; nothing when the type is the same.
  void MoveSharedType(const std::string& old_type, const std::string& old_id,
                      const std::shared_ptr<typename Types::SharedItem>& item) {
    const std::string type = item->Type();
    if (type == old_type) return;
    if (auto collection = index_.shared.find(old_type); collection != index_.shared.end()) {
      collection->second.erase(old_id);
      if (collection->second.empty()) index_.shared.erase(collection);
    }
    if (auto list = shared_.find(old_type); list != shared_.end()) {
      std::erase_if(list->second, [&](const auto& s) { return s->ID() == old_id; });
      if (list->second.empty()) shared_.erase(list);
    }
    index_.shared[type][item->ID()] = item;
    shared_[type].push_back(item);
  }

  template <class Map>
  static typename Map::mapped_type FindIn(const Map& map, std::string_view key) {
    auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : it->second;
  }

  std::weak_ptr<File> file_;
  std::vector<std::shared_ptr<typename Types::Page>> pages_;
  std::map<std::string, std::vector<std::shared_ptr<typename Types::SharedItem>>, std::less<>> shared_;
  std::map<std::string, std::shared_ptr<typename Types::Resource>, std::less<>> resources_;
  std::optional<std::unordered_map<std::string, int64_t>> page_order_cache_;
  std::map<std::string, std::shared_ptr<typename Types::DependencyRecord>, std::less<>> dependencies_;
  typename Types::Index index_;
  std::optional<std::unordered_map<std::string, std::vector<std::shared_ptr<fileapi::Dependency>>>> dependency_index_;
  std::optional<std::string> bytes_;
  bool dirty_ = false;
  bool was_read_ = false;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace files::varnel::internal

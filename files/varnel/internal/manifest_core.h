// What the in-memory manifests of every format version share: the lists the
// manifest holds and the lookups by id over them. A version's manifest
// holder derives from ManifestCore and gives how it reads the stored record,
// its additions, re-keying and encoding; the lookups first call its
// ReadForLookup(), which reads the stored record when the version wants it.
//
// `Types` names the version's File, Page, PageItem, SharedItem, Resource and
// DependencyRecord and its Index (pages, page_items and shared, each by id).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "files/fileapi/file.h"

namespace files::varnel::internal {

template <class Derived, class Types>
class ManifestCore : public fileapi::Manifest {
 public:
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
  bool Dirty() override { return dirty_; }
  void MarkDirty() { dirty_ = true; }

 protected:
  explicit ManifestCore(std::weak_ptr<typename Types::File> file) : file_(std::move(file)) {}

  template <class Map>
  static typename Map::mapped_type FindIn(const Map& map, std::string_view key) {
    auto it = map.find(std::string(key));
    return it == map.end() ? nullptr : it->second;
  }

  std::weak_ptr<typename Types::File> file_;
  std::vector<std::shared_ptr<typename Types::Page>> pages_;
  std::map<std::string, std::vector<std::shared_ptr<typename Types::SharedItem>>, std::less<>> shared_;
  std::map<std::string, std::shared_ptr<typename Types::Resource>, std::less<>> resources_;
  std::optional<std::unordered_map<std::string, int64_t>> page_order_cache_;
  std::map<std::string, std::shared_ptr<typename Types::DependencyRecord>, std::less<>> dependencies_;
  typename Types::Index index_;
  std::optional<std::string> bytes_;
  bool dirty_ = false;
  bool was_read_ = false;

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
};

}  // namespace files::varnel::internal

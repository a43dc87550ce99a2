// What the pages of every format version share: the ordered list of page
// items with its cache of their order, the binding of the version's own
// items to the page and its document, and the page's order in the document.
// `Shell` is the version's object shell of fileapi::Page, `OwnItem` its page
// item (SetPage, Obj), `Derived` the page class that SetPage is given, `File`
// its document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "files/fileapi/file.h"

namespace files::varnel::internal {

template <class Shell, class OwnItem, class Derived, class File>
class PageCore : public Shell {
 public:
  using Shell::Shell;

  PageCore& SetItems(std::vector<std::shared_ptr<fileapi::PageItem>> items) override {
    item_order_cache_ = std::make_unique<ItemPositions>();
    for (size_t i = 0; i < items.size(); ++i) {
      Bind(items[i]);
      (*item_order_cache_)[items[i]->ID()] = static_cast<int64_t>(i);
    }
    items_ = std::move(items);
    if (auto* manifest = this->AttachedManifest()) manifest->MarkDirty();
    return *this;
  }
  PageCore& AddItem(std::shared_ptr<fileapi::PageItem> item) override {
    Bind(item);
    // An absent cache is built from the whole list on next use.
    if (item_order_cache_) (*item_order_cache_)[item->ID()] = static_cast<int64_t>(items_.size());
    items_.push_back(std::move(item));
    return *this;
  }
  std::vector<std::shared_ptr<fileapi::PageItem>> Items() override { return items_; }
  int64_t ItemOrder(fileapi::PageItem& item) override {
    if (!item_order_cache_) {
      item_order_cache_ = std::make_unique<ItemPositions>();
      for (size_t i = 0; i < items_.size(); ++i) (*item_order_cache_)[items_[i]->ID()] = static_cast<int64_t>(i);
    }
    auto it = item_order_cache_->find(item.ID());
    return it == item_order_cache_->end() ? 0 : it->second;
  }
  // The document's PageOrder of this page; 0 when detached or unreadable.
  int64_t Order() override {
    std::shared_ptr<File> doc = this->o_->Doc();
    if (!doc) return 0;
    auto order = doc->PageOrder(*this);
    return order ? *order : 0;
  }

  // Binds the page and each of its items of this model to the document.
  void SetFile(const std::shared_ptr<File>& file) {
    this->o_->SetFile(file);
    for (const auto& item : items_) {
      if (auto own = std::dynamic_pointer_cast<OwnItem>(item)) own->Obj()->SetFile(file);
    }
  }
  // Binds an item of this model to this page and the page's document.
  void Bind(const std::shared_ptr<fileapi::PageItem>& item) {
    if (auto own = std::dynamic_pointer_cast<OwnItem>(item)) {
      own->SetPage(std::static_pointer_cast<Derived>(this->shared_from_this()));
      own->Obj()->SetFile(this->o_->Doc());
    }
  }

  void Reserve(size_t n) { items_.reserve(n); }
  void DropItemOrder() { item_order_cache_.reset(); }
  const std::vector<std::shared_ptr<fileapi::PageItem>>& ItemList() const { return items_; }

 protected:
  std::vector<std::shared_ptr<fileapi::PageItem>> items_;
  using ItemPositions = std::unordered_map<std::string, int64_t>;
  // Apart from the page, as most pages of a document read to be stored
  // never build it.
  std::unique_ptr<ItemPositions> item_order_cache_;
};

}  // namespace files::varnel::internal

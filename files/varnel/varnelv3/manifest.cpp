// The in-memory manifest: its reading from the stored record, the model's
// additions of pages, re-keying, and its encoding.
#include <algorithm>

#include "base/json/record.h"
#include "files/varnel/varnelv3/model.h"

namespace files::varnel::varnelv3 {
namespace {

namespace json = base::json;

}  // namespace

// ---- reading ----

base::Error ManifestHolder::Read() {
  if (was_read_) return {};
  std::shared_ptr<File> file = file_.lock();
  if (!file || !file->Tree()) return {};
  ASSIGN_OR_RETURN(std::string bytes, file->Tree()->EntryBytes("manifest"));
  ASSIGN_OR_RETURN(varnelv3::Manifest record, DecodeManifest(bytes));
  was_read_ = true;

  // What was added before the stored record could be read goes after what
  // is stored, through the same additions.
  std::vector<std::shared_ptr<varnelv3::Page>> pages = std::move(pages_);
  auto shared = std::move(shared_);
  auto resources = std::move(resources_);
  auto dependencies = std::move(dependencies_);
  pages_.clear();
  shared_.clear();
  resources_.clear();
  dependencies_.clear();
  index_ = {};
  Fill(file, std::move(record));
  for (const auto& page : pages) AddPage(file, page);
  for (const auto& [type, items] : shared) {
    for (const auto& item : items) AddSharedItem(file, item);
  }
  for (const auto& [id, resource] : resources) AddResource(file, resource);
  for (const auto& [id, dependency] : dependencies) AddDependency(file, dependency);
  return {};
}

void ManifestHolder::Fill(const std::shared_ptr<File>& file, varnelv3::Manifest record) {
  page_order_cache_.emplace();
  pages_.reserve(record.PageRefs.size());
  for (size_t i = 0; i < record.PageRefs.size(); ++i) {
    const PageRef& ref = record.PageRefs[i];
    std::shared_ptr<varnelv3::Page> page = MakePage(ref.ID);
    page->Obj()->SetFile(file);
    page->Reserve(ref.Layers.size());
    for (const ItemRef& layer : ref.Layers) {
      std::shared_ptr<varnelv3::PageItem> item = MakePageItem(layer.ID);
      item->Obj()->SetFile(file);
      item->SetPage(page);
      index_.page_items[layer.ID] = item;
      page->AppendItem(std::move(item));
    }
    index_.pages[ref.ID] = page;
    (*page_order_cache_)[ref.ID] = static_cast<int64_t>(i);
    pages_.push_back(std::move(page));
  }

  for (const auto& [type, refs] : record.SharedRefs) {
    auto& collection = index_.shared[type];
    auto& list = shared_[type];
    list.reserve(refs.size());
    for (const ItemRef& ref : refs) {
      std::shared_ptr<varnelv3::SharedItem> item = MakeSharedItem(ref.ID, type);
      item->Obj()->SetFile(file);
      collection[ref.ID] = item;
      list.push_back(std::move(item));
    }
  }

  // Filed under the id inside each record; the map keys are not used.
  for (auto& [key, ref] : record.ResourceRefs) {
    auto resource = std::make_shared<varnelv3::Resource>();
    resource->SetStored(ref.ID, ref.Name, ref.Type);
    resource->SetFile(file);
    resources_[ref.ID] = std::move(resource);
  }
  for (auto& [key, stored] : record.Dependencies) {
    // The place kind names the object type, over whatever was stored.
    if (stored.Rel == "shared") stored.ObjectType = fileapi::kObjectTypeSharedItem;
    if (stored.Rel == "resource") stored.ObjectType = fileapi::kObjectTypeResource;
    const std::string id = stored.ID;
    auto dependency = std::make_shared<DependencyHolder>(std::move(stored));
    dependency->SetFile(file);
    dependencies_[id] = std::move(dependency);
  }
  manifest_ = std::move(record);
  BuildDependencyIndex();
}

// ---- encoding ----

base::Result<std::string> ManifestHolder::Bytes() {
  if (bytes_ && !dirty_) return *bytes_;
  ReadForLookup();
  varnelv3::Manifest record;
  record.PageRefs.reserve(pages_.size());
  for (const auto& page : pages_) {
    PageRef& ref = record.PageRefs.emplace_back();
    ref.ID = page->ID();
    ref.Layers.reserve(page->ItemList().size());
    for (const auto& item : page->ItemList()) ref.Layers.push_back({item->ID()});
  }
  // Asking a resource for its id may settle it from the bytes and re-key it
  // in resources_, so the walk goes over a copy.
  const std::vector<std::shared_ptr<varnelv3::Resource>> resources = [&] {
    std::vector<std::shared_ptr<varnelv3::Resource>> list;
    list.reserve(resources_.size());
    for (const auto& [id, resource] : resources_) list.push_back(resource);
    return list;
  }();
  for (const auto& resource : resources) {
    const std::string id = resource->ID();
    record.ResourceRefs[id] = ResourceRef{.ID = id, .Name = resource->Name(), .Type = resource->Type()};
  }
  for (const auto& [type, items] : shared_) {
    std::vector<ItemRef>& refs = record.SharedRefs[type];
    refs.reserve(items.size());
    for (const auto& item : items) refs.push_back({item->ID()});
  }
  for (const auto& [id, dependency] : dependencies_) record.Dependencies[dependency->ID()] = dependency->Stored();
  ASSIGN_OR_RETURN(std::string bytes, json::EncodeRecord(record));
  bytes_ = bytes;
  manifest_ = std::move(record);
  return bytes;
}

// ---- additions ----

void ManifestHolder::AddPage(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page) {
  std::shared_ptr<varnelv3::Page> p = PageFrom(file, page);
  index_.pages[p->ID()] = p;
  const bool copy = p.get() != page.get();
  for (const auto& given : page->Items()) {
    std::shared_ptr<varnelv3::PageItem> item = internal::ItemFrom<varnelv3::PageItem>(file, given);
    item->SetPage(p);
    item->Obj()->SetFile(file);
    index_.page_items[item->ID()] = item;
    if (copy) p->AppendItem(std::move(item));
  }
  p->Obj()->SetFile(file);
  // An absent cache is built from the whole list on next use.
  if (page_order_cache_) (*page_order_cache_)[p->ID()] = static_cast<int64_t>(pages_.size());
  pages_.push_back(std::move(p));
  bytes_.reset();
}

// ---- re-keying ----
//
// A holder of a document with a tree is read before anything can be re-keyed
// in it (the document reads it before handing it out or adding to it), so
// these do not read again.

void ManifestHolder::UpdatePage(const std::string& old_id, const std::shared_ptr<varnelv3::Page>& page) {
  bytes_.reset();
  page_order_cache_.reset();
  index_.pages.erase(old_id);
  index_.pages[page->ID()] = page;
}

void ManifestHolder::UpdatePageItem(const std::string& old_id, const std::shared_ptr<varnelv3::PageItem>& item) {
  bytes_.reset();
  if (std::shared_ptr<varnelv3::Page> page = item->OwnPage()) page->DropItemOrder();
  index_.page_items.erase(old_id);
  index_.page_items[item->ID()] = item;
}

void ManifestHolder::UpdateSharedItem(const std::string& old_type, const std::string& old_id,
                                      const std::shared_ptr<varnelv3::SharedItem>& item) {
  bytes_.reset();
  if (old_type.empty() || old_id.empty()) return;
  if (item->ID() != old_id) {
    if (auto collection = index_.shared.find(item->Type()); collection != index_.shared.end()) {
      collection->second.erase(old_id);
      collection->second[item->ID()] = item;
    }
  }
  MoveSharedType(old_type, old_id, item);
}

void ManifestHolder::UpdateResource(const std::string& old_id, const std::shared_ptr<varnelv3::Resource>& resource) {
  bytes_.reset();
  if (old_id.empty()) return;
  resources_.erase(old_id);
  resources_[resource->ID()] = resource;
}

void ManifestHolder::UpdateDependency(const std::string& old_id, const std::shared_ptr<DependencyHolder>& dependency) {
  bytes_.reset();
  if (old_id.empty()) return;
  dependencies_.erase(old_id);
  dependencies_[dependency->ID()] = dependency;
}

}  // namespace files::varnel::varnelv3

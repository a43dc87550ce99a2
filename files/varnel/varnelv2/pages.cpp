// Pages, libraries, page items and shared items (thin shells around their
// Object), and dependency records.
#include <cstring>
#include <iterator>
#include <utility>

#include "files/varnel/internal/packed_id.h"
#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/model.h"

namespace files::varnel::varnelv2 {

namespace json = base::json;

// ---- PageShell, Page, Library ----

PageShell& PageShell::SetItems(std::vector<std::shared_ptr<fileapi::PageItem>> items) {
  Settle();
  PageCore::SetItems(std::move(items));
  return *this;
}

PageShell& PageShell::AddItem(std::shared_ptr<fileapi::PageItem> item) {
  Settle();
  PageCore::AddItem(std::move(item));
  return *this;
}

std::vector<std::shared_ptr<fileapi::PageItem>> PageShell::Items() {
  Settle();
  return PageCore::Items();
}

int64_t PageShell::ItemOrder(fileapi::PageItem& item) {
  Settle();
  return PageCore::ItemOrder(item);
}

void PageShell::MakeWrittenItems() {
  if (written_.Size() == 0) return;
  const WrittenItems written = std::exchange(written_, WrittenItems());
  std::vector<std::shared_ptr<fileapi::PageItem>> items;
  items.reserve(written.Size() + items_.size());
  for (size_t i = 0; i < written.Size(); ++i) {
    std::shared_ptr<fileapi::PageItem> item = MakeWrittenOutPageItem(written.At(i));
    Bind(item);
    items.push_back(std::move(item));
  }
  items.insert(items.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_ = std::move(items);
  DropItemOrder();
}

void PageShell::Settle() {
  if (ManifestHolder* manifest = AttachedManifest()) manifest->IndexPages();
  MakeWrittenItems();
}

void Page::Rekey(ManifestHolder& manifest, const std::string& old_id) {
  manifest.UpdatePage(old_id, std::static_pointer_cast<Page>(shared_from_this()));
}

void Library::PutSharedData() {
  json::Map data;
  for (const auto& [kind, refs] : shared_) {
    json::List list;
    list.Reserve(refs.size());
    for (const ItemRef& ref : refs) list.Append(json::Map{{"id", ref.ID}});
    data.Set(kind, std::move(list));
  }
  o_->PutData(std::move(data));
}

base::Result<json::Value> Library::Data() {
  PutSharedData();
  return o_->Data();
}

base::Result<json::Map> Library::DataAsMap() {
  PutSharedData();
  return o_->DataAsMap();
}

base::Result<json::List> Library::DataAsSlice() {
  PutSharedData();
  return o_->DataAsSlice();
}

void Library::Rekey(ManifestHolder& manifest, const std::string& old_id) {
  manifest.UpdateLibrary(old_id, std::static_pointer_cast<Library>(shared_from_this()));
}

std::shared_ptr<Page> MakePage(std::string id) {
  return std::make_shared<Page>(std::make_shared<Object>(std::move(id), fileapi::kObjectTypePage, "page"));
}

std::shared_ptr<Library> MakeLibrary(std::string id) {
  return std::make_shared<Library>(std::make_shared<Object>(std::move(id), fileapi::kObjectTypePage, "library"));
}

std::shared_ptr<PageItem> MakePageItem(std::string id, std::string_view typ) {
  return std::make_shared<PageItem>(std::make_shared<Object>(std::move(id), fileapi::kObjectTypeLayer, typ));
}

std::shared_ptr<PageItem> MakeWrittenOutPageItem(WrittenItem item) {
  std::shared_ptr<PageItem> made = MakePageItem(std::move(item.id), item.type);
  made->Obj()->PutWrittenOut(item.sha, item.dirty);
  return made;
}

WrittenItems::WrittenItems(const std::vector<WrittenItem>& items) {
  if (items.empty()) return;
  size_t text_size = 0;
  for (const WrittenItem& item : items)
    text_size += internal::PackedIDSize(item.id, internal::FormOfID(item.id)) + item.type.size();
  // A page's ids and types are far below 4 GiB.
  const auto count = static_cast<uint32_t>(items.size());
  block_ = std::make_unique<std::byte[]>(sizeof(count) + items.size() * sizeof(Entry) + text_size);
  std::memcpy(block_.get(), &count, sizeof(count));
  char* text = reinterpret_cast<char*>(block_.get() + sizeof(count) + items.size() * sizeof(Entry));
  uint32_t end = 0;
  for (size_t i = 0; i < items.size(); ++i) {
    const WrittenItem& item = items[i];
    const IDForm form = internal::FormOfID(item.id);
    const size_t id_size = internal::PackedIDSize(item.id, form);
    internal::PackID(item.id, form, text + end);
    std::memcpy(text + end + id_size, item.type.data(), item.type.size());
    end += static_cast<uint32_t>(id_size + item.type.size());
    const Entry entry{.end = end,
                      .id_size = static_cast<uint32_t>(id_size),
                      .sha = item.sha,
                      .dirty = item.dirty,
                      .id_form = form};
    std::memcpy(block_.get() + sizeof(count) + i * sizeof(Entry), &entry, sizeof(Entry));
  }
}

size_t WrittenItems::Size() const {
  uint32_t count = 0;
  if (block_) std::memcpy(&count, block_.get(), sizeof(count));
  return count;
}

WrittenItems::Entry WrittenItems::EntryAt(size_t at) const {
  Entry entry;
  std::memcpy(&entry, block_.get() + sizeof(uint32_t) + at * sizeof(Entry), sizeof(Entry));
  return entry;
}

WrittenItem WrittenItems::At(size_t at) const {
  const Entry entry = EntryAt(at);
  const uint32_t start = at == 0 ? 0 : EntryAt(at - 1).end;
  const char* text_start = reinterpret_cast<const char*>(block_.get() + sizeof(uint32_t) + Size() * sizeof(Entry));
  const std::string_view text(text_start + start, entry.end - start);
  return WrittenItem{.id = internal::UnpackID(text.substr(0, entry.id_size), entry.id_form),
                     .type = std::string(text.substr(entry.id_size)),
                     .sha = entry.sha,
                     .dirty = entry.dirty};
}

void PutWrittenItems(fileapi::Page& page, WrittenItems written) {
  if (auto* own = dynamic_cast<PageShell*>(&page)) {
    own->PutWrittenItems(std::move(written));
    return;
  }
  for (size_t i = 0; i < written.Size(); ++i) page.AddItem(MakeWrittenOutPageItem(written.At(i)));
}

std::optional<WrittenItem> WrittenItemOf(fileapi::PageItem& item) {
  auto* own = dynamic_cast<PageItem*>(&item);
  return own != nullptr ? own->Obj()->Written() : std::nullopt;
}

std::shared_ptr<SharedItem> MakeSharedItem(std::string id, std::string_view typ) {
  return std::make_shared<SharedItem>(std::make_shared<Object>(std::move(id), fileapi::kObjectTypeSharedItem, typ));
}

// ---- Dependency ----

std::string Dependency::Path() {
  if (object_type_ == fileapi::kObjectTypeResource) return PathToResourceName(id_);
  if (object_type_ == fileapi::kObjectTypeSharedItem) return PathToSharedObjectID(typ_, id_);
  return PathToDataObjectID(id_);
}

}  // namespace files::varnel::varnelv2

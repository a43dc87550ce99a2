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
  // Records left in place would outlive the replacement and later be put ahead of the new list by
  // MakeWrittenItems, so they are turned into items first and replaced with the rest.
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
  // Makes repeated calls cheap: once the records have been turned into items, Settle passes
  // through here with nothing to do.
  if (written_.Size() == 0) return;
  // The member is emptied before the loop, so a call that comes back into this method while items
  // are being bound finds no records and cannot make them twice.
  const WrittenItems written = std::exchange(written_, WrittenItems());
  std::vector<std::shared_ptr<fileapi::PageItem>> items;
  items.reserve(written.Size() + items_.size());
  written.ForEach([&](WrittenItem record) {
    std::shared_ptr<fileapi::PageItem> item = MakeWrittenOutPageItem(std::move(record));
    Bind(item);
    items.push_back(std::move(item));
  });
  // Items added after the records go behind them, which keeps the page's order as if every item
  // had been made at once.
  items.insert(items.end(), std::make_move_iterator(items_.begin()), std::make_move_iterator(items_.end()));
  items_ = std::move(items);
  // Every item held before has moved back by the number of records: with three records, the former
  // index 0 is now 3, so positions worked out earlier no longer hold.
  DropItemOrder();
}

void PageShell::Settle() {
  // The index goes first because it takes pages in the order they were added. The second call
  // covers a page without an attached manifest and does nothing if indexing has already made this
  // page's items.
  if (ManifestHolder* manifest = AttachedManifest()) manifest->IndexPages();
  MakeWrittenItems();
}

void Page::Rekey(ManifestHolder& manifest, const std::string& old_id) {
  manifest.UpdatePage(old_id, std::static_pointer_cast<Page>(shared_from_this()));
}

// Turns each kind into a list of id maps, so "swatch" with references a and b becomes {"swatch":
// [{"id": a}, {"id": b}]}. Shared() hands out a mutable reference and callers' changes go
// unnoticed, hence the rebuild before each read. PutData leaves the dirty mark alone, so reading a
// library does not count as changing it.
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

// A library shares the page object type and differs from a page only in its type word and its
// shell class.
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

namespace {

using internal::IDForm;

// The type words that the readers give page items and pages, held as their
// code (its place here, from 1); code 0 holds any other word as its text.
constexpr std::string_view kTypeWords[] = {"layer", "artboard", "symbol", "page", "library"};

// The match is exact: "symbol" is third and gives 3, while a word outside the table gives 0 and is
// stored in full.
uint8_t TypeCode(std::string_view type) {
  for (size_t at = 0; at < std::size(kTypeWords); ++at) {
    if (kTypeWords[at] == type) return static_cast<uint8_t>(at + 1);
  }
  return 0;
}

// A record: a byte with the mark (bit 0) and the id's form (the bits
// above), the type's code, the SHA-1, the id's size when it is held as text,
// the id as held, then, for code 0, the type's size and its text. Sizes are
// 32 bits, copied in and out, as records stand unaligned.
constexpr size_t kFixedSize = 2 + gitengine::plumbing::Hash::kSize;

// Must agree byte for byte with what PutRecord writes, as the block is allocated to exactly the
// sum of these sizes. A type outside the table such as "group" adds 4 + 5 = 9 bytes; a word from
// the table adds none.
size_t RecordSize(const WrittenItem& item) {
  const IDForm form = internal::FormOfID(item.id);
  size_t size = kFixedSize + internal::PackedIDSize(item.id, form);
  if (form == IDForm::kText) size += sizeof(uint32_t);
  if (TypeCode(item.type) == 0) size += sizeof(uint32_t) + item.type.size();
  return size;
}

void PutSize(std::byte*& out, size_t size) {
  // A page's ids and types are far below 4 GiB.
  const auto held = static_cast<uint32_t>(size);
  std::memcpy(out, &held, sizeof(held));
  out += sizeof(held);
}

uint32_t TakeSize(const std::byte*& in) {
  uint32_t size = 0;
  std::memcpy(&size, in, sizeof(size));
  in += sizeof(size);
  return size;
}

void PutRecord(std::byte*& out, const WrittenItem& item) {
  const IDForm form = internal::FormOfID(item.id);
  const uint8_t code = TypeCode(item.type);
  // A dirty item whose form has the value 2 gives 2 << 1 | 1 = 5; TakeRecord gets the form back as
  // 5 >> 1 and the mark as 5 & 1.
  out[0] = static_cast<std::byte>((item.dirty ? 1 : 0) | static_cast<uint8_t>(form) << 1);
  out[1] = static_cast<std::byte>(code);
  std::memcpy(out + 2, item.sha.Bytes().data(), gitengine::plumbing::Hash::kSize);
  out += kFixedSize;
  const size_t id_size = internal::PackedIDSize(item.id, form);
  if (form == IDForm::kText) PutSize(out, id_size);
  internal::PackID(item.id, form, reinterpret_cast<char*>(out));
  out += id_size;
  if (code != 0) return;
  PutSize(out, item.type.size());
  std::memcpy(out, item.type.data(), item.type.size());
  out += item.type.size();
}

// The record at `in`, and `in` moved past it; `record` null only skips it.
void TakeRecord(const std::byte*& in, WrittenItem* record) {
  const auto flags = static_cast<uint8_t>(in[0]);
  const auto code = static_cast<uint8_t>(in[1]);
  const auto form = static_cast<IDForm>(flags >> 1);
  const std::byte* sha = in + 2;
  in += kFixedSize;
  // Only text ids carry their size. For the other forms the size must follow from the form alone,
  // which is why an empty id is enough to ask for it.
  const size_t id_size = form == IDForm::kText ? TakeSize(in) : internal::PackedIDSize({}, form);
  const std::string_view id(reinterpret_cast<const char*>(in), id_size);
  in += id_size;
  std::string_view type = code == 0 ? std::string_view() : kTypeWords[code - 1];
  if (code == 0) {
    const uint32_t type_size = TakeSize(in);
    type = std::string_view(reinterpret_cast<const char*>(in), type_size);
    in += type_size;
  }
  // Skipping may stop only here, after the type's text has been passed; it saves unpacking the id
  // and allocating strings.
  if (record == nullptr) return;
  record->id = internal::UnpackID(id, form);
  record->type = std::string(type);
  record->sha = gitengine::plumbing::Hash::FromBytes(
      std::span<const std::byte, gitengine::plumbing::Hash::kSize>(sha, gitengine::plumbing::Hash::kSize));
  record->dirty = (flags & 1) != 0;
}

}  // namespace

WrittenItems::WrittenItems(const std::vector<WrittenItem>& items) : WrittenItems(nullptr, items) {}

// A non-null `lead` is stored as the first record and counted with the others. Without any record
// no block is allocated, and Size takes the null block as 0.
WrittenItems::WrittenItems(const WrittenItem* lead, const std::vector<WrittenItem>& items) {
  const size_t count = items.size() + (lead != nullptr ? 1 : 0);
  if (count == 0) return;
  size_t size = sizeof(uint32_t) + (lead != nullptr ? RecordSize(*lead) : 0);
  for (const WrittenItem& item : items) size += RecordSize(item);
  // The bytes start uninitialized; the count and the records written below fill the whole block.
  block_ = std::make_unique_for_overwrite<std::byte[]>(size);
  std::byte* out = block_.get();
  PutSize(out, count);
  if (lead != nullptr) PutRecord(out, *lead);
  for (const WrittenItem& item : items) PutRecord(out, item);
}

WrittenItems::WrittenItems(const WrittenItems& other) {
  if (!other.block_) return;
  // The block does not store its own length, so it is found by walking the records.
  const size_t size = other.BlockSize();
  block_ = std::make_unique_for_overwrite<std::byte[]>(size);
  std::memcpy(block_.get(), other.block_.get(), size);
}

WrittenItems& WrittenItems::operator=(const WrittenItems& other) {
  // The copy is complete before this object changes, so a failed allocation leaves the old records
  // in place.
  if (this != &other) *this = WrittenItems(other);
  return *this;
}

size_t WrittenItems::Size() const {
  if (!block_) return 0;
  const std::byte* in = block_.get();
  return TakeSize(in);
}

// `at` is the byte offset of a record's start, not its index, and the result is the offset where
// the next record starts. Records vary in length, so offsets come only from walking on from the
// count.
size_t WrittenItems::EndOf(size_t at) const {
  const std::byte* in = block_.get() + at;
  TakeRecord(in, nullptr);
  return static_cast<size_t>(in - block_.get());
}

size_t WrittenItems::BlockSize() const {
  size_t end = sizeof(uint32_t);
  for (size_t i = 0; i < Size(); ++i) end = EndOf(end);
  return end;
}

WrittenItem WrittenItems::RecordAt(size_t at) const {
  const std::byte* in = block_.get() + at;
  WrittenItem record;
  TakeRecord(in, &record);
  return record;
}

// `from` is a number of records, not an offset: 1 passes over the first and hands on the rest.
// Skipped records are still walked to find where the next one starts.
void WrittenItems::ForEach(const std::function<void(WrittenItem)>& each, size_t from) const {
  size_t at = sizeof(uint32_t);
  for (size_t i = 0; i < Size(); ++i) {
    if (i >= from) each(RecordAt(at));
    at = EndOf(at);
  }
}

// Needs at least one record, as the block is read without a check.
WrittenItem WrittenItems::Front() const { return RecordAt(sizeof(uint32_t)); }

WrittenItems WrittenItems::AfterFront() const {
  WrittenItems rest;
  const size_t count = Size();
  if (count <= 1) return rest;
  const size_t start = EndOf(sizeof(uint32_t));
  const size_t tail = BlockSize() - start;
  rest.block_ = std::make_unique_for_overwrite<std::byte[]>(sizeof(uint32_t) + tail);
  std::byte* out = rest.block_.get();
  PutSize(out, count - 1);
  // Records hold no offsets, so the tail can be copied as it stands under a new count: three
  // records become a count of 2 and the bytes of the last two.
  std::memcpy(out, block_.get() + start, tail);
  return rest;
}

WrittenPage::WrittenPage(const WrittenItem& page, const std::vector<WrittenItem>& items) : records_(&page, items) {}

void PutWrittenItems(fileapi::Page& page, WrittenItems written) {
  if (auto* own = dynamic_cast<PageShell*>(&page)) {
    own->PutWrittenItems(std::move(written));
    return;
  }
  // Here the items are made at once and appended through the interface, whereas a page of this
  // model takes the records over in place of those it had.
  written.ForEach([&page](WrittenItem record) { page.AddItem(MakeWrittenOutPageItem(std::move(record))); });
}

std::optional<WrittenPage> WrittenPageOf(fileapi::Page& page, const std::vector<WrittenItem>& items) {
  auto* own = dynamic_cast<Page*>(&page);
  // A page that still holds items or records of its own is refused, since the result would carry
  // only `items` and lose them. The cast leaves libraries out.
  if (own == nullptr || own->WrittenRecords().Size() != 0 || !own->ItemList().empty()) return std::nullopt;
  std::optional<WrittenItem> record = own->Obj()->Written();
  if (!record) return std::nullopt;
  return WrittenPage(*record, items);
}

std::shared_ptr<Page> MakeWrittenOutPage(const WrittenPage& written) {
  WrittenItem record = written.Page();
  // Built without MakePage, which would fix the type word to "page"; the record's own word is
  // kept.
  auto page =
      std::make_shared<Page>(std::make_shared<Object>(std::move(record.id), fileapi::kObjectTypePage, record.type));
  page->Obj()->PutWrittenOut(record.sha, record.dirty);
  page->PutWrittenItems(written.Items());
  return page;
}

void AddWrittenPage(fileapi::File& file, WrittenPage page) {
  if (auto* own = dynamic_cast<File*>(&file)) {
    own->ManifestForAdd().AddWrittenPage(own->shared_from_this(), std::move(page));
    return;
  }
  // AddPage takes a page rather than a record, so the shell is made now, though its items stay
  // records within it.
  file.AddPage(MakeWrittenOutPage(page));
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
  // A resource is found by name and a shared item by type and id together; any other object type
  // is taken to lie under the data path.
  if (object_type_ == fileapi::kObjectTypeResource) return PathToResourceName(id_);
  if (object_type_ == fileapi::kObjectTypeSharedItem) return PathToSharedObjectID(typ_, id_);
  return PathToDataObjectID(id_);
}

}  // namespace files::varnel::varnelv2

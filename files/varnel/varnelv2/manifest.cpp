// The in-memory manifest: its reading from the stored record, its index and
// lookups, the model's additions and re-keying, and its encoding.
#include <algorithm>
#include <iterator>
#include <utility>

#include "base/json/record.h"
#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/model.h"
#include "files/varnel/varnelv2/stored_manifest.h"
#include "foundation/logger/logger.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;
namespace logger = foundation::logger;

// Moves `object` from `old_id` to its current id, leaving an entry of
// another object under `old_id` alone.
template <class Map, class T>
void MoveKey(Map& map, const std::string& old_id, const std::shared_ptr<T>& object) {
  // Two objects can trade ids only because the stored object is compared, not just the key. With
  // {a: A, b: B}, renaming A to b erases a and puts A under b. Renaming B to a then finds A under
  // b, leaves it there and stores B under a. An entry already under the new id is replaced.
  auto it = map.find(old_id);
  if (it != map.end() && it->second == object) map.erase(it);
  map[object->ID()] = object;
}

}  // namespace

// ---- reading ----

base::Error ManifestHolder::Read() {
  // Without a file or tree nothing is marked as read, so a later call tries again.
  if (was_read_) return read_err_;
  std::shared_ptr<File> file = file_.lock();
  if (!file || !file->Tree()) return {};
  // Set before the read, so a failing record is read and logged once; later calls return the kept
  // read_err_.
  was_read_ = true;
  auto contents = ReadStoredContents(*file->Tree(), file->ID(), file->Version());
  if (!contents) {
    logger::Default()->Error(
        base::Wrap(contents.error(), "encountered error reading manifest for file: " + file->ID()).Message());
    read_err_ = contents.error();
    return read_err_;
  }
  // Problems do not fail the read: they are logged and the usable contents still go in.
  for (const base::Error& problem : contents->Problems) logger::Default()->Error(problem.Message());
  Fill(file, *contents);
  return {};
}

// Drops the error because the lookups cannot return one; Read has already logged it, and the
// caller goes on with whatever the manifest holds.
void ManifestHolder::ReadForLookup() {
  if (!was_read_) (void)Read();
}

void ManifestHolder::Fill(const std::shared_ptr<File>& file, StoredContents& contents) {
  // The pages added before go into the index first, as they would have.
  IndexPages();
  index_.data_tree_entries = std::move(contents.DataEntries);

  // Each item is held twice as one object: in the index for lookup by id, and in shared_, which
  // keeps the stored order for encoding.
  for (const auto& [type, ids] : contents.Shared) {
    auto& collection = index_.shared[type];
    for (const std::string& id : ids) {
      std::shared_ptr<varnelv2::SharedItem> item = MakeSharedItem(id, type);
      item->Obj()->SetFile(file);
      collection[id] = item;
      shared_[type].push_back(std::move(item));
    }
  }
  for (StoredContents::Dependency& stored : contents.Dependencies) {
    // A dependency added before the read wins over the stored one with the same id.
    if (dependencies_.contains(stored.ID)) continue;
    auto dependency = std::make_shared<varnelv2::Dependency>();
    dependency->SetID(stored.ID).SetObjectType(stored.ObjectType).SetType(stored.Type);
    dependency->PutDependents(stored.Dependents);
    dependency->SetFile(file);
    dependencies_[stored.ID] = std::move(dependency);
  }
  // The document's colour space travels as the one item of "file-data".
  std::shared_ptr<varnelv2::SharedItem> file_data = MakeSharedItem("file-data", "file-data");
  file_data->SetID("file-data").SetType("file-data").SetName("File Data");
  file_data->Obj()->PutData(json::Map{{"colorSpace", contents.Record.ColorSpace}});
  index_.shared["file-data"]["file-data"] = file_data;
  // Assigned, not appended as for the other types, so this item is the front one that ColorSpace
  // reads.
  shared_["file-data"] = {file_data};

  std::vector<std::shared_ptr<Library>> libraries;
  libraries.reserve(contents.Libraries.size());
  for (StoredContents::Library& stored : contents.Libraries) {
    // A library already in the index under this id is reused, and the stored symbols and shared
    // ids are appended to it.
    std::shared_ptr<Library> library = FindIn(index_.libraries, stored.ID);
    if (!library) library = MakeLibrary(stored.ID);
    library->Obj()->SetFile(file);
    library->Reserve(stored.Symbols.size());
    for (const std::string& id : stored.Symbols) {
      std::shared_ptr<varnelv2::PageItem> item = MakePageItem(id, "symbol");
      library->AddItem(item);
      index_.page_items[id] = std::move(item);
    }
    for (auto& [kind, ids] : stored.Shared) {
      std::vector<ItemRef>& refs = library->Shared()[kind];
      for (std::string& id : ids) refs.push_back({std::move(id)});
    }
    index_.libraries[stored.ID] = library;
    libraries.push_back(std::move(library));
  }
  // LibraryOrder holds positions in contents.Libraries, so the vector above needs exactly one
  // entry per stored record, in the same order. An order of {1, 0} lists the second library first.
  for (size_t at : contents.LibraryOrder) libraries_.push_back(libraries[at]);

  // Starts from an empty cache that takes each page's stored Position, not its turn in this loop.
  page_order_cache_.emplace();
  pages_.reserve(contents.Pages.size());
  for (StoredContents::Page& stored : contents.Pages) {
    std::shared_ptr<varnelv2::Page> page = MakePage(stored.ID);
    page->Obj()->SetFile(file);
    page->Reserve(stored.Items.size());
    for (const std::string& id : stored.Items) {
      std::shared_ptr<varnelv2::PageItem> item = MakePageItem(id, "layer");
      page->AddItem(item);
      index_.page_items[id] = std::move(item);
    }
    index_.pages[stored.ID] = page;
    (*page_order_cache_)[stored.ID] = static_cast<int64_t>(stored.Position);
    pages_.push_back(std::move(page));
  }

  for (std::string& name : contents.ResourceNames) {
    auto resource = std::make_shared<varnelv2::Resource>();
    // The key must be a string of its own, made before the name is moved from on the next line.
    std::string key(ResourceKeyFromName(name));
    resource->SetStored(std::move(name), std::move(key));
    resource->SetFile(file);
    resources_[resource->ID()] = std::move(resource);
  }
  BuildDependencyIndex();
}

// ---- lookups ----

std::shared_ptr<fileapi::PageItem> ManifestHolder::PageItem(std::string_view id) {
  // Items of pages still waiting in written_pages_ or unindexed_ are not in the index yet; without
  // this step the lookup would miss them.
  IndexPages();
  return ManifestCore::PageItem(id);
}

std::shared_ptr<fileapi::Object> ManifestHolder::Object(std::string_view id) {
  IndexPages();
  return ManifestCore::Object(id);
}

std::shared_ptr<fileapi::Page> ManifestHolder::Page(std::string_view id) {
  // A page lookup needs the written pages made, but not their items indexed, so that cost is put
  // off until an item is asked for.
  MakeWrittenPages();
  return ManifestCore::Page(id);
}

int64_t ManifestHolder::PageOrder(fileapi::Page& page) {
  MakeWrittenPages();
  return ManifestCore::PageOrder(page);
}

std::vector<std::shared_ptr<fileapi::Page>> ManifestHolder::Pages() {
  // Reading comes first: Fill turns waiting written pages into real ones before it appends the
  // stored pages, so the added ones stay in front.
  ReadForLookup();
  MakeWrittenPages();
  std::vector<std::shared_ptr<fileapi::Page>> pages;
  pages.reserve(pages_.size() + libraries_.size());
  pages.insert(pages.end(), pages_.begin(), pages_.end());
  pages.insert(pages.end(), libraries_.begin(), libraries_.end());
  return pages;
}

// Unlike Pages, leaves written pages in their record form. EncodeTo depends on this: it writes
// them straight from written_pages_, ahead of this list.
std::vector<std::shared_ptr<PageShell>> ManifestHolder::PageList() {
  ReadForLookup();
  std::vector<std::shared_ptr<PageShell>> pages;
  pages.reserve(pages_.size() + libraries_.size());
  pages.insert(pages.end(), pages_.begin(), pages_.end());
  pages.insert(pages.end(), libraries_.begin(), libraries_.end());
  return pages;
}

// ---- encoding ----

int64_t ManifestHolder::ColorSpace() {
  // The front "file-data" item decides, and its value is remembered in color_space_. With no item,
  // no map or no numeric "colorSpace", the last known value is returned. A double loses its
  // fraction, so 1.9 gives 1.
  auto collection = shared_.find("file-data");
  if (collection == shared_.end() || collection->second.empty()) return color_space_;
  auto data = collection->second.front()->DataAsMap();
  if (!data) return color_space_;
  if (const json::Value* space = data->Find("colorSpace")) {
    if (const double* d = space->IfDouble()) color_space_ = static_cast<int64_t>(*d);
    if (const int64_t* i = space->IfInt()) color_space_ = *i;
  }
  return color_space_;
}

// Collects the pieces of EncodeTo in one string; if encoding fails, the partial text is dropped
// and only the error is returned.
base::Result<std::string> ManifestHolder::Bytes() {
  std::string bytes;
  RETURN_IF_ERROR(EncodeTo([&bytes](std::string_view piece) {
    bytes += piece;
    return base::Error();
  }));
  return bytes;
}

base::Error ManifestHolder::EncodeTo(const std::function<base::Error(std::string_view)>& out) {
  ReadForLookup();
  ManifestSource source;
  source.ColorSpace = ColorSpace();
  const std::vector<std::shared_ptr<PageShell>> pages = PageList();
  source.EachPage = [this, &pages](const std::function<void(const ManifestSource::Page&)>& each) {
    // One record is reused for all pages to save allocations, so the callback has to finish with
    // it before returning, and every field must be set or cleared each time round.
    ManifestSource::Page out;
    const auto put_record = [&out](WrittenItem record) {
      out.Items.push_back({std::move(record.id), std::move(record.type)});
    };
    for (const WrittenPage& written : written_pages_) {
      WrittenItem record = written.Page();
      // As a page of that type that is not a library.
      if (record.type == "library") continue;
      out.ID = std::move(record.id);
      out.Library = false;
      out.Items.clear();
      written.ForEachItem(put_record);
      out.Shared.clear();
      each(out);
    }
    for (const std::shared_ptr<PageShell>& page : pages) {
      const bool library_type = page->Type() == "library";
      auto library = std::dynamic_pointer_cast<Library>(page);
      // A page that calls itself a library but is not a Library object has no Shared to write and
      // is skipped. The reverse case, a Library with another type, is written as a plain page.
      if (library_type && !library) continue;
      out.ID = page->ID();
      out.Library = library_type;
      out.Items.clear();
      const WrittenItems& written = page->WrittenRecords();
      out.Items.reserve(written.Size() + page->ItemList().size());
      // Records not yet made into items go first, followed by the page's real items.
      written.ForEach(put_record);
      for (const auto& item : page->ItemList()) out.Items.push_back({item->ID(), item->Type()});
      // Without this, a plain page after a library would carry that library's shared ids.
      out.Shared.clear();
      if (library_type) out.Shared = library->Shared();
      each(out);
    }
  };
  for (const auto& [type, items] : shared_) {
    std::vector<std::string>& ids = source.Shared[type];
    ids.reserve(items.size());
    for (const auto& item : items) ids.push_back(item->ID());
  }
  // The records keep their dependents sorted as they are stored; the
  // builder sorts its copy, already in order.
  std::optional<std::vector<std::string>> instances;
  // The returned pointer refers to `instances`, declared outside the lambda so that it outlives
  // the call; the next call overwrites it. Null stands for an unknown id as well as for a
  // dependency that lists no dependents.
  source.Instances = [this, &instances](const std::string& id) -> std::vector<std::string>* {
    auto it = dependencies_.find(id);
    if (it == dependencies_.end()) return nullptr;
    it->second->SortDependents();
    instances = it->second->ListedDependents();
    return instances ? &*instances : nullptr;
  };
  ASSIGN_OR_RETURN(std::vector<std::string> unknown, EncodeManifest(source, out));
  // An unknown collection type is only logged; the encoding still succeeds.
  for (const std::string& name : unknown) logger::Default()->Errorf("unknown shared collection type '{}'", name);
  return {};
}

// ---- additions ----

void ManifestHolder::AddPage(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page) {
  std::shared_ptr<PageShell> p = PageFrom(file, page);
  // The items are indexed at once only if no earlier page is waiting, since a later entry replaces
  // an earlier one with the same id. If page 1 waits with item x and page 2 put its own x in now,
  // indexing page 1 later would wrongly bring back the older x.
  if (unindexed_.empty() && written_pages_.empty() && p->WrittenRecords().Size() == 0) {
    IndexItems(file, p);
  } else {
    unindexed_.push_back(p);
  }
  if (auto library = std::dynamic_pointer_cast<Library>(p)) {
    library->Obj()->SetFile(file);
    index_.libraries[library->ID()] = library;
    libraries_.push_back(std::move(library));
  } else {
    auto plain = std::static_pointer_cast<varnelv2::Page>(p);
    index_.pages[plain->ID()] = plain;
    // An absent cache is built from the whole list on next use.
    if (page_order_cache_) (*page_order_cache_)[plain->ID()] = static_cast<int64_t>(pages_.size());
    // Pushed after the cache entry is made, so the size used there is this page's own position:
    // with two pages present, the third gets 2.
    pages_.push_back(std::move(plain));
  }
  bytes_.reset();
}

void ManifestHolder::AddWrittenPage(const std::shared_ptr<File>& file, WrittenPage page) {
  // Only ahead of every page that is not one, and of every page whose items
  // wait for the index, so that both keep the order the pages were added in.
  if (!pages_.empty() || !unindexed_.empty()) {
    // Too late to stay a record, so the page is built now and takes the usual path.
    AddPage(file, MakeWrittenOutPage(page));
    return;
  }
  written_pages_.push_back(std::move(page));
  page_order_cache_.reset();
  bytes_.reset();
}

// Turns the waiting records into pages placed ahead of pages_. The list is emptied by the exchange
// before the loop starts, so a second call finds nothing to do.
void ManifestHolder::MakeWrittenPages() {
  if (written_pages_.empty()) return;
  const std::shared_ptr<File> file = file_.lock();
  std::vector<std::shared_ptr<varnelv2::Page>> made;
  made.reserve(written_pages_.size() + pages_.size());
  for (const WrittenPage& written : std::exchange(written_pages_, {})) {
    std::shared_ptr<varnelv2::Page> page = MakeWrittenOutPage(written);
    page->SetFile(file);
    made.push_back(std::move(page));
  }
  // Added before the pages that follow them, which keep an id they share;
  // of two records with one id, the later.
  for (auto it = made.rbegin(); it != made.rend(); ++it) index_.pages.try_emplace((*it)->ID(), *it);
  // These pages were added before any that already wait, so they go to the front; IndexPages then
  // meets them in the order of adding.
  unindexed_.insert(unindexed_.begin(), made.begin(), made.end());
  made.insert(made.end(), std::make_move_iterator(pages_.begin()), std::make_move_iterator(pages_.end()));
  pages_ = std::move(made);
  // Positions have shifted: with two pages made, the page that was at 0 is now at 2.
  page_order_cache_.reset();
}

void ManifestHolder::IndexItems(const std::shared_ptr<File>& file, const std::shared_ptr<PageShell>& page) {
  for (const auto& item : page->ItemList()) {
    std::shared_ptr<varnelv2::PageItem> own = internal::ItemFrom<varnelv2::PageItem>(file, item);
    // UpdatePageItem later finds the page through this link.
    own->SetPage(page);
    // The move happens inside the assignment, after own->ID() has supplied the key.
    index_.page_items[own->ID()] = std::move(own);
  }
}

void ManifestHolder::IndexPages() {
  // Has to come before the empty check, because it adds the made pages to unindexed_.
  MakeWrittenPages();
  if (unindexed_.empty()) return;
  const std::shared_ptr<File> file = file_.lock();
  for (const std::shared_ptr<PageShell>& page : std::exchange(unindexed_, {})) {
    // IndexItems sees only ItemList, so records still in written form must become items first.
    page->MakeWrittenItems();
    IndexItems(file, page);
  }
}

// ---- re-keying ----

void ManifestHolder::UpdatePage(const std::string& old_id, const std::shared_ptr<varnelv2::Page>& page) {
  if (old_id.empty()) return;
  // Reset before the read, since a first read fills the cache with stored positions that a later
  // reset would throw away.
  page_order_cache_.reset();
  // Read before moving the key: if Fill ran afterwards, a stored page with the same id would
  // replace the entry moved here.
  ReadForLookup();
  bytes_.reset();
  MoveKey(index_.pages, old_id, page);
}

void ManifestHolder::UpdateLibrary(const std::string& old_id, const std::shared_ptr<Library>& library) {
  if (old_id.empty()) return;
  ReadForLookup();
  bytes_.reset();
  MoveKey(index_.libraries, old_id, library);
}

void ManifestHolder::UpdatePageItem(const std::string& old_id, const std::shared_ptr<varnelv2::PageItem>& item) {
  if (old_id.empty()) return;
  ReadForLookup();
  // The item may belong to a page that still waits; indexing that page after the move could put
  // another item over the new entry.
  IndexPages();
  bytes_.reset();
  if (auto page = std::dynamic_pointer_cast<varnelv2::Page>(item->Page())) page->DropItemOrder();
  MoveKey(index_.page_items, old_id, item);
}

void ManifestHolder::UpdateSharedItem(const std::string& old_type, const std::string& old_id,
                                      const std::shared_ptr<varnelv2::SharedItem>& item) {
  if (old_id.empty()) return;
  ReadForLookup();
  bytes_.reset();
  // A change of id is handled within the collection of the item's current type, looked up with
  // find so that no empty collection is created. MoveSharedType then deals with the type, also
  // when the id stayed the same.
  if (item->ID() != old_id) {
    if (auto collection = index_.shared.find(item->Type()); collection != index_.shared.end()) {
      MoveKey(collection->second, old_id, item);
    }
  }
  MoveSharedType(old_type, old_id, item);
}

void ManifestHolder::UpdateResource(const std::string& old_key, const std::shared_ptr<varnelv2::Resource>& resource) {
  if (old_key.empty()) return;
  ReadForLookup();
  bytes_.reset();
  // Erasing comes first so that a resource whose key did not change is still in the map
  // afterwards; the other way round it would be lost.
  resources_.erase(old_key);
  resources_[resource->ID()] = resource;
}

void ManifestHolder::UpdateDependency(const std::string& old_id,
                                      const std::shared_ptr<varnelv2::Dependency>& dependency) {
  if (old_id.empty()) return;
  ReadForLookup();
  bytes_.reset();
  // Same order as for resources, for the same reason.
  dependencies_.erase(old_id);
  dependencies_[dependency->ID()] = dependency;
}

}  // namespace files::varnel::varnelv2

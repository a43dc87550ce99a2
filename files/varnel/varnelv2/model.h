// The in-memory document of versions 1 and 2 and everything it holds: the
// info and meta holders, the lazy objects behind pages, libraries, page items
// and shared items, resources, dependency records and the manifest with its
// index. Callers outside the package use the fileapi interfaces (file.h);
// these types are the package's own, shared by the model, its manifest
// reading and the writer.
//
// Ownership: the caller owns the File; the File owns its info, metadata and
// manifest; the manifest owns what it lists. Objects, resources, dependency
// records and the manifest link back to their File without owning it (a weak
// link, so a handle kept after the document is gone finds no document). Each
// object shell (page, library, item) owns its Object, which owns its meta
// holder; the meta holder links back to the Object.
//
// Nothing here takes a lock: one task at a time, except that different
// objects may be read by different tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "files/varnel/internal/dependents.h"
#include "files/varnel/internal/document.h"
#include "files/varnel/internal/info_core.h"
#include "files/varnel/internal/manifest_core.h"
#include "files/varnel/internal/object_core.h"
#include "files/varnel/internal/object_meta_core.h"
#include "files/varnel/internal/object_shell.h"
#include "files/varnel/internal/page_core.h"
#include "files/varnel/internal/resource_core.h"
#include "files/varnel/varnelv2/file.h"
#include "files/varnel/varnelv2/metadata.h"
#include "files/varnel/varnelv2/records.h"
#include "files/varnel/varnelv2/written_items.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::varnelv2 {

class File;
class Object;
class ManifestHolder;

// The meta record of an object, made on first need with the defaults (the
// owner's id, "Untitled", version 2, the owner's initial type).
class ObjectMetaHolder final : public internal::ObjectMetaCore<ObjectMetaHolder, varnelv2::ObjectMeta, Object> {
 public:
  using ObjectMetaCore::ObjectMetaCore;

  // The document's "applicationDocumentVersion" in decimal; empty without an
  // owner or document. The record keeps none of its own.
  std::string AppFileVersion() override;
  base::json::Map Map() override;
  // Encoded once and again after every change.
  base::Result<std::string> Bytes() override;
  ObjectMetaHolder& SetAppFileVersion(std::string_view) override { return *this; }

  varnelv2::ObjectMeta& Record();
};

// The document's info record with its cached encoding.
class InfoHolder final : public internal::InfoCore<varnelv2::Info> {
 public:
  using InfoCore::InfoCore;

  std::string AppFileVersion() override { return std::to_string(info_.AppFileVersion); }
  std::string AppCompatFileVersion() override { return std::to_string(info_.AppCompatFileVersion); }
  base::json::Map Map() override;

  // The two application versions parse decimal text with an optional sign;
  // text that does not parse sets 0, numbers beyond int64 the nearest limit.
  InfoHolder& SetAppCompatFileVersion(std::string_view version) override;
  InfoHolder& SetAppFileVersion(std::string_view version) override;

  // The package's members that the model does not take apart (see Info).
  const base::json::Map& AppPackage() const { return info_.AppPackage; }
  InfoHolder& SetAppPackage(base::json::Map package);
};

// What the object core takes from this version: a setter on an object
// without a stored meta entry fails.
using ObjectVersion = internal::ObjectVersion<File, ObjectMetaHolder, DecodeObjectMeta, ErrNoSerializer, ErrDataNotMap,
                                              ErrDataNotSlice, false>;

// The shared state and lazy reading of a page, library, page item or shared
// item. A stored object starts with its id, object type, initial type and
// document only; bytes and meta are read from the tree on first use, data is
// decoded only when asked for. A read failure sticks to the object.
class Object : public internal::ObjectCore<Object, ObjectVersion> {
 public:
  Object(std::string id, std::string_view object_type, std::string_view typ)
      : ObjectCore(std::move(id), object_type, typ) {}
  // The object of one of this model's shells, bound to `file`; for another
  // implementation's a detached copy of its meta and bytes, bound.
  static std::shared_ptr<Object> From(const std::shared_ptr<File>& file, fileapi::Object& object);

  const std::string& InitialType() const { return typ_; }
  std::string Path();
  // Path() joined with `leaf`, refused unless the id (and a shared item's
  // folder) is one safe path segment, so that no id reaches another entry.
  [[nodiscard]] base::Result<std::string> EntryPath(std::string_view leaf);

  // The meta holder, read from the tree when there is none yet; fails with
  // ErrContentWrittenOut once WriteOutData wrote the record out.
  [[nodiscard]] base::Result<std::shared_ptr<ObjectMetaHolder>> Meta();
  bool HasMeta() const { return held_ && held_->meta; }

  // Serializes held data into the bytes and drops it (fileapi::Object's
  // ReleaseData).
  void ReleaseData(fileapi::Serializer& serializer);
  // Drops what was read from the tree (fileapi::Object's ForgetReadData).
  void ForgetReadData();
  // Hands the meta record and the content to `sink` under the meta and
  // data entries and drops both, keeping the id, the type word and the
  // SHA-1; held data is encoded by `serializer` into the sink
  // (fileapi::Object's WriteOutData).
  [[nodiscard]] base::Result<std::string> WriteOutData(const fileapi::Object::EntrySink& sink,
                                                       fileapi::Serializer& serializer);
  // What stays of it once written out, when nothing changed it since.
  std::optional<WrittenItem> Written() const;
  // As WriteOutData leaves an object: content and record gone, the SHA-1
  // kept.
  void PutWrittenOut(const gitengine::plumbing::Hash& sha, bool dirty);
  // Sets decoded data without marking the object dirty (library data, items
  // made by the model).
  void PutData(base::json::Value data) {
    Hold().data = std::move(data);
    from_tree_ = false;
  }

 private:
  friend ObjectCore;
  // The core's hooks.
  void ReadFromTree() {
    own_coding_ = false;
    from_tree_ = true;
  }
  // Without the object the serializer decodes the bytes as they are.
  fileapi::Object* DecodeShell() const { return own_coding_ ? nullptr : shell_; }
  void Decoded() { own_coding_ = false; }
  void ContentSet() {
    own_coding_ = false;
    from_tree_ = false;
  }

  // The held bytes were serialized from this model's data by ReleaseData: decoded
  // as they are, never tidied.
  bool own_coding_ = false;
  // The content (the bytes, or the data decoded from them) is the stored tree's:
  // it was read from there and not set since.
  bool from_tree_ = false;
};

// The shell of pages, libraries, page items and shared items over their
// Object; `Iface` is the fileapi interface.
template <class Iface>
using ObjectShell = internal::ObjectShell<Iface, varnelv2::Object, ManifestHolder>;

using PageItem = internal::VersionPageItem<ObjectShell, fileapi::Page, ManifestHolder>;
using SharedItem = internal::VersionSharedItem<ObjectShell, ManifestHolder>;

// A page or a library: an object with an ordered list of page items.
class PageShell : public internal::PageCore<ObjectShell<fileapi::Page>, varnelv2::PageItem, PageShell, File> {
 public:
  using PageCore::PageCore;

  // Each first makes the items that records stand for (Settle).
  PageShell& SetItems(std::vector<std::shared_ptr<fileapi::PageItem>> items) override;
  PageShell& AddItem(std::shared_ptr<fileapi::PageItem> item) override;
  std::vector<std::shared_ptr<fileapi::PageItem>> Items() override;
  int64_t ItemOrder(fileapi::PageItem& item) override;

  // Gives the page its first items as the records of items written out as
  // they were read, which take a fraction of an item's room: a large
  // document saved into the working tree keeps them so through its write,
  // its manifest and writer working from the records, and the items are
  // made, as they were left (MakeWrittenOutPageItem), only when something
  // asks for them. Before the page is added to its document.
  void PutWrittenItems(WrittenItems written) { written_ = std::move(written); }
  // The records that stand for the first items; the items in ItemList()
  // follow them.
  const WrittenItems& WrittenRecords() const { return written_; }
  // Makes the items of the records, ahead of the others, and drops the
  // records.
  void MakeWrittenItems();

 private:
  // Before the items are read or changed: the items of the records are
  // made, and so are those of the pages that the document's manifest has not
  // indexed yet (ManifestHolder::IndexPages), so that what this page's items
  // are asked for finds them there.
  void Settle();

  WrittenItems written_;
};

class Page final : public PageShell {
 public:
  using PageShell::PageShell;

 private:
  void Rekey(ManifestHolder& manifest, const std::string& old_id) override;
};

// A library whose objects the document uses: its items are the symbols
// taken from it; it holds references to the library's text styles, layer
// styles and swatches. It is not stored as an object, only its items are.
class Library final : public PageShell {
 public:
  using SharedRefs = std::map<std::string, std::vector<ItemRef>, std::less<>>;
  using PageShell::PageShell;

  int64_t Order() override { return 999999; }
  // Rebuilt from the references on every call.
  base::Result<base::json::Value> Data() override;
  base::Result<base::json::Map> DataAsMap() override;
  base::Result<base::json::List> DataAsSlice() override;

  // "text-style", "layer-style" and "swatch" to their references.
  SharedRefs& Shared() { return shared_; }

 private:
  void PutSharedData();
  void Rekey(ManifestHolder& manifest, const std::string& old_id) override;
  SharedRefs shared_;
};

// A binary resource, keyed in the manifest by its SHA-1 (or, without one, its
// name); read lazily from resources/{name}.
class Resource final : public internal::ResourceCore<Resource, File> {
 public:
  // This model's resource itself (bound to `file`), else a copy of the
  // other's name, type and bytes.
  static std::shared_ptr<Resource> From(const std::shared_ptr<File>& file,
                                        const std::shared_ptr<fileapi::Resource>& resource);

  std::string ID() override { return sha_.empty() ? name_ : sha_; }
  std::string Path() override;
  base::Result<std::string> BytesSHA() override;

  // As fileapi::Object's WriteOutData: the bytes go to `sink` under Path()
  // and are dropped, the SHA-1 stays, and Bytes fails with
  // ErrContentWrittenOut until the bytes are set again. A name that is not
  // one safe path segment is refused.
  [[nodiscard]] base::Result<std::string> WriteOutData(const fileapi::Object::EntrySink& sink);

  // Re-keys the resource in the manifest from the key it had before.
  Resource& SetBytes(std::string bytes) override;
  Resource& SetName(std::string_view name) override;
  Resource& SetType(std::string_view type) override;

  // A resource listed from a tree: its key is taken from its name.
  void SetStored(std::string name, std::string key) {
    name_ = std::move(name);
    sha_ = std::move(key);
  }
  void SetCopied(std::optional<std::string> bytes, base::Error err) {
    bytes_ = std::move(bytes);
    err_ = std::move(err);
  }

 private:
  friend ResourceCore;
  void LoadBytes();
  void SetBytesSHA(const std::string& old_key);
};

// Which objects of the document use a given object.
class Dependency final : public internal::DependencyCore<Dependency, File> {
 public:
  // This model's record itself (bound to `file`), else a copy.
  static std::shared_ptr<Dependency> From(const std::shared_ptr<File>& file,
                                          const std::shared_ptr<fileapi::Dependency>& dependency);

  // Only a new id re-files an attached record.
  static constexpr bool kRefileOnChange = false;

  fileapi::ObjectType ObjectType() override { return object_type_; }
  std::string Path() override;
};

// The lookups by id over what the manifest lists, libraries among them.
struct ManifestIndex : internal::ManifestIndex<Page, PageItem, SharedItem> {
  std::unordered_map<std::string, std::shared_ptr<Library>> libraries;
  std::unordered_set<std::string> data_tree_entries;  // names directly under "data"
};

using ManifestTypes = internal::ManifestTypes<File, Page, SharedItem, Resource, Dependency, ManifestIndex>;

// The in-memory manifest: read from the stored record and the folder
// listings on first use (for a document with a tree), kept current by the
// model's additions and re-keying, and encoded into the stored record.
class ManifestHolder : public internal::ManifestCore<ManifestHolder, ManifestTypes> {
 public:
  explicit ManifestHolder(std::weak_ptr<File> file) : ManifestCore(std::move(file)) {}

  // The pages, then the libraries; the pages that records stand for are
  // made first (MakeWrittenPages), as are they by the lookups below.
  std::vector<std::shared_ptr<fileapi::Page>> Pages() override;
  std::shared_ptr<fileapi::Page> Page(std::string_view id) override;
  int64_t PageOrder(fileapi::Page& page) override;
  // Encoded on every call: the document's writer asks once.
  base::Result<std::string> Bytes() override;
  // Bytes handed to `out` a piece at a time as they are encoded
  // (EncodeManifest); the first failure of `out` ends it.
  [[nodiscard]] base::Error EncodeTo(const std::function<base::Error(std::string_view)>& out);

  // The page item index's lookups, after IndexPages.
  std::shared_ptr<fileapi::PageItem> PageItem(std::string_view id) override;
  std::shared_ptr<fileapi::Object> Object(std::string_view id) override;
  // Adds the items of the pages not indexed yet to the index, in the order
  // the pages were added, first making the pages and items that records
  // stand for (MakeWrittenPages, PageShell::MakeWrittenItems); nothing when
  // every page is indexed.
  void IndexPages();

  // Reads the stored record and listings once; fails when the record cannot
  // be had and the document's version does not allow that (stored_manifest.h),
  // and gives that failure again on every later call.
  [[nodiscard]] base::Error Read();

  // The model's additions (none reads the stored record); a library goes
  // after the libraries, any other page after the pages.
  void AddPage(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page);
  // Adds the page that `page` stands for after the pages, held as the
  // record until something asks for pages: the encoding and the writer
  // work from the record. A page added after others that are not records
  // is made at once.
  void AddWrittenPage(const std::shared_ptr<File>& file, WrittenPage page);

  // Re-keying after an id, type or key changed; each does nothing when the
  // former key is empty.
  void UpdatePage(const std::string& old_id, const std::shared_ptr<varnelv2::Page>& page);
  void UpdateLibrary(const std::string& old_id, const std::shared_ptr<Library>& library);
  void UpdatePageItem(const std::string& old_id, const std::shared_ptr<varnelv2::PageItem>& item);
  void UpdateSharedItem(const std::string& old_type, const std::string& old_id,
                        const std::shared_ptr<varnelv2::SharedItem>& item);
  void UpdateResource(const std::string& old_key, const std::shared_ptr<varnelv2::Resource>& resource);
  void UpdateDependency(const std::string& old_id, const std::shared_ptr<varnelv2::Dependency>& dependency);

  // For the writer: pages in order, then libraries in order, less the
  // pages that records stand for (WrittenPages), which come before them.
  std::vector<std::shared_ptr<PageShell>> PageList();
  const std::vector<WrittenPage>& WrittenPages() const { return written_pages_; }
  const std::map<std::string, std::vector<std::shared_ptr<varnelv2::SharedItem>>, std::less<>>& SharedMap() {
    return shared_;
  }
  const std::map<std::string, std::shared_ptr<varnelv2::Resource>, std::less<>>& ResourceMap() { return resources_; }

 private:
  friend ManifestCore;
  // Reads the stored record unless that was tried.
  void ReadForLookup();
  void Fill(const std::shared_ptr<File>& file, struct StoredContents& contents);
  // Adds the page's items to the index (the later of two with one id wins).
  void IndexItems(const std::shared_ptr<File>& file, const std::shared_ptr<PageShell>& page);
  int64_t ColorSpace();
  // Makes the pages that records stand for, ahead of the others, bound to
  // the document, and drops the records; their items stay records until
  // asked for.
  void MakeWrittenPages();

  // The pages added whose items are not in the index: from the first added
  // with records standing for items (PageShell::PutWrittenItems), every page
  // added, in order, so that the index takes them as it would have at once.
  // Nothing the save of a document asks for needs the index.
  std::vector<std::shared_ptr<PageShell>> unindexed_;
  // The records that stand for the first pages (AddWrittenPage); pages_
  // follows them. Neither they nor their items are in the index.
  std::vector<WrittenPage> written_pages_;

  int64_t color_space_ = 0;
  std::vector<std::shared_ptr<Library>> libraries_;
  base::Error read_err_;
};

// One design document; what the documents of every version share is
// internal::Document's.
class File final
    : public internal::Document<File, InfoHolder, ManifestHolder, Resource, Dependency, files::varnelv2::MetadataOps> {
 public:
  using Document::Document;

  std::shared_ptr<fileapi::Page> NewPage() override;
  std::shared_ptr<fileapi::PageItem> NewPageItem() override;
  std::shared_ptr<fileapi::SharedItem> NewSharedItem() override;

  std::string PathToDataObjectID(std::string_view id) override;
  std::string PathToSharedObjectID(std::string_view type, std::string_view id) override;
  std::string PathToResourceID(std::string_view id) override;

  // The manifest, read when needed, as this model's holder.
  [[nodiscard]] base::Result<std::shared_ptr<ManifestHolder>> OwnManifest();
  // The manifest in memory that the Add operations fill, made empty when
  // there is none (never reads).
  ManifestHolder& ManifestForAdd();
};

// A page of any implementation in this model: a page or library of this
// model is taken over itself (and attached to `file`); one of another
// implementation is copied, a "library" into a Library, its items with it.
// Items and shared items convert through internal::ItemFrom, resources and
// dependency records through their From.
std::shared_ptr<PageShell> PageFrom(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page);

// The object shells made by the model and the manifest reader, detached,
// their ids given (NewID() for the document's New operations).
std::shared_ptr<Page> MakePage(std::string id);
std::shared_ptr<Library> MakeLibrary(std::string id);
std::shared_ptr<PageItem> MakePageItem(std::string id, std::string_view typ);
// The page item that `item` stands for, as it was left written out.
std::shared_ptr<PageItem> MakeWrittenOutPageItem(WrittenItem item);
// The page that `written` stands for, as it was left written out, detached,
// its items the records of `written`'s.
std::shared_ptr<Page> MakeWrittenOutPage(const WrittenPage& written);
// The record of a page of this model written out and not changed since,
// with `items` (the records of its items, which it holds no other way);
// none for any other page.
std::optional<WrittenPage> WrittenPageOf(fileapi::Page& page, const std::vector<WrittenItem>& items);
// Adds the page that `page` stands for to `file` (ManifestHolder's
// AddWrittenPage); a document of another model gets the page made of it.
void AddWrittenPage(fileapi::File& file, WrittenPage page);
// Gives `page` its first items as `written` (PageShell::PutWrittenItems); a
// page of another model gets the items made of them.
void PutWrittenItems(fileapi::Page& page, WrittenItems written);
// The record of a page item of this model written out and not changed
// since; none for any other.
std::optional<WrittenItem> WrittenItemOf(fileapi::PageItem& item);
std::shared_ptr<SharedItem> MakeSharedItem(std::string id, std::string_view typ);

}  // namespace files::varnel::varnelv2

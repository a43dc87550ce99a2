// The in-memory document of version 3 and everything it holds: the info and
// meta holders, the lazy objects behind pages, page items and shared items,
// resources named by the SHA-1 of their bytes, dependency records and the
// manifest with its index. Callers outside the package use the fileapi
// interfaces (file.h); these types are the package's own, shared by the
// model, its manifest reading and the writer.
//
// Ownership: the caller owns the File; the File owns its info, metadata and
// manifest; the manifest owns what it lists. Objects, resources, dependency
// records and the manifest link back to their File without owning it (a weak
// link). Each object shell (page, item) owns its Object, which owns its meta
// holder; the meta holder links back to the Object.
//
// Nothing here takes a lock: one task at a time, except that different
// objects may be read by different tasks at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/records.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::varnelv3 {

class File;
class Object;
class ManifestHolder;

// Paths of the layout: "data", "shared" and "resources" joined with the
// parts, empty parts dropped, nothing else resolved (internal/layout.h).
std::string PathToDataObjectID(std::string_view id);
std::string PathToSharedObjectID(std::string_view type, std::string_view id);
std::string PathToResourceID(std::string_view id);

// The meta record of an object, made on first need with the defaults (the
// owner's id or a fresh one, "Untitled", version 3, the owner's type).
class ObjectMetaHolder final : public internal::ObjectMetaCore<ObjectMetaHolder, varnelv3::ObjectMeta, Object> {
 public:
  using ObjectMetaCore::ObjectMetaCore;

  std::string AppFileVersion() override { return Record().AppFileVersion; }
  base::json::Map Map() override;
  // Takes the document's "appFileVersion" over the record's first; encoded
  // once, and again on every call after a change.
  base::Result<std::string> Bytes() override;
  ObjectMetaHolder& SetAppFileVersion(std::string_view version) override;

  varnelv3::ObjectMeta& Record();
};

// The document's info record with its cached encoding. The application
// versions are kept as the text given.
class InfoHolder final : public internal::InfoCore<varnelv3::Info> {
 public:
  using InfoCore::InfoCore;

  std::string AppFileVersion() override { return info_.AppFileVersion; }
  std::string AppCompatFileVersion() override { return info_.AppCompatFileVersion; }
  base::json::Map Map() override;

  InfoHolder& SetAppCompatFileVersion(std::string_view version) override;
  InfoHolder& SetAppFileVersion(std::string_view version) override;
};

// What the object core takes from this version.
struct ObjectVersion {
  using File = varnelv3::File;
  using MetaHolder = ObjectMetaHolder;
  static base::Result<varnelv3::ObjectMeta> DecodeMeta(std::string_view bytes) { return DecodeObjectMeta(bytes); }
  static inline const base::Error& ErrNoSerializer = varnelv3::ErrNoSerializer;
  static inline const base::Error& ErrDataNotMap = varnelv3::ErrDataNotMap;
  static inline const base::Error& ErrDataNotSlice = varnelv3::ErrDataNotSlice;
  static constexpr bool kMissingMetaIsFresh = true;
};

// The shared state and lazy reading of a page, page item or shared item. A
// stored object starts with its id, object type, type, place kind and
// document only; bytes and meta are read from the tree on first use, data is
// decoded only when asked for. A read failure sticks to the object.
class Object : public internal::ObjectCore<Object, ObjectVersion> {
 public:
  Object(std::string id, std::string_view object_type, std::string_view typ, std::string_view rel)
      : ObjectCore(std::move(id), object_type, typ), rel_(rel) {}

  // The type the object was made with (a stored shared item's collection).
  const std::string& OwnType() const { return typ_; }
  // The stored place kind, else the one of the object type.
  std::string Rel() const;
  // shared/{Type}/{id} for a shared item, else data/{id}.
  std::string Path();
  // Path() joined with `leaf`, refused unless the id (and a shared item's
  // type) is one safe path segment.
  [[nodiscard]] base::Result<std::string> EntryPath(std::string_view leaf);

  // The meta holder, read from the tree while there is none yet.
  [[nodiscard]] base::Result<std::shared_ptr<ObjectMetaHolder>> Meta();

 private:
  friend ObjectCore;
  // The core's reading, logged.
  void ReadMeta(File& doc, bool missing_is_fresh);

  std::string rel_;
};

// The shell of pages, page items and shared items over their Object; `Iface`
// is the fileapi interface.
template <class Iface>
class ObjectShell : public internal::ObjectShell<Iface, varnelv3::Object, ManifestHolder> {
 public:
  using internal::ObjectShell<Iface, varnelv3::Object, ManifestHolder>::ObjectShell;
  // "data", "shared" or "resource": where the object is kept.
  std::string Rel() const { return this->o_->Rel(); }
};

class PageItem;

class Page final : public internal::PageCore<ObjectShell<fileapi::Page>, varnelv3::PageItem, Page, File> {
 public:
  using PageCore::PageCore;

  // Appends without binding (the manifest reading and AddPage bind).
  void AppendItem(std::shared_ptr<fileapi::PageItem> item) { items_.push_back(std::move(item)); }

 private:
  void Rekey(ManifestHolder& manifest, const std::string& old_id) override;
};

class PageItem final
    : public internal::PageItemCore<ObjectShell<fileapi::PageItem>, varnelv3::Page, ManifestHolder, PageItem> {
 public:
  using PageItemCore::PageItemCore;
};

class SharedItem final : public internal::SharedItemCore<ObjectShell<fileapi::SharedItem>, ManifestHolder, SharedItem> {
 public:
  using SharedItemCore::SharedItemCore;
};

// A binary resource named by the SHA-1 of its bytes; read lazily from
// resources/{id}.
class Resource final : public fileapi::Resource, public std::enable_shared_from_this<Resource> {
 public:
  std::shared_ptr<fileapi::File> GetFile() override;
  std::string FileID() override;
  // Settled from the bytes in memory when not yet known (reads nothing).
  std::string ID() override;
  fileapi::ObjectType ObjectType() override { return std::string(fileapi::kObjectTypeResource); }
  std::string Path() override { return PathToResourceID(ID()); }
  std::string Type() override { return typ_; }
  std::string Rel() const { return std::string(fileapi::kObjectTypeResource); }

  base::Result<std::string> Bytes() override;
  base::Result<std::string> BytesSHA() override;
  bool Dirty() override { return dirty_; }
  std::string Name() override { return name_; }

  // Re-keys the resource in the manifest under the new digest.
  Resource& SetBytes(std::string bytes) override;
  Resource& SetName(std::string_view name) override;
  Resource& SetType(std::string_view type) override;

  void SetFile(const std::shared_ptr<File>& file) { file_ = file; }
  // A resource listed in a stored manifest: its id is its digest.
  void SetStored(std::string id, std::string name, std::string type);
  // A copy of another implementation's resource, not yet bound.
  void SetCopied(std::string id, std::string name, std::string type, std::optional<std::string> bytes, base::Error err);

 private:
  void LoadBytes();
  void SetBytesSHA();
  void SetID(std::string id);
  void ManifestChanged(const std::string& old_id);

  std::weak_ptr<File> file_;
  std::string id_;
  std::string name_;
  std::string typ_;
  std::optional<std::string> bytes_;
  std::string sha_;
  bool dirty_ = false;
  base::Error err_;
};

// Which objects of the document use a given target: a wrapped Dependency
// record. Every setter of an attached one marks the manifest dirty and
// refreshes its entry there.
class DependencyHolder final : public fileapi::Dependency, public std::enable_shared_from_this<DependencyHolder> {
 public:
  DependencyHolder() = default;
  // A stored record; its dependents are listed once from the start.
  explicit DependencyHolder(varnelv3::Dependency record);

  std::string ID() override { return dep_.ID; }
  // The record's object type, first derived from its place kind when empty.
  fileapi::ObjectType ObjectType() override;
  std::string Type() override { return dep_.Type; }
  std::vector<std::string> DependentIDs() override { return dependents_.IDs(); }
  std::string Path() override;

  DependencyHolder& AddDependentID(std::string_view id) override;
  DependencyHolder& SetDependentIDs(std::vector<std::string> ids) override;
  DependencyHolder& SetID(std::string_view id) override;
  DependencyHolder& SetObjectType(std::string_view object_type) override;
  DependencyHolder& SetType(std::string_view type) override;

  void SetFile(const std::shared_ptr<File>& file) { file_ = file; }
  // The record as stored: dependents sorted in place, object type derived,
  // no place kind.
  varnelv3::Dependency Stored();
  // Null when the dependents were never set.
  const std::optional<std::vector<std::string>>& Dependents() { return dependents_.Stored(); }

 private:
  void Refresh(const std::string& old_id);

  std::weak_ptr<File> file_;
  varnelv3::Dependency dep_;  // DependentIDs live in dependents_
  internal::DependentList dependents_;
};

// The lookups by id over what the manifest lists.
struct ManifestIndex {
  std::unordered_map<std::string, std::shared_ptr<Page>> pages;
  std::unordered_map<std::string, std::shared_ptr<PageItem>> page_items;
  std::map<std::string, std::unordered_map<std::string, std::shared_ptr<SharedItem>>, std::less<>> shared;
};

// What the manifest holds, by this version's types.
struct ManifestTypes {
  using File = varnelv3::File;
  using Page = varnelv3::Page;
  using SharedItem = varnelv3::SharedItem;
  using Resource = varnelv3::Resource;
  using DependencyRecord = varnelv3::DependencyHolder;
  using Index = ManifestIndex;
};

// The in-memory manifest: read from the stored record on first use (for a
// document with a tree), kept current by the model's additions and
// re-keying, and encoded into the stored record.
class ManifestHolder : public internal::ManifestCore<ManifestHolder, ManifestTypes> {
 public:
  explicit ManifestHolder(std::weak_ptr<File> file) : ManifestCore(std::move(file)) {}

  std::vector<std::shared_ptr<fileapi::Page>> Pages() override;
  fileapi::DependencyIndex DependencyIndex() override;
  base::Result<std::string> Bytes() override;

  // Reads the stored record once it succeeds; a failure is given back and the
  // next call tries again. What was added before a successful read is kept
  // after what is stored, so that a later lookup never drops it.
  [[nodiscard]] base::Error Read();
  // True once something was added or re-keyed without a successful read.
  bool HoldsAdditions() const {
    return !pages_.empty() || !shared_.empty() || !resources_.empty() || !dependencies_.empty();
  }

  // The model's additions.
  void AddPage(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page);
  void AddSharedItem(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::SharedItem>& item);
  void AddResource(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Resource>& resource);
  void AddDependency(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Dependency>& dependency);

  // Re-keying after an id, type or digest changed.
  void UpdatePage(const std::string& old_id, const std::shared_ptr<varnelv3::Page>& page);
  void UpdatePageItem(const std::string& old_id, const std::shared_ptr<varnelv3::PageItem>& item);
  void UpdateSharedItem(const std::string& old_type, const std::string& old_id,
                        const std::shared_ptr<varnelv3::SharedItem>& item);
  void UpdateResource(const std::string& old_id, const std::shared_ptr<varnelv3::Resource>& resource);
  void UpdateDependency(const std::string& old_id, const std::shared_ptr<DependencyHolder>& dependency);

  // What the objects' Dependencies use, without reading the record.
  const std::vector<std::shared_ptr<fileapi::Dependency>>* DependenciesOf(const std::string& id);

 private:
  friend ManifestCore;
  void ReadForLookup() { (void)Read(); }
  void Fill(const std::shared_ptr<File>& file, varnelv3::Manifest record);
  void BuildDependencyIndex();

  std::optional<varnelv3::Manifest> manifest_;
  std::optional<std::unordered_map<std::string, std::vector<std::shared_ptr<fileapi::Dependency>>>> dependency_index_;
};

// One design document; what the documents of every version share is
// internal::Document's.
class File final : public internal::Document<File, InfoHolder, ManifestHolder, DependencyHolder> {
 public:
  File(store::storeapi::TreePtr tree, varnelv3::Info info);

  File& SetMetadata(std::shared_ptr<fileapi::Metadata> metadata) override;
  std::shared_ptr<fileapi::Metadata> NewMetadata() override;

  std::shared_ptr<fileapi::Page> NewPage() override;
  std::shared_ptr<fileapi::PageItem> NewPageItem() override;
  std::shared_ptr<fileapi::SharedItem> NewSharedItem() override;
  std::shared_ptr<fileapi::Resource> NewResource() override;
  std::shared_ptr<fileapi::Dependency> NewDependency() override;

  std::string PathToDataObjectID(std::string_view id) override { return varnelv3::PathToDataObjectID(id); }
  std::string PathToSharedObjectID(std::string_view type, std::string_view id) override {
    return varnelv3::PathToSharedObjectID(type, id);
  }
  std::string PathToResourceID(std::string_view id) override { return varnelv3::PathToResourceID(id); }

  // The manifest, read when needed, as this model's holder.
  [[nodiscard]] base::Result<std::shared_ptr<ManifestHolder>> OwnManifest();

 private:
  friend Document;
  // The manifest the Add operations fill: for a document with a tree, the
  // stored one is read first; when that fails, the additions are kept and
  // the stored record is read again on the next lookup.
  ManifestHolder& ManifestForAdd();
};

// Conversions of objects of any implementation into this model. An object of
// this model is taken over itself (and bound to `file`); one of another
// implementation is copied into a new object.
std::shared_ptr<Page> PageFrom(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page);
std::shared_ptr<PageItem> PageItemFrom(const std::shared_ptr<File>& file,
                                       const std::shared_ptr<fileapi::PageItem>& item);
std::shared_ptr<SharedItem> SharedItemFrom(const std::shared_ptr<File>& file,
                                           const std::shared_ptr<fileapi::SharedItem>& item);
std::shared_ptr<Object> ObjectFrom(const std::shared_ptr<File>& file, fileapi::Object& object);
std::shared_ptr<ObjectMetaHolder> ObjectMetaFrom(const std::shared_ptr<fileapi::ObjectMeta>& meta);
std::shared_ptr<Resource> ResourceFrom(const std::shared_ptr<File>& file,
                                       const std::shared_ptr<fileapi::Resource>& resource);
std::shared_ptr<DependencyHolder> DependencyFrom(const std::shared_ptr<File>& file,
                                                 const std::shared_ptr<fileapi::Dependency>& dependency);
std::shared_ptr<fileapi::Metadata> MetadataFrom(const std::shared_ptr<fileapi::Metadata>& metadata);

// The object shells made by the model and the manifest reader, detached.
std::shared_ptr<Page> MakePage(std::string id);
std::shared_ptr<PageItem> MakePageItem(std::string id);
std::shared_ptr<SharedItem> MakeSharedItem(std::string id, std::string_view typ);

}  // namespace files::varnel::varnelv3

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
#include "files/varnel/internal/resource_core.h"
#include "files/varnel/varnelv3/file.h"
#include "files/varnel/varnelv3/metadata.h"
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

// What the object core takes from this version: a setter on an object
// without a stored meta entry starts a new record.
using ObjectVersion = internal::ObjectVersion<File, ObjectMetaHolder, DecodeObjectMeta, ErrNoSerializer, ErrDataNotMap,
                                              ErrDataNotSlice, true>;

// The shared state and lazy reading of a page, page item or shared item. A
// stored object starts with its id, object type, type, place kind and
// document only; bytes and meta are read from the tree on first use, data is
// decoded only when asked for. A read failure sticks to the object.
class Object : public internal::ObjectCore<Object, ObjectVersion> {
 public:
  Object(std::string id, std::string_view object_type, std::string_view typ, std::string_view rel)
      : ObjectCore(std::move(id), object_type, typ), rel_(rel) {}
  // The object of one of this model's shells, bound to `file`; for another
  // implementation's a copy bound to `file` with no place kind and no data,
  // holding the other's bytes and meta.
  static std::shared_ptr<Object> From(const std::shared_ptr<File>& file, fileapi::Object& object);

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

class Page;
using PageItem = internal::VersionPageItem<ObjectShell, Page, ManifestHolder>;
using SharedItem = internal::VersionSharedItem<ObjectShell, ManifestHolder>;

class Page final : public internal::PageCore<ObjectShell<fileapi::Page>, varnelv3::PageItem, Page, File> {
 public:
  using PageCore::PageCore;

  // Appends without binding (the manifest reading and AddPage bind).
  void AppendItem(std::shared_ptr<fileapi::PageItem> item) { items_.push_back(std::move(item)); }

 private:
  void Rekey(ManifestHolder& manifest, const std::string& old_id) override;
};

// A binary resource named by the SHA-1 of its bytes; read lazily from
// resources/{id}.
class Resource final : public internal::ResourceCore<Resource, File> {
 public:
  // This model's resource itself (bound to `file`), else an unbound copy of
  // the other's id, name, type and bytes, whose id settles from the bytes
  // once it is asked for.
  static std::shared_ptr<Resource> From(const std::shared_ptr<File>& file,
                                        const std::shared_ptr<fileapi::Resource>& resource);

  // Settled from the bytes in memory when not yet known (reads nothing).
  std::string ID() override;
  std::string Path() override { return PathToResourceID(ID()); }
  std::string Rel() const { return std::string(fileapi::kObjectTypeResource); }
  base::Result<std::string> BytesSHA() override;

  // Re-keys the resource in the manifest under the new digest.
  Resource& SetBytes(std::string bytes) override;
  Resource& SetName(std::string_view name) override;
  Resource& SetType(std::string_view type) override;

  // A resource listed in a stored manifest: its id is its digest.
  void SetStored(std::string id, std::string name, std::string type);
  // A copy of another implementation's resource, not yet bound.
  void SetCopied(std::string id, std::string name, std::string type, std::optional<std::string> bytes, base::Error err);

 private:
  friend ResourceCore;
  void LoadBytes();
  void SetBytesSHA();
  void SetID(std::string id);

  std::string id_;
};

// Which objects of the document use a given target: a wrapped Dependency
// record. Every setter of an attached one marks the manifest dirty and
// refreshes its entry there.
class DependencyHolder final : public internal::DependencyCore<DependencyHolder, File> {
 public:
  DependencyHolder() = default;
  // A stored record; its dependents are listed once from the start.
  explicit DependencyHolder(varnelv3::Dependency record);
  // This model's record itself (bound to `file`), else a copy bound to
  // `file`.
  static std::shared_ptr<DependencyHolder> From(const std::shared_ptr<File>& file,
                                                const std::shared_ptr<fileapi::Dependency>& dependency);

  // Every setter re-files an attached record.
  static constexpr bool kRefileOnChange = true;

  // The record's object type, first derived from its place kind when empty.
  fileapi::ObjectType ObjectType() override;
  std::string Path() override;

  // The record as stored: dependents sorted in place, object type derived,
  // no place kind.
  varnelv3::Dependency Stored();

 private:
  std::string rel_;  // the stored place kind
};

using ManifestIndex = internal::ManifestIndex<Page, PageItem, SharedItem>;
using ManifestTypes = internal::ManifestTypes<File, Page, SharedItem, Resource, DependencyHolder, ManifestIndex>;

// The in-memory manifest: read from the stored record on first use (for a
// document with a tree), kept current by the model's additions and
// re-keying, and encoded into the stored record.
class ManifestHolder : public internal::ManifestCore<ManifestHolder, ManifestTypes> {
 public:
  explicit ManifestHolder(std::weak_ptr<File> file) : ManifestCore(std::move(file)) {}

  base::Result<std::string> Bytes() override;

  // Reads the stored record once it succeeds; a failure is given back and the
  // next call tries again. What was added before a successful read is kept
  // after what is stored, so that a later lookup never drops it.
  [[nodiscard]] base::Error Read();
  // True once something was added or re-keyed without a successful read.
  bool HoldsAdditions() const {
    return !pages_.empty() || !shared_.empty() || !resources_.empty() || !dependencies_.empty();
  }

  // Adds the page after the others, and each of its items.
  void AddPage(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page);

  // Re-keying after an id, type or digest changed.
  void UpdatePage(const std::string& old_id, const std::shared_ptr<varnelv3::Page>& page);
  void UpdatePageItem(const std::string& old_id, const std::shared_ptr<varnelv3::PageItem>& item);
  void UpdateSharedItem(const std::string& old_type, const std::string& old_id,
                        const std::shared_ptr<varnelv3::SharedItem>& item);
  void UpdateResource(const std::string& old_id, const std::shared_ptr<varnelv3::Resource>& resource);
  void UpdateDependency(const std::string& old_id, const std::shared_ptr<DependencyHolder>& dependency);

 private:
  friend ManifestCore;
  void ReadForLookup() { (void)Read(); }
  void Fill(const std::shared_ptr<File>& file, varnelv3::Manifest record);

  std::optional<varnelv3::Manifest> manifest_;
};

// One design document; what the documents of every version share is
// internal::Document's.
class File final : public internal::Document<File, InfoHolder, ManifestHolder, Resource, DependencyHolder,
                                             files::varnelv3::MetadataOps> {
 public:
  using Document::Document;

  std::shared_ptr<fileapi::Page> NewPage() override;
  std::shared_ptr<fileapi::PageItem> NewPageItem() override;
  std::shared_ptr<fileapi::SharedItem> NewSharedItem() override;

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

// A page of any implementation in this model: a page of this model is taken
// over itself (and bound to `file`); one of another implementation is copied
// without its items, which AddPage copies. Items and shared items convert
// through internal::ItemFrom, resources and dependency records through their
// From.
std::shared_ptr<Page> PageFrom(const std::shared_ptr<File>& file, const std::shared_ptr<fileapi::Page>& page);

// The object shells made by the model and the manifest reader, detached.
std::shared_ptr<Page> MakePage(std::string id);
std::shared_ptr<PageItem> MakePageItem(std::string id);
std::shared_ptr<SharedItem> MakeSharedItem(std::string id, std::string_view typ);

}  // namespace files::varnel::varnelv3

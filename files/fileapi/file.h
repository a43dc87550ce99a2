// One design document of any kind, with its info record and the index of its
// contents (manifest).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/metadata.h"
#include "files/fileapi/object.h"
#include "files/fileapi/types.h"

namespace files::fileapi {

// Shared items by collection type; resources and dependencies by ID.
using SharedItems = std::map<std::string, std::vector<std::shared_ptr<SharedItem>>, std::less<>>;
using Resources = std::map<std::string, std::shared_ptr<Resource>, std::less<>>;
using Dependencies = std::map<std::string, std::shared_ptr<Dependency>, std::less<>>;
using DependencyIndex = std::map<std::string, std::vector<std::shared_ptr<Dependency>>, std::less<>>;

// The document's info record.
class Info {
 public:
  virtual ~Info() = default;

  virtual std::string ID() = 0;
  virtual std::string Name() = 0;
  virtual std::string Type() = 0;
  // The ID the document had before it was imported or upgraded under a new
  // one; empty when none.
  virtual std::string OriginalID() = 0;
  // The own-format version (1, 2 or 3) by which the document is stored.
  virtual int64_t Version() = 0;
  // The design application's version, its document-format version and the
  // oldest compatible document-format version.
  virtual std::string AppVersion() = 0;
  virtual std::string AppFileVersion() = 0;
  virtual std::string AppCompatFileVersion() = 0;
  // The record as a map under its stored keys.
  virtual base::json::Map Map() = 0;
  // The record as stored.
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  virtual bool Dirty() = 0;

  virtual Info& SetAppCompatFileVersion(std::string_view version) = 0;
  virtual Info& SetAppFileVersion(std::string_view version) = 0;
  virtual Info& SetAppVersion(std::string_view version) = 0;
  virtual Info& SetID(std::string_view id) = 0;
  virtual Info& SetName(std::string_view name) = 0;
  virtual Info& SetOriginalID(std::string_view id) = 0;
  virtual Info& SetType(std::string_view type) = 0;
  virtual Info& SetVersion(int64_t version) = 0;
};

// The index of a document's contents. Lookups give a null handle, never an
// error, when nothing has the ID.
class Manifest {
 public:
  virtual ~Manifest() = default;

  // Pages in document order.
  virtual std::vector<std::shared_ptr<fileapi::Page>> Pages() = 0;
  virtual std::shared_ptr<fileapi::Page> Page(std::string_view id) = 0;
  virtual std::shared_ptr<fileapi::PageItem> PageItem(std::string_view id) = 0;
  virtual std::shared_ptr<fileapi::Resource> Resource(std::string_view id) = 0;
  // A page, page item or shared item.
  virtual std::shared_ptr<fileapi::Object> Object(std::string_view id) = 0;
  virtual std::shared_ptr<fileapi::SharedItem> SharedItem(std::string_view type, std::string_view id) = 0;
  virtual SharedItems Shared() = 0;
  virtual fileapi::Resources Resources() = 0;
  // The page's 0-based position in Pages.
  virtual int64_t PageOrder(fileapi::Page& page) = 0;
  virtual fileapi::Dependencies Dependencies() = 0;
  // For each dependent ID, the dependencies that name it; built on first use
  // and again after a dependency was added.
  virtual fileapi::DependencyIndex DependencyIndex() = 0;
  // The manifest as stored.
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  // True once the contents or the identity of a listed object changed.
  virtual bool Dirty() = 0;
};

// One document. Identity comes from its info record; ObjectType is "file",
// GetFile the document itself, FileID and ID the document ID, Path its
// Filename.
class File : public VarnelObject {
 public:
  virtual std::string Name() = 0;
  // The info record's format version.
  virtual int64_t Version() = 0;
  // The document ID followed by ".varnel".
  virtual std::string Filename() = 0;

  virtual std::shared_ptr<fileapi::Info> Info() = 0;
  // Copies every field of `info` into the document's own record.
  virtual File& SetInfo(fileapi::Info& info) = 0;
  // These write the info record and mark it dirty.
  virtual File& SetID(std::string_view id) = 0;
  virtual File& SetName(std::string_view name) = 0;
  virtual File& SetType(std::string_view type) = 0;
  virtual File& SetOriginalID(std::string_view id) = 0;
  virtual File& SetAppVersion(std::string_view version) = 0;
  virtual File& SetAppFileVersion(std::string_view version) = 0;
  virtual File& SetAppCompatFileVersion(std::string_view version) = 0;
  virtual File& SetVersion(int64_t version) = 0;

  // Null when none was set.
  virtual std::shared_ptr<fileapi::Metadata> Metadata() = 0;
  // Keeps the given record; one of the other model is copied (its ten current
  // fields, not the deprecated ones).
  virtual File& SetMetadata(std::shared_ptr<fileapi::Metadata> metadata) = 0;
  // A new empty record of the document's model with its version set.
  virtual std::shared_ptr<fileapi::Metadata> NewMetadata() = 0;

  // Read from the stored tree on first use and kept; a failure has the
  // context "failed to read file manifest" and keeps nothing, so the next
  // call tries again. The lookups below go through it and pass its error on;
  // a missing object gives ErrObjectNotFound itself.
  [[nodiscard]] virtual base::Result<std::shared_ptr<fileapi::Manifest>> Manifest() = 0;
  [[nodiscard]] virtual base::Result<std::vector<std::shared_ptr<fileapi::Page>>> Pages() = 0;
  [[nodiscard]] virtual base::Result<SharedItems> Shared() = 0;
  [[nodiscard]] virtual base::Result<fileapi::Resources> Resources() = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<fileapi::Object>> Object(std::string_view id) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<fileapi::Page>> Page(std::string_view id) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<fileapi::PageItem>> PageItem(std::string_view id) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<fileapi::Resource>> Resource(std::string_view id) = 0;
  [[nodiscard]] virtual base::Result<std::shared_ptr<fileapi::SharedItem>> SharedItem(std::string_view type,
                                                                                       std::string_view id) = 0;
  [[nodiscard]] virtual base::Result<int64_t> PageOrder(fileapi::Page& page) = 0;

  // New empty objects of the document's model, not yet added. Pages, page
  // items and shared items get a fresh random version-4 UUID (lowercase).
  virtual std::shared_ptr<fileapi::Page> NewPage() = 0;
  virtual std::shared_ptr<fileapi::PageItem> NewPageItem() = 0;
  virtual std::shared_ptr<fileapi::SharedItem> NewSharedItem() = 0;
  virtual std::shared_ptr<fileapi::Resource> NewResource() = 0;
  virtual std::shared_ptr<fileapi::Dependency> NewDependency() = 0;

  // File the object (and a page's items) in the manifest. Objects of this
  // model are adopted; those of the other model are copied into new ones.
  virtual File& AddPage(std::shared_ptr<fileapi::Page> page) = 0;
  virtual File& AddSharedItem(std::shared_ptr<fileapi::SharedItem> item) = 0;
  virtual File& AddResource(std::shared_ptr<fileapi::Resource> resource) = 0;
  // Files the dependency under its ID; when one with that ID exists, the new
  // dependent IDs are appended to it (each once, existing ones first).
  virtual File& AddDependency(std::shared_ptr<Dependency> dependency) = 0;
  // AddDependency of a new dependency on `object` with one dependent.
  virtual File& AddDependencyOn(VarnelObject& object, std::string_view dependent_id) = 0;

  // The per-user preferences, read once from "<document ID>.json" in
  // UserPrefsDir; empty when no folder is set or the file is missing (an
  // unreadable or undecodable file is logged and yields an empty map).
  virtual base::json::Map UserPrefs() = 0;
  // One entry of UserPrefs; nullopt when absent.
  virtual std::optional<base::json::Value> UserPref(std::string_view key) = 0;
  virtual File& AddUserPref(std::string_view key, base::json::Value value) = 0;
  virtual File& SetUserPrefs(base::json::Map prefs) = 0;
  virtual std::string UserPrefsDir() = 0;
  // Drops a held map that is empty, so that the next UserPrefs reads from the
  // new folder.
  virtual File& SetUserPrefsDir(std::string_view dir) = 0;

  // Stored-tree paths, as VarnelObject::Path.
  virtual std::string PathToDataObjectID(std::string_view id) = 0;
  virtual std::string PathToSharedObjectID(std::string_view type, std::string_view id) = 0;
  virtual std::string PathToResourceID(std::string_view id) = 0;

  // Used by the objects' Bytes and Data; null when none is set.
  virtual std::shared_ptr<fileapi::Serializer> Serializer() = 0;
  virtual File& SetSerializer(std::shared_ptr<fileapi::Serializer> serializer) = 0;
  // Used by readers and writers of formats that link to other documents.
  virtual std::shared_ptr<fileapi::RefHelper> RefHelper() = 0;
  virtual File& SetRefHelper(std::shared_ptr<fileapi::RefHelper> helper) = 0;
};

}  // namespace files::fileapi

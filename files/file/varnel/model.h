// The older object model of a stored design file: its records, the objects,
// pages and resources it is made of, the JSON-backed objects processors wrap
// them in, and the locked builder that puts a file together. Older containers
// are only read into it; nothing writes it back as a tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "files/varnel/internal/metadata.h"
#include "files/varnel/varnelv3/records.h"

namespace files::file::varnel {

// "page", "layer", "shared-item" or "resource".
using ObjectType = std::string;

// The stored "info", the items of the manifest and an object's "meta" record
// are those of the version 3 layout, which this model reads.
using Info = files::varnel::varnelv3::Info;
using ItemRef = files::varnel::varnelv3::ItemRef;
using ResourceRef = files::varnel::varnelv3::ResourceRef;
using Dependency = files::varnel::varnelv3::Dependency;
using ObjectMeta = files::varnel::varnelv3::ObjectMeta;

struct PageRef {
  std::string ID;
  std::vector<ItemRef> Items;
};
constexpr auto JSONFields(const PageRef*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &PageRef::ID}, Field{"layers", &PageRef::Items});
}

struct Manifest {
  std::map<std::string, Dependency> Dependencies;
  std::vector<PageRef> PageRefs;
  std::map<std::string, ResourceRef> ResourceRefs;
  std::map<std::string, std::vector<ItemRef>> SharedRefs;
};
constexpr auto JSONFields(const Manifest*) {
  using base::json::Field;
  return base::json::Fields(Field{"dependencies", &Manifest::Dependencies}, Field{"pages", &Manifest::PageRefs},
                            Field{"resources", &Manifest::ResourceRefs}, Field{"shared", &Manifest::SharedRefs});
}

// Stored records are read as the version 3 reader reads them (keys in any
// order and case, unknown keys ignored). A "meta" record of JSON null is an
// empty record.
[[nodiscard]] base::Result<Info> DecodeInfo(std::string_view bytes);
[[nodiscard]] base::Result<Manifest> DecodeManifest(std::string_view bytes);
[[nodiscard]] base::Result<ObjectMeta> DecodeObjectMeta(std::string_view bytes);

// A fresh random id, the name "Untitled", version 3, nothing else.
Info NewInfo();

// The working-copy metadata record the newer models share; an absent record
// is a null pointer.
using Metadata = files::varnel::internal::MetadataRecord;
using MetadataPtr = std::shared_ptr<Metadata>;

// True when both are absent, or both present and equal in every current field
// but Version.
bool Equals(const Metadata* a, const Metadata* b);
// One "com.varnelapp.metadata." attribute per entry of record.MapString().
// Fails where the file system keeps no user attributes.
[[nodiscard]] base::Error WriteXattrMetadata(const std::filesystem::path& path, const Metadata& record);

class Object {
 public:
  virtual ~Object() = default;
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  virtual std::string ID() = 0;
  virtual std::string Kind() = 0;
  [[nodiscard]] virtual base::Result<ObjectMeta> Meta() = 0;
  virtual std::string Type() = 0;
};
using ObjectPtr = std::shared_ptr<Object>;

class Page : public Object {
 public:
  virtual Page& AddItem(ObjectPtr object) = 0;
  virtual const std::vector<ObjectPtr>& Items() const = 0;
};
using PagePtr = std::shared_ptr<Page>;

class Resource {
 public:
  virtual ~Resource() = default;
  [[nodiscard]] virtual base::Result<std::string> Bytes() = 0;
  virtual std::string ID() = 0;
  virtual std::string Name() = 0;
  virtual std::string Type() = 0;
};
using ResourcePtr = std::shared_ptr<Resource>;

// A page standing on `on` (its bytes, id, kind, meta and type) with `items`.
PagePtr NewPage(ObjectPtr on, std::vector<ObjectPtr> items = {});
// An object of its own: id from the meta record, type and kind its type.
ObjectPtr NewObject(std::string bytes, ObjectMeta meta);
ResourcePtr NewResource(std::string id, std::string name, std::string type, std::string bytes);

// An object whose data is read as a JSON object when first needed; once read,
// Bytes is the data's encoding. No lock: one task uses it at a time.
class JSONObject : public Object {
 public:
  explicit JSONObject(ObjectPtr on) : on_(std::move(on)) {}

  // The kept data, decoded from the bytes of the object stood on when first
  // asked for; that object's Bytes failure or the decoding failure otherwise.
  [[nodiscard]] base::Result<base::json::Map*> Data();
  [[nodiscard]] base::Result<std::string> Bytes() override;
  // 40 lower-case hex digits of the SHA-1 of Bytes.
  [[nodiscard]] base::Result<std::string> SHA1();

  std::string ID() override { return on_->ID(); }
  std::string Kind() override { return on_->Kind(); }
  [[nodiscard]] base::Result<ObjectMeta> Meta() override { return on_->Meta(); }
  std::string Type() override { return on_->Type(); }
  const ObjectPtr& On() const { return on_; }

 private:
  ObjectPtr on_;
  std::optional<base::json::Map> data_;
};

// The same for data that is a JSON list (the shared "colors" of older
// Sketch documents).
class JSONArray : public Object {
 public:
  explicit JSONArray(ObjectPtr on) : on_(std::move(on)) {}

  [[nodiscard]] base::Result<base::json::List*> Data();
  [[nodiscard]] base::Result<std::string> Bytes() override;

  std::string ID() override { return on_->ID(); }
  std::string Kind() override { return on_->Kind(); }
  [[nodiscard]] base::Result<ObjectMeta> Meta() override { return on_->Meta(); }
  std::string Type() override { return on_->Type(); }

 private:
  ObjectPtr on_;
  std::optional<base::json::List> data_;
};

// A page whose own data is a JSONObject; it keeps only JSONObject items.
class JSONPage : public Page {
 public:
  explicit JSONPage(std::shared_ptr<JSONObject> object) : object_(std::move(object)) {}

  // Any other kind of object is ignored.
  JSONPage& AddItem(ObjectPtr object) override;
  const std::vector<ObjectPtr>& Items() const override { return items_; }

  [[nodiscard]] base::Result<base::json::Map*> Data() { return object_->Data(); }
  [[nodiscard]] base::Result<std::string> SHA1() { return object_->SHA1(); }
  [[nodiscard]] base::Result<std::string> Bytes() override { return object_->Bytes(); }
  std::string ID() override { return object_->ID(); }
  std::string Kind() override { return object_->Kind(); }
  [[nodiscard]] base::Result<ObjectMeta> Meta() override { return object_->Meta(); }
  std::string Type() override { return object_->Type(); }

 private:
  std::shared_ptr<JSONObject> object_;
  std::vector<ObjectPtr> items_;
};

struct File {
  varnel::Info Info = NewInfo();
  varnel::Manifest Manifest;
  std::vector<PagePtr> Pages;
  std::map<std::string, std::vector<ObjectPtr>> Shared;
  std::map<std::string, ResourcePtr> Resources;
  // Made by the first user preference added.
  std::optional<std::map<std::string, base::json::Value>> UserPrefs;
  std::map<std::string, ObjectPtr> Objects;
  MetadataPtr Metadata;

  const std::string& ID() const { return Info.ID; }
  const std::string& Name() const { return Info.Name; }
  const std::string& Type() const { return Info.Type; }
  int64_t Version() const { return Info.Version; }
};
using FilePtr = std::shared_ptr<File>;

// A new info, no pages, empty tables, an empty manifest, no metadata.
FilePtr NewFile();

// Fills a file. The adding operations hold one lock, so processors may call
// them from several tasks; WithInfo, WithManifest and File take none and are
// used while nothing else touches the builder.
class Builder {
 public:
  explicit Builder(FilePtr file) : file_(std::move(file)) {}

  Builder& WithInfo(Info info);
  // Pages and shared items the manifest lists are not listed again when added.
  Builder& WithManifest(Manifest manifest);
  Builder& AddPage(const PagePtr& page);
  Builder& AddSharedItem(const ObjectPtr& object);
  Builder& AddResource(const ResourcePtr& resource);
  // An existing dependency keeps its object type and type.
  Builder& AddDependencyWithType(std::string_view object_type, std::string_view type, std::string_view id,
                                 std::string_view dependent_id);
  Builder& AddDependency(std::string_view object_type, std::string_view id, std::string_view dependent_id);
  Builder& AddUserPref(std::string_view key, base::json::Value value);
  const FilePtr& File() const { return file_; }

 private:
  FilePtr file_;
  std::set<std::string, std::less<>> listed_;  // page and shared item ids in the manifest
  std::map<std::string, std::set<std::string>, std::less<>> dependents_;
  std::mutex mu_;
};

}  // namespace files::file::varnel

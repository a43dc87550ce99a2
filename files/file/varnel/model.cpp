/*
 * Implements the plain and JSON-backed objects of the older file model, the decoding of its
 * records, and the builder that fills a File. Records go through the version 3 decoders, and the
 * manifest is then reshaped into this model's types. The JSON wrappers start from the bytes of the
 * object they stand on and, once decoded, answer from the decoded data instead. The builder keeps
 * two id tables beside the file; WithManifest refills them from a stored manifest, so it has to
 * run before the add calls if ids listed there are to be recognised.
 */
#include "files/file/varnel/model.h"

#include <algorithm>
#include <utility>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "files/varnel/internal/digest.h"

namespace files::file::varnel {
namespace {

namespace json = base::json;
namespace v3 = files::varnel::varnelv3;

// Forwards everything but the items to the object it stands on, which must not be null because on_
// is used unchecked.
class PlainPage final : public Page {
 public:
  PlainPage(ObjectPtr on, std::vector<ObjectPtr> items) : on_(std::move(on)), items_(std::move(items)) {}
  PlainPage& AddItem(ObjectPtr object) override {
    items_.push_back(std::move(object));
    return *this;
  }
  const std::vector<ObjectPtr>& Items() const override { return items_; }
  base::Result<std::string> Bytes() override { return on_->Bytes(); }
  std::string ID() override { return on_->ID(); }
  std::string Kind() override { return on_->Kind(); }
  base::Result<ObjectMeta> Meta() override { return on_->Meta(); }
  std::string Type() override { return on_->Type(); }

 private:
  ObjectPtr on_;
  std::vector<ObjectPtr> items_;
};

// Bytes and record are held in memory, so Bytes and Meta return copies and do not fail here.
class PlainObject final : public Object {
 public:
  PlainObject(std::string bytes, ObjectMeta meta) : bytes_(std::move(bytes)), meta_(std::move(meta)) {}
  base::Result<std::string> Bytes() override { return bytes_; }
  std::string ID() override { return meta_.ID; }
  std::string Kind() override { return meta_.Type; }
  base::Result<ObjectMeta> Meta() override { return meta_; }
  std::string Type() override { return meta_.Type; }

 private:
  std::string bytes_;
  ObjectMeta meta_;
};

class PlainResource final : public Resource {
 public:
  PlainResource(std::string id, std::string name, std::string type, std::string bytes)
      : id_(std::move(id)), name_(std::move(name)), type_(std::move(type)), bytes_(std::move(bytes)) {}
  base::Result<std::string> Bytes() override { return bytes_; }
  std::string ID() override { return id_; }
  std::string Name() override { return name_; }
  std::string Type() override { return type_; }

 private:
  std::string id_, name_, type_, bytes_;
};

bool IsJSONNull(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  const size_t begin = text.find_first_not_of(kSpace);
  // Blank text is not null and goes on to the decoder; returning here also keeps npos out of
  // remove_prefix.
  if (begin == std::string_view::npos) return false;
  text.remove_prefix(begin);
  // For " null\n" the prefix cut leaves five characters with the last letter at index 3, so 5 - 3
  // - 1 = 1 character comes off the end.
  text.remove_suffix(text.size() - text.find_last_not_of(kSpace) - 1);
  return text == "null";
}

// The data of `on` decoded as JSON of the wanted kind, kept in `data`.
template <class T>
base::Result<T*> LoadData(Object& on, std::optional<T>& data, const T* (json::Value::*as)() const,
                          std::string_view wanted) {
  // Later calls get a pointer to the same kept value, so edits made through an earlier pointer are
  // still there. The pointer lives only as long as the object that owns `data`.
  if (data) return &*data;
  ASSIGN_OR_RETURN(std::string bytes, on.Bytes());
  ASSIGN_OR_RETURN(json::Value value, json::Decode(bytes));
  const T* kind = (value.*as)();
  // The accessor gives null for any other JSON kind. Nothing is kept on this or an earlier
  // failure, so the next call reads and decodes again.
  if (kind == nullptr) return std::unexpected(json::internal::WrongType(value, wanted));
  // The value is local to this call, so its content is copied out before a pointer is returned.
  data = *kind;
  return &*data;
}

}  // namespace

base::Result<Info> DecodeInfo(std::string_view bytes) { return v3::DecodeInfo(bytes); }

base::Result<Manifest> DecodeManifest(std::string_view bytes) {
  ASSIGN_OR_RETURN(v3::Manifest stored, v3::DecodeManifest(bytes));
  Manifest out;
  out.Dependencies = std::move(stored.Dependencies);
  out.ResourceRefs = std::move(stored.ResourceRefs);
  out.SharedRefs = std::move(stored.SharedRefs);
  out.PageRefs.reserve(stored.PageRefs.size());
  // Only the page entries need converting: what version 3 calls Layers is Items here. The page
  // order is kept.
  for (v3::PageRef& page : stored.PageRefs) out.PageRefs.push_back({std::move(page.ID), std::move(page.Layers)});
  return out;
}

base::Result<ObjectMeta> DecodeObjectMeta(std::string_view bytes) {
  if (IsJSONNull(bytes)) return ObjectMeta{};
  return v3::DecodeObjectMeta(bytes);
}

Info NewInfo() { return v3::NewInfo(); }

bool Equals(const Metadata* a, const Metadata* b) {
  // With at least one null, the pointers are equal only when both are null.
  if (a == nullptr || b == nullptr) return a == b;
  // The fields are listed by hand: one added to the record must be added here too, or records
  // differing in it count as equal.
  return a->ProjectID == b->ProjectID && a->ProjectName == b->ProjectName && a->BranchID == b->BranchID &&
         a->BranchName == b->BranchName && a->SHA == b->SHA && a->FileID == b->FileID &&
         a->FileTreeSHA == b->FileTreeSHA && a->Name == b->Name && a->ReadOnly == b->ReadOnly;
}

base::Error WriteXattrMetadata(const std::filesystem::path& path, const Metadata& record) {
  // The writer takes the wrapper; it only reads the record's MapString.
  const files::varnel::internal::MetadataWrapper wrapper(std::make_shared<Metadata>(record));
  return files::varnel::internal::WriteXattrMetadata(path, wrapper);
}

PagePtr NewPage(ObjectPtr on, std::vector<ObjectPtr> items) {
  return std::make_shared<PlainPage>(std::move(on), std::move(items));
}
ObjectPtr NewObject(std::string bytes, ObjectMeta meta) {
  return std::make_shared<PlainObject>(std::move(bytes), std::move(meta));
}
ResourcePtr NewResource(std::string id, std::string name, std::string type, std::string bytes) {
  return std::make_shared<PlainResource>(std::move(id), std::move(name), std::move(type), std::move(bytes));
}

// ---- JSON-backed objects ----

base::Result<json::Map*> JSONObject::Data() { return LoadData(*on_, data_, &json::Value::IfMap, "an object"); }

base::Result<std::string> JSONObject::Bytes() {
  // The data is copied into the value, not moved, so pointers handed out by Data stay usable after
  // encoding.
  if (data_) return json::Encode(json::Value(*data_));
  return on_->Bytes();
}

// The digest follows Bytes, so merely calling Data can change it. Stored text { "b": 1, "a":
// [true] } has 23 bytes, but its re-encoding {"a":[true],"b":1} has 18 and therefore another
// digest.
base::Result<std::string> JSONObject::SHA1() {
  ASSIGN_OR_RETURN(std::string bytes, Bytes());
  return files::varnel::internal::SHA1Hex(bytes);
}

base::Result<json::List*> JSONArray::Data() { return LoadData(*on_, data_, &json::Value::IfList, "a list"); }

base::Result<std::string> JSONArray::Bytes() {
  if (data_) return json::Encode(json::Value(*data_));
  return on_->Bytes();
}

JSONPage& JSONPage::AddItem(ObjectPtr object) {
  // The cast yields null for a null pointer as well, so that is dropped too.
  if (std::dynamic_pointer_cast<JSONObject>(object)) items_.push_back(std::move(object));
  return *this;
}

// ---- File and Builder ----

FilePtr NewFile() { return std::make_shared<File>(); }

Builder& Builder::WithInfo(Info info) {
  file_->Info = std::move(info);
  return *this;
}

// Replaces the manifest and forgets what the id tables knew of the former one. Pages and objects
// already in the file are left alone.
Builder& Builder::WithManifest(Manifest manifest) {
  file_->Manifest = std::move(manifest);
  listed_.clear();
  dependents_.clear();
  for (const PageRef& page : file_->Manifest.PageRefs) listed_.insert(page.ID);
  for (const auto& [type, items] : file_->Manifest.SharedRefs) {
    for (const ItemRef& item : items) listed_.insert(item.ID);
  }
  for (const auto& [key, dependency] : file_->Manifest.Dependencies) {
    // With a stored dependency r that lists x, a later AddDependency for r and x adds nothing,
    // while one for r and y appends y.
    auto& ids = dependents_[dependency.ID];
    if (dependency.DependentIDs) ids.insert(dependency.DependentIDs->begin(), dependency.DependentIDs->end());
  }
  return *this;
}

Builder& Builder::AddPage(const PagePtr& page) {
  // The page's own ID and Items run under this lock, and std::mutex is not recursive, so they must
  // not call back into an adding method.
  std::lock_guard lock(mu_);
  const std::string id = page->ID();
  file_->Objects[id] = page;
  file_->Pages.push_back(page);
  PageRef ref{.ID = id, .Items = {}};
  for (const ObjectPtr& item : page->Items()) {
    std::string item_id = item->ID();
    // Objects is indexed by id, so a later object with the same id replaces the earlier one. The
    // id is used here before it is moved into the ref.
    file_->Objects[item_id] = item;
    ref.Items.push_back({std::move(item_id)});
  }
  // Adding one page twice gives two entries in Pages but one in PageRefs. An id already listed
  // keeps the ref it has, and the one built above is dropped.
  if (listed_.insert(id).second) file_->Manifest.PageRefs.push_back(std::move(ref));
  return *this;
}

Builder& Builder::AddSharedItem(const ObjectPtr& object) {
  std::lock_guard lock(mu_);
  const std::string id = object->ID();
  const std::string type = object->Type();
  file_->Objects[id] = object;
  file_->Shared[type].push_back(object);
  if (listed_.insert(id).second) file_->Manifest.SharedRefs[type].push_back({id});
  return *this;
}

Builder& Builder::AddResource(const ResourcePtr& resource) {
  std::lock_guard lock(mu_);
  const std::string id = resource->ID();
  file_->Resources[id] = resource;
  // Resources are keyed by id in both maps, so adding an id again overwrites both entries and the
  // last one wins.
  file_->Manifest.ResourceRefs[id] = ResourceRef{.ID = id, .Name = resource->Name(), .Type = resource->Type()};
  return *this;
}

Builder& Builder::AddDependencyWithType(std::string_view object_type, std::string_view type, std::string_view id,
                                        std::string_view dependent_id) {
  std::lock_guard lock(mu_);
  // try_emplace leaves an existing entry untouched, and `made` tells whether the fields below
  // still have to be filled.
  auto [it, made] = file_->Manifest.Dependencies.try_emplace(std::string(id));
  Dependency& dependency = it->second;
  if (made) {
    dependency.ID = std::string(id);
    dependency.ObjectType = std::string(object_type);
    dependency.Type = std::string(type);
  }
  // The set answers whether the dependent is new without scanning the list, while the list itself
  // keeps the order of first adding.
  if (dependents_[std::string(id)].insert(std::string(dependent_id)).second) {
    if (!dependency.DependentIDs) dependency.DependentIDs.emplace();
    dependency.DependentIDs->emplace_back(dependent_id);
  }
  return *this;
}

Builder& Builder::AddDependency(std::string_view object_type, std::string_view id, std::string_view dependent_id) {
  // No lock is taken here, since the call below takes it and a second lock by the same thread
  // would not be allowed.
  return AddDependencyWithType(object_type, "", id, dependent_id);
}

// A key added again takes the new value.
Builder& Builder::AddUserPref(std::string_view key, json::Value value) {
  std::lock_guard lock(mu_);
  if (!file_->UserPrefs) file_->UserPrefs.emplace();
  (*file_->UserPrefs)[std::string(key)] = std::move(value);
  return *this;
}

}  // namespace files::file::varnel

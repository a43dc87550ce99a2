// The lazy objects, their meta records, the info record and resources.
#include "base/json/record.h"
#include "base/uuid.h"
#include "files/fileapi/serializer.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/internal/layout.h"
#include "files/varnel/internal/object_core_impl.h"
#include "files/varnel/varnelv3/model.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"

namespace files::varnel::varnelv3 {
namespace {

namespace json = base::json;
namespace logger = foundation::logger;
using foundation::fileutil::CheckPathSegment;

}  // namespace

std::string PathToDataObjectID(std::string_view id) { return internal::JoinPath({"data", id}); }
// Joins without checking, so an id such as "a/b" would spread over two folders. EntryPath and
// LoadBytes check the parts before they join them.
std::string PathToSharedObjectID(std::string_view type, std::string_view id) {
  return internal::JoinPath({"shared", type, id});
}
std::string PathToResourceID(std::string_view id) { return internal::JoinPath({"resources", id}); }

// ---- ObjectMetaHolder ----

varnelv3::ObjectMeta& ObjectMetaHolder::Record() {
  // Made on first need, so even Map() creates the record. The tree is not consulted here;
  // Object::Meta tries the stored entry before it falls back to a bare holder.
  if (!meta_) {
    // A fresh id for an object without one stays in the record: the object
    // keeps its own (empty) id.
    std::shared_ptr<Object> owner = o_.lock();
    std::string id = owner ? owner->ID() : "";
    if (id.empty()) id = base::NewUUID();
    meta_.emplace();
    meta_->ID = std::move(id);
    meta_->Name = "Untitled";
    meta_->Version = 3;
    if (owner) meta_->Type = owner->OwnType();
  }
  return *meta_;
}

json::Map ObjectMetaHolder::Map() {
  const varnelv3::ObjectMeta& r = Record();
  json::Map m;
  if (!r.AppFileVersion.empty()) m.Set("appFileVersion", r.AppFileVersion);
  if (!r.ID.empty()) m.Set("id", r.ID);
  if (!r.Name.empty()) m.Set("name", r.Name);
  if (!r.Type.empty()) m.Set("type", r.Type);
  // Set even when the map is empty, while empty texts and a zero version are left out.
  m.Set("meta", r.Meta);
  if (r.Version != 0) m.Set("version", r.Version);
  return m;
}

base::Result<std::string> ObjectMetaHolder::Bytes() {
  if (bytes_ && !dirty_) return *bytes_;
  varnelv3::ObjectMeta& record = Record();
  std::shared_ptr<Object> owner = o_.lock();
  // The document's value wins even when it is empty, so a version given through SetAppFileVersion
  // survives encoding only while the object has no document.
  if (std::shared_ptr<File> doc = owner ? owner->Doc() : nullptr) {
    record.AppFileVersion = doc->InfoRecord().AppFileVersion();
  }
  ASSIGN_OR_RETURN(std::string bytes, json::EncodeRecord(record));
  bytes_ = bytes;
  return bytes;
}

ObjectMetaHolder& ObjectMetaHolder::SetAppFileVersion(std::string_view version) {
  Record().AppFileVersion = version;
  Changed();
  return *this;
}

// ---- InfoHolder ----

json::Map InfoHolder::Map() {
  json::Map m;
  auto text = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) m.Set(key, value);
  };
  text("appCompatFileVersion", info_.AppCompatFileVersion);
  text("appFileVersion", info_.AppFileVersion);
  text("appVersion", info_.AppVersion);
  text("id", info_.ID);
  text("originalId", info_.OriginalID);
  text("name", info_.Name);
  text("type", info_.Type);
  if (info_.Version != 0) m.Set("version", info_.Version);
  return m;
}

InfoHolder& InfoHolder::SetAppCompatFileVersion(std::string_view version) {
  info_.AppCompatFileVersion = version;
  Changed();
  return *this;
}
InfoHolder& InfoHolder::SetAppFileVersion(std::string_view version) {
  info_.AppFileVersion = version;
  Changed();
  return *this;
}
// ---- Object ----

std::string Object::Rel() const {
  if (!rel_.empty()) return rel_;
  if (object_type_ == fileapi::kObjectTypeResource) return "resource";
  if (object_type_ == fileapi::kObjectTypeSharedItem) return "shared";
  return "data";
}

std::string Object::Path() {
  if (object_type_ == fileapi::kObjectTypeSharedItem) return PathToSharedObjectID(Type(), id_);
  return PathToDataObjectID(id_);
}

base::Result<std::string> Object::EntryPath(std::string_view leaf) {
  // JoinPath resolves nothing, so the check has to come before the join. With leaf "meta", a page
  // "p1" gives data/p1/meta and a shared item "c1" of type "colors" gives shared/colors/c1/meta.
  RETURN_IF_ERROR(CheckPathSegment("object id", id_));
  if (object_type_ != fileapi::kObjectTypeSharedItem) return internal::JoinPath({"data", id_, leaf});
  // Kept in a local so that the text checked is the text joined.
  const std::string type = Type();
  RETURN_IF_ERROR(CheckPathSegment("shared collection", type));
  return internal::JoinPath({"shared", type, id_, leaf});
}

void Object::ReadMeta(File& doc, bool missing_is_fresh) {
  logger::Default()->Logf("trying to read ({}) {} object meta", object_type_, id_);
  // The qualified name reaches the core's method; a bare ReadMeta would call this one again
  // without end.
  ObjectCore::ReadMeta(doc, missing_is_fresh);
}

base::Result<std::shared_ptr<ObjectMetaHolder>> Object::Meta() {
  std::shared_ptr<File> doc = Doc();
  Held& held = Hold();
  // Order matters: a stored entry is tried first, and a fresh holder is made only if that left
  // neither meta nor error, so defaults never hide a failed read. Without a document or tree the
  // fresh holder comes at once. A held error wins over a present holder.
  if (!held.meta && doc && doc->Tree()) ReadMeta(*doc, false);
  if (!held.meta && !held.err) held.meta = std::make_shared<ObjectMetaHolder>(weak_from_this());
  if (held.err) return std::unexpected(Wrapped("failed to read object meta "));
  return held.meta;
}

// ---- Resource ----

std::string Resource::ID() {
  // Equal id and digest mean settled, also when both are empty. Otherwise the id follows the
  // digest: a copy with id "img" and bytes "abc" gets the SHA-1 of "abc" as its id, and one with
  // no bytes in memory gets an empty id.
  if (id_ == sha_) return id_;
  if (sha_.empty()) {
    SetBytesSHA();
  } else {
    SetID(sha_);
  }
  return id_;
}

void Resource::SetStored(std::string id, std::string name, std::string type) {
  // Both members get the same text, so ID() returns it without hashing; LoadBytes needs that, as
  // it builds the path from the id before there are bytes. The copy must precede the move.
  sha_ = id;
  id_ = std::move(id);
  name_ = std::move(name);
  typ_ = std::move(type);
}

void Resource::SetCopied(std::string id, std::string name, std::string type, std::optional<std::string> bytes,
                         base::Error err) {
  // The digest is not set from the given id, which is what makes ID() work it out from the bytes.
  id_ = std::move(id);
  name_ = std::move(name);
  typ_ = std::move(type);
  bytes_ = std::move(bytes);
  err_ = std::move(err);
}

void Resource::SetID(std::string id) {
  if (id == id_) return;
  // The new id is in place before the manifest is told; the old one goes along as the key to
  // re-file from.
  std::string old_id = std::exchange(id_, std::move(id));
  dirty_ = true;
  ManifestChanged(old_id);
}

void Resource::SetBytesSHA() {
  if (bytes_ && !bytes_->empty()) {
    // The digest is set before the id, so an ID() call made during the re-keying finds both equal
    // and returns instead of starting over.
    sha_ = internal::SHA1Hex(*bytes_);
    SetID(sha_);
  } else {
    sha_.clear();
    SetID("");
  }
}

void Resource::LoadBytes() {
  // An empty string counts as loaded. A failure leaves the bytes unset, so a later call reads
  // again.
  if (bytes_) return;
  std::shared_ptr<File> doc = file_.lock();
  if (!doc || !doc->Tree()) return;
  const std::string id = ID();
  // The id becomes part of a tree path, so it is checked before anything is read.
  if (base::Error unsafe = CheckPathSegment("resource id", id)) {
    err_ = std::move(unsafe);
    return;
  }
  const std::string path = PathToResourceID(id);
  auto bytes = doc->Tree()->EntryBytes(path);
  if (!bytes) {
    err_ = bytes.error();
    if (internal::EntryMissing(*doc->Tree(), path)) logger::Default()->Errorf("resource {} not found", id);
    return;
  }
  // The digest is not compared with the id: the stored name is kept.
  bytes_ = std::move(*bytes);
  // Drops the error of an earlier failed attempt.
  err_ = {};
}

base::Result<std::string> Resource::BytesSHA() {
  // May read the tree, unlike ID(). Only the digest is stored here; the next ID() call sees the
  // difference and takes it over as the id.
  if (sha_.empty()) {
    auto bytes = Bytes();
    if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "failed to read data"));
    sha_ = internal::SHA1Hex(*bytes);
  }
  return sha_;
}

Resource& Resource::SetBytes(std::string bytes) {
  sha_.clear();
  bytes_ = std::move(bytes);
  dirty_ = true;
  std::shared_ptr<File> doc = file_.lock();
  // Marked here because SetID returns early when the new bytes have the old digest, and the
  // manifest would then hear nothing.
  if (doc && doc->LoadedManifest()) doc->LoadedManifest()->MarkDirty();
  SetBytesSHA();
  return *this;
}

Resource& Resource::SetName(std::string_view name) {
  name_ = name;
  // The id does not change with the name, so the entry is refreshed under its own key. ID() may
  // first settle a pending id, which makes the key passed the current one.
  ManifestChanged(ID());
  return *this;
}

Resource& Resource::SetType(std::string_view type) {
  typ_ = type;
  ManifestChanged(ID());
  return *this;
}

}  // namespace files::varnel::varnelv3

// Needs the member definitions from object_core_impl.h and has to stand outside the package's
// namespace, since the template belongs to another one.
template class files::varnel::internal::ObjectCore<files::varnel::varnelv3::Object,
                                                   files::varnel::varnelv3::ObjectVersion>;

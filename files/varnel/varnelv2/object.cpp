// The lazy objects, their meta records, the info record and resources.
#include <charconv>
#include <limits>

#include "base/json/record.h"
#include "files/fileapi/serializer.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/internal/object_core_impl.h"
#include "files/varnel/varnelv2/layout.h"
#include "files/varnel/varnelv2/model.h"
#include "foundation/logger/logger.h"

namespace files::varnel::varnelv2 {
namespace {

namespace json = base::json;
namespace logger = foundation::logger;

// Decimal text with an optional sign; 0 when it does not parse, the nearest
// limit beyond the int64 range.
int64_t ParseVersion(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || end != text.data() + text.size()) return 0;
  if (ec == std::errc::result_out_of_range) {
    return text.front() == '-' ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ec == std::errc() ? value : 0;
}

}  // namespace

// ---- ObjectMetaHolder ----

varnelv2::ObjectMeta& ObjectMetaHolder::Record() {
  if (!meta_) {
    std::shared_ptr<Object> owner = o_.lock();
    std::string id = owner ? owner->ID() : "";
    if (id.empty()) {
      id = NewID();
      if (owner) owner->SetIDField(id);
    }
    meta_ = NewObjectMeta(std::move(id), owner ? owner->InitialType() : "");
  }
  return *meta_;
}

std::string ObjectMetaHolder::AppFileVersion() {
  std::shared_ptr<Object> owner = o_.lock();
  std::shared_ptr<File> doc = owner ? owner->Doc() : nullptr;
  return doc ? doc->InfoRecord().AppFileVersion() : "";
}

json::Map ObjectMetaHolder::Map() {
  const varnelv2::ObjectMeta& r = Record();
  json::Map m;
  if (!r.ID.empty()) m.Set("id", r.ID);
  m.Set("meta", r.Meta);
  if (!r.Name.empty()) m.Set("name", r.Name);
  if (!r.Type.empty()) m.Set("type", r.Type);
  if (r.Version != 0) m.Set("version", r.Version);
  return m;
}

base::Result<std::string> ObjectMetaHolder::Bytes() {
  if (bytes_ && !dirty_) return *bytes_;
  ASSIGN_OR_RETURN(std::string bytes, json::EncodeRecord(Record()));
  bytes_ = bytes;
  return bytes;
}

// ---- InfoHolder ----

json::Map InfoHolder::Map() {
  json::Map m;
  m.Set("name", info_.Name);
  if (info_.AppFileVersion != 0) m.Set("applicationDocumentVersion", static_cast<double>(info_.AppFileVersion));
  if (info_.AppCompatFileVersion != 0) {
    m.Set("applicationCompatibilityVersion", static_cast<double>(info_.AppCompatFileVersion));
  }
  if (!info_.AppVersion.empty()) m.Set("applicationVersion", info_.AppVersion);
  m.Set("id", info_.ID);
  if (!info_.OriginalID.empty()) m.Set("originalId", info_.OriginalID);
  m.Set("type", info_.Type);
  if (info_.Version != 0) m.Set("version", info_.Version);
  return m;
}

InfoHolder& InfoHolder::SetAppCompatFileVersion(std::string_view version) {
  info_.AppCompatFileVersion = ParseVersion(version);
  dirty_ = true;
  return *this;
}
InfoHolder& InfoHolder::SetAppFileVersion(std::string_view version) {
  info_.AppFileVersion = ParseVersion(version);
  dirty_ = true;
  return *this;
}
InfoHolder& InfoHolder::SetAppPackage(json::Map package) {
  info_.AppPackage = std::move(package);
  dirty_ = true;
  return *this;
}

// ---- Object ----

std::string Object::Path() {
  if (ObjectType() == fileapi::kObjectTypeSharedItem) return PathToSharedObjectID(Type(), id_);
  return PathToDataObjectID(id_);
}

base::Result<std::string> Object::EntryPath(std::string_view leaf) {
  return ObjectEntryPath(ObjectType(), Type(), id_, leaf);
}

base::Result<std::shared_ptr<ObjectMetaHolder>> Object::Meta() {
  if (meta_written_) {
    return std::unexpected(base::Wrapf(fileapi::ErrContentWrittenOut, "meta record of {} - {}", id_, ObjectType()));
  }
  MetaOrNew();
  if (Err()) return std::unexpected(Wrapped("failed to read object meta "));
  return held_->meta;
}

void Object::ReleaseData(fileapi::Serializer& serializer) {
  if (!HoldsData() || Err()) return;
  Held& own = *held_;
  if (!own.bytes) {
    // The document may not hold the object yet: the serializer is given.
    base::Result<std::string> bytes = serializer.SerializeObject(Doc().get(), shell_, *own.data);
    if (!bytes) return;
    own.bytes = std::move(*bytes);
  }
  // Held for the document's lifetime: without the encoder's spare capacity.
  own.bytes->shrink_to_fit();
  own.data.reset();
  own_coding_ = true;
  from_tree_ = false;
}

base::Result<std::string> Object::WriteOutData(const fileapi::Object::EntrySink& sink,
                                               fileapi::Serializer& serializer) {
  if (written_out_) return WrittenDataPath();
  // Both paths as the object stands, before its record goes.
  ASSIGN_OR_RETURN(std::string path, EntryPath("data"));
  ASSIGN_OR_RETURN(std::string meta_path, EntryPath("meta"));
  // Held data goes to the sink as it is encoded, never whole; bytes go as
  // held, not copied.
  const bool encode = HoldsData() && !HoldsBytes() && !Err();
  // The SHA-1 is kept: the manifest and the callers that compare contents
  // still ask for it.
  std::optional<gitengine::plumbing::Hash> sha;
  if (!encode) {
    if (base::Result<std::string> known = BytesSHA(); !known) return std::unexpected(known.error());
    sha = sha_;
    // Loaded here should the SHA-1 have been known without them.
    if (!HoldsBytes()) LoadBytes();
    if (Err()) return std::unexpected(Wrapped("failed to read object data "));
  }
  if (!meta_written_) {
    ASSIGN_OR_RETURN(std::shared_ptr<ObjectMetaHolder> meta, Meta());
    ASSIGN_OR_RETURN(std::string meta_bytes, meta->Bytes());
    RETURN_IF_ERROR(sink(meta_path, fileapi::Object::WholeBlob(meta_bytes)));
    // The type word stays, as the manifest lists the object by it.
    typ_ = meta->Record().Type;
    held_->meta.reset();
    meta_written_ = true;
  }
  if (encode) {
    internal::SHA1Writer digest;
    // The serializer's own failure, told apart from the sink's.
    base::Error unencoded;
    base::Error written = sink(path, [&](const fileapi::Object::PieceWriter& piece) -> base::Error {
      base::Error refused;
      unencoded = serializer.SerializeObjectTo(Doc().get(), shell_, *held_->data, [&](std::string_view bytes) {
        digest.Write(bytes);
        refused = piece(bytes);
        return refused;
      });
      if (refused) unencoded = base::Error();
      return refused ? refused : unencoded;
    });
    if (unencoded) {
      // As Bytes would have: the failure sticks to the object.
      held_->err = std::move(unencoded);
      return std::unexpected(base::Wrap(Wrapped("failed to read object data "), "failed to read data"));
    }
    RETURN_IF_ERROR(std::move(written));
    sha = digest.Sum();
  } else {
    RETURN_IF_ERROR(
        sink(path, fileapi::Object::WholeBlob(HoldsBytes() ? std::string_view(*held_->bytes) : std::string_view())));
  }
  sha_ = sha;
  // Nothing else is held now: no data, no record, no failure, no path kept.
  held_.reset();
  written_out_ = true;
  return path;
}

std::optional<WrittenItem> Object::Written() const {
  if (!written_out_ || !meta_written_ || held_ || !sha_) return std::nullopt;
  return WrittenItem{.id = id_, .type = typ_, .sha = *sha_, .dirty = dirty_};
}

void Object::PutWrittenOut(const gitengine::plumbing::Hash& sha, bool dirty) {
  held_.reset();
  sha_ = sha;
  written_out_ = true;
  meta_written_ = true;
  dirty_ = dirty;
  own_coding_ = false;
  from_tree_ = false;
}

void Object::ForgetReadData() {
  if (!from_tree_ || Err()) return;
  if (held_) {
    held_->data.reset();
    held_->bytes.reset();
  }
  sha_.reset();
  own_coding_ = false;
  from_tree_ = false;
  dirty_ = false;
}

// ---- Resource ----

std::string Resource::Path() { return PathToResourceName(name_); }

void Resource::LoadBytes() {
  if (bytes_ || err_) return;
  std::shared_ptr<File> doc = file_.lock();
  if (!doc || !doc->Tree()) return;
  if (base::Error unsafe = CheckPathSegment("resource name", name_)) {
    err_ = std::move(unsafe);
    return;
  }
  const std::string path = Path();
  auto bytes = doc->Tree()->EntryBytes(path);
  if (!bytes) {
    err_ = bytes.error();
    if (internal::EntryMissing(*doc->Tree(), path)) logger::Default()->Errorf("resource {} not found", name_);
    return;
  }
  bytes_ = std::move(*bytes);
  if (sha_.empty()) SetBytesSHA(ID());
}

base::Result<std::string> Resource::BytesSHA() {
  if (!sha_.empty()) return sha_;
  LoadBytes();
  if (err_) return std::unexpected(base::Wrap(base::Wrap(err_, "failed to read resource"), "failed to read data"));
  if (sha_.empty()) SetBytesSHA(ID());
  return sha_;
}

void Resource::SetBytesSHA(const std::string& old_key) {
  sha_ = bytes_ && !bytes_->empty() ? internal::SHA1Hex(*bytes_) : std::string();
  ManifestChanged(old_key);
}

base::Result<std::string> Resource::WriteOutData(const fileapi::Object::EntrySink& sink) {
  if (!written_path_.empty()) return written_path_;
  RETURN_IF_ERROR(CheckPathSegment("resource name", name_));
  // The SHA-1 is the resource's key in the manifest: made before the bytes go.
  if (base::Result<std::string> sha = BytesSHA(); !sha) return std::unexpected(sha.error());
  if (err_) return std::unexpected(base::Wrap(err_, "failed to read resource"));
  std::string path = Path();
  RETURN_IF_ERROR(sink(path, fileapi::Object::WholeBlob(bytes_ ? std::string_view(*bytes_) : std::string_view())));
  bytes_.reset();
  written_path_ = std::move(path);
  return written_path_;
}

Resource& Resource::SetBytes(std::string bytes) {
  // The key from before the change, so that the manifest forgets the entry
  // under the former SHA rather than keeping it beside the new one.
  const std::string old_key = ID();
  written_path_.clear();
  sha_.clear();
  bytes_ = std::move(bytes);
  dirty_ = true;
  SetBytesSHA(old_key);
  return *this;
}

Resource& Resource::SetName(std::string_view name) {
  name_ = name;
  return *this;
}

Resource& Resource::SetType(std::string_view type) {
  typ_ = type;
  ManifestChanged(ID());
  return *this;
}

}  // namespace files::varnel::varnelv2

template class files::varnel::internal::ObjectCore<files::varnel::varnelv2::Object,
                                                   files::varnel::varnelv2::ObjectVersion>;

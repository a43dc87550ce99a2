// What the lazy objects of every format version share: the object's state
// (id, object type, type, document, meta holder, bytes, decoded data, SHA-1,
// failure), reading its data and meta entries from the document's tree on
// first use, encoding and decoding through the document's serializer, and
// the dependency look-ups in the document's manifest.
//
// `Derived` is the version's object class. It gives EntryPath(leaf), the
// path of one of the object's entries, and may replace the hooks below (name
// hiding: the core calls them on Derived):
//   ReadFromTree()  after the data entry was read into the bytes;
//   DecodeShell()   the object handed to the serializer when decoding;
//   Decoded()       after the bytes were decoded into data;
//   ContentSet()    after bytes or data were set from outside the tree;
//   ReadMeta(doc, missing_is_fresh)  the reading of the meta entry.
// `Version` (an ObjectVersion below) names the version's document `File`
// (ID, Tree, Serializer, LoadedManifest), its meta holder `MetaHolder`
// (Record, SetOwner and the fileapi setters), its decoder of a stored meta
// record `DecodeMeta` and its sentinels `ErrNoSerializer`, `ErrDataNotMap` and
// `ErrDataNotSlice`, and `kMissingMetaIsFresh`: whether a setter on an object
// without a stored meta entry starts a new record instead of failing.
//
// The members that are not defined here are defined in object_core_impl.h and
// instantiated once, in the version's object.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/object.h"
#include "gitengine/plumbing/hash.h"

namespace files::varnel::internal {

template <class FileType, class MetaHolderType, auto kDecodeMeta, const base::Error& kErrNoSerializer,
          const base::Error& kErrDataNotMap, const base::Error& kErrDataNotSlice, bool kMissingMetaIsFreshValue>
struct ObjectVersion {
  using File = FileType;
  using MetaHolder = MetaHolderType;
  static auto DecodeMeta(std::string_view bytes) { return kDecodeMeta(bytes); }
  static inline const base::Error& ErrNoSerializer = kErrNoSerializer;
  static inline const base::Error& ErrDataNotMap = kErrDataNotMap;
  static inline const base::Error& ErrDataNotSlice = kErrDataNotSlice;
  static constexpr bool kMissingMetaIsFresh = kMissingMetaIsFreshValue;
};

template <class Derived, class Version>
class ObjectCore : public std::enable_shared_from_this<Derived> {
 public:
  using File = typename Version::File;
  using MetaHolder = typename Version::MetaHolder;

  ObjectCore(std::string id, std::string_view object_type, std::string_view typ)
      : id_(std::move(id)), typ_(typ) {
    const std::string_view lasting = fileapi::LastingObjectType(object_type);
    object_type_ = lasting.data();
    object_type_size_ = static_cast<uint32_t>(lasting.size());
  }

  std::shared_ptr<File> Doc() const { return file_.lock(); }
  void SetFile(const std::shared_ptr<File>& file) { file_ = file; }
  // The shell that wraps this object, handed to the serializer.
  void SetShell(fileapi::Object* shell) { shell_ = shell; }

  const std::string& ID() const { return id_; }
  void SetIDField(std::string id) {
    KeepWrittenPath();
    id_ = std::move(id);
  }
  std::string_view ObjectType() const { return {object_type_, object_type_size_}; }
  std::string FileID() const;
  // The meta record's type when there is a meta holder, else the type the
  // object was made with.
  std::string Type();

  [[nodiscard]] base::Result<std::string> Bytes();
  [[nodiscard]] base::Result<std::string> BytesSHA();
  [[nodiscard]] base::Result<base::json::Value> Data();
  [[nodiscard]] base::Result<base::json::Map> DataAsMap();
  [[nodiscard]] base::Result<base::json::List> DataAsSlice();
  std::vector<std::shared_ptr<fileapi::Dependency>> Dependencies();
  std::vector<std::shared_ptr<fileapi::Dependency>> DependenciesIncludingIndirect();
  bool Dirty() const { return dirty_; }
  // The data entry the content was written to and dropped; empty while the
  // content is held (fileapi::Object's WrittenDataPath).
  std::string WrittenDataPath();
  // The meta holder for a setter: the stored record when the object has one
  // in its document's tree, else one made with the defaults (so too when the
  // record was written out with the content).
  MetaHolder& MetaOrNew();
  // The meta record went to the sink with the content and is not held.
  bool MetaWrittenOut() const { return meta_written_; }

  void SetBytes(std::string bytes);
  void SetData(base::json::Value data);
  // An object copied from another model keeps the failure of its source.
  void SetCopied(std::optional<std::string> bytes, base::Error err);
  void SetMeta(const std::shared_ptr<fileapi::ObjectMeta>& meta);
  void SetMetaHolder(std::shared_ptr<MetaHolder> meta);

  // The hooks' defaults.
  void ReadFromTree() {}
  fileapi::Object* DecodeShell() const { return shell_; }
  void Decoded() {}
  void ContentSet() {}

 protected:
  // Fills the held bytes from the data or the tree; the failure is kept.
  void LoadBytes();
  void ReadData(File& doc);
  // With `missing_is_fresh`, an entry that does not exist leaves no error
  // (a setter then starts a new record).
  void ReadMeta(File& doc, bool missing_is_fresh);
  base::Error Wrapped(std::string_view context) const;
  // ErrContentWrittenOut, naming the object and where its content went.
  base::Error WrittenOut();
  // Called before the id or the meta record may change: a written-out
  // object then keeps the path its content went to, which would no longer
  // follow from what it holds.
  void KeepWrittenPath();

  Derived& Self() { return static_cast<Derived&>(*this); }

  static inline const base::Error kNoError;

  // What the object holds of its content and meta record, and the failure
  // of reading them: apart from the object, as most objects of a large
  // document written out as it is read (Derived's WriteOutData) hold none of
  // it and keep only what names them.
  struct Held {
    std::shared_ptr<MetaHolder> meta;
    std::optional<base::json::Value> data;
    std::optional<std::string> bytes;
    // The path the written-out content went to, kept once the id or the
    // type may change (KeepWrittenPath).
    std::string written_path;
    base::Error err;
  };
  // The held parts, made empty on first need.
  Held& Hold() {
    if (!held_) held_ = std::make_unique<Held>();
    return *held_;
  }
  const base::Error& Err() const { return held_ ? held_->err : kNoError; }
  bool HoldsBytes() const { return held_ && held_->bytes; }
  bool HoldsData() const { return held_ && held_->data; }

  std::weak_ptr<File> file_;
  std::string id_;
  // The object type (ObjectType()), which lasts as long as the process, as
  // its start here and its size at the end: a view would have cost each
  // object 8 bytes more and so a larger block, which thousands of page items
  // of a large document each take.
  const char* object_type_;
  std::string typ_;
  // The SHA-1 of the bytes, once known.
  std::optional<gitengine::plumbing::Hash> sha_;
  // The content went to the sink (Derived's WriteOutData) and is not held.
  // Its path follows from the object type, the type and the id, so it is
  // worked out when asked instead of being held by every object of a large
  // document; Held's written_path keeps it only once one of those may change.
  bool written_out_ = false;
  bool meta_written_ = false;
  bool dirty_ = false;
  std::unique_ptr<Held> held_;  // null while nothing is held
  fileapi::Object* shell_ = nullptr;
  uint32_t object_type_size_;
};

}  // namespace files::varnel::internal

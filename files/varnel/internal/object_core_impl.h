// The members of ObjectCore that read, encode and decode; included only by
// the object.cpp of each format version, which instantiates the core once.
#pragma once

#include "files/fileapi/serializer.h"
#include "files/varnel/internal/dependents.h"
#include "files/varnel/internal/digest.h"
#include "files/varnel/internal/object_core.h"
#include "foundation/logger/logger.h"
#include "store/storeapi/storeapi.h"

namespace files::varnel::internal {

// Whether a failed read was for want of the entry (each kind of tree reports
// that its own way, so the tree is asked).
inline bool EntryMissing(store::storeapi::Tree& tree, std::string_view path) {
  // When the existence check itself fails the answer is false, so the caller treats the read as an
  // ordinary failure, not as a missing entry.
  auto exists = tree.EntryExists(path);
  return exists && !*exists;
}

template <class Derived, class Version>
std::string ObjectCore<Derived, Version>::FileID() const {
  // The object holds its document weakly, so the document may be gone; the id is then empty.
  std::shared_ptr<File> doc = Doc();
  return doc ? doc->ID() : "";
}

template <class Derived, class Version>
std::string ObjectCore<Derived, Version>::Type() {
  // Looks only at a holder already in memory and does not read the meta entry from the tree.
  return held_ && held_->meta ? held_->meta->Record().Type : typ_;
}

template <class Derived, class Version>
std::string ObjectCore<Derived, Version>::WrittenDataPath() {
  if (!written_out_) return {};
  // A kept path goes first, since the id or type may have changed after the content was written.
  if (held_ && !held_->written_path.empty()) return held_->written_path;
  // It was worked out from the same id and type when the content went out.
  base::Result<std::string> path = Self().EntryPath("data");
  return path ? std::move(*path) : std::string();
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::KeepWrittenPath() {
  // The first kept path wins. Content written under id "a" keeps that path when the object is
  // renamed to "b" and then to "c".
  if (!written_out_ || (held_ && !held_->written_path.empty())) return;
  std::string path = WrittenDataPath();
  Hold().written_path = std::move(path);
}

template <class Derived, class Version>
base::Error ObjectCore<Derived, Version>::WrittenOut() {
  return base::Wrapf(fileapi::ErrContentWrittenOut, "{} - {} at {}", id_, ObjectType(), WrittenDataPath());
}

template <class Derived, class Version>
base::Error ObjectCore<Derived, Version>::Wrapped(std::string_view context) const {
  // Without a failure the result is an empty error. Otherwise the context is followed by the id
  // and object type, as in "failed to read object data 7 - page" for id "7" and type "page".
  if (!Err()) return {};
  return base::Wrap(Err(), std::string(context) + id_ + " - " + std::string(ObjectType()));
}

// Looks for the bytes in a fixed order: those already held, then the held data encoded, then the
// data entry of the tree. Encoding leaves the data in place, so both forms may be held afterwards.
template <class Derived, class Version>
void ObjectCore<Derived, Version>::LoadBytes() {
  // A kept failure is final for this call: nothing is read again, and the callers report the old
  // error.
  if (Err()) {
    foundation::logger::Default()->Logf("object ({}) {} had error before reading bytes", ObjectType(), id_);
    return;
  }
  std::shared_ptr<File> doc = Doc();
  Held& held = Hold();
  if (!held.bytes && held.data && doc) {
    if (const std::shared_ptr<fileapi::Serializer>& serializer = doc->Serializer()) {
      auto bytes = serializer->SerializeObject(doc.get(), shell_, *held.data);
      if (bytes) {
        held.bytes = std::move(*bytes);
      } else {
        held.err = bytes.error();
      }
    } else if (const std::string* text = held.data->IfText()) {
      held.bytes = *text;
    }
  }
  // The error test matters after a failed encoding: reading the tree then would replace the held
  // data with the stored entry.
  if (!held.err && !held.bytes && doc && doc->Tree()) ReadData(*doc);
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::ReadData(File& doc) {
  auto path = Self().EntryPath("data");
  if (!path) {
    Hold().err = path.error();
    return;
  }
  auto bytes = doc.Tree()->EntryBytes(*path);
  if (!bytes) {
    Hold().err = bytes.error();
    // Only a missing entry is logged here; the error is kept for the caller in either case.
    if (EntryMissing(*doc.Tree(), *path)) foundation::logger::Default()->Errorf("object bytes {} not found", id_);
    return;
  }
  Held& held = Hold();
  // The decoded data and the hash belong to earlier content, so they go before the new bytes come
  // in.
  held.data.reset();
  sha_.reset();
  held.bytes = std::move(*bytes);
  // The hook runs once the bytes are in place, so a version's class can work on them.
  Self().ReadFromTree();
}

template <class Derived, class Version>
base::Result<std::string> ObjectCore<Derived, Version>::Bytes() {
  if (written_out_) return std::unexpected(WrittenOut());
  LoadBytes();
  if (Err()) return std::unexpected(Wrapped("failed to read object data "));
  // No bytes and no failure, as for a new object without a document, gives an empty string and not
  // an error.
  return HoldsBytes() ? *held_->bytes : std::string();
}

template <class Derived, class Version>
base::Result<std::string> ObjectCore<Derived, Version>::BytesSHA() {
  // A known hash is answered first, so it remains available after the content has been written out
  // and dropped.
  if (sha_) return sha_->String();
  LoadBytes();
  if (Err()) return std::unexpected(base::Wrap(Wrapped("failed to read object data "), "failed to read data"));
  sha_ = SHA1(HoldsBytes() ? std::string_view(*held_->bytes) : std::string_view());
  return sha_->String();
}

template <class Derived, class Version>
base::Result<base::json::Value> ObjectCore<Derived, Version>::Data() {
  // Data already decoded needs neither document nor serializer, so it is answered before those
  // checks.
  if (HoldsData()) return *held_->data;
  if (written_out_) return std::unexpected(WrittenOut());
  std::shared_ptr<File> doc = Doc();
  if (!doc || !doc->Serializer()) return std::unexpected(Version::ErrNoSerializer);
  LoadBytes();
  if (Err()) return std::unexpected(base::Wrap(Wrapped("failed to read object data "), "failed to get object bytes"));
  Held& held = Hold();
  // An object without content succeeds with a default-made value; std::in_place builds it inside
  // the result.
  if (!held.bytes) return base::Result<base::json::Value>(std::in_place);
  auto data = doc->Serializer()->DeserializeObject(doc.get(), Self().DecodeShell(), *held.bytes);
  // This failure is returned but not kept, and the bytes stay held, so a later call decodes them
  // again.
  if (!data) return std::unexpected(base::Wrap(data.error(), "failed to deserialize data"));
  // From here the data is the only form held, and LoadBytes encodes it when bytes are wanted. The
  // hash goes too, as the new encoding may differ from the bytes that were read.
  held.bytes.reset();
  sha_.reset();
  Self().Decoded();
  held.data = std::move(*data);
  // Decoding alone marks the object dirty, even if the caller only reads the data.
  dirty_ = true;
  return *held.data;
}

template <class Derived, class Version>
base::Result<base::json::Map> ObjectCore<Derived, Version>::DataAsMap() {
  ASSIGN_OR_RETURN(base::json::Value data, Data());
  // The caller gets a copy, so a change to it reaches the object only through SetData.
  if (const base::json::Map* m = data.IfMap()) return *m;
  return std::unexpected(Version::ErrDataNotMap);
}

template <class Derived, class Version>
base::Result<base::json::List> ObjectCore<Derived, Version>::DataAsSlice() {
  ASSIGN_OR_RETURN(base::json::Value data, Data());
  if (const base::json::List* l = data.IfList()) return *l;
  return std::unexpected(Version::ErrDataNotSlice);
}

template <class Derived, class Version>
std::vector<std::shared_ptr<fileapi::Dependency>> ObjectCore<Derived, Version>::Dependencies() {
  std::shared_ptr<File> doc = Doc();
  if (!doc || !doc->LoadedManifest()) return {};
  const auto* deps = doc->LoadedManifest()->DependenciesOf(id_);
  // An id the manifest has no entry for gives an empty list, just as a manifest that is not loaded
  // does.
  if (deps == nullptr) return {};
  return {deps->begin(), deps->end()};
}

template <class Derived, class Version>
std::vector<std::shared_ptr<fileapi::Dependency>> ObjectCore<Derived, Version>::DependenciesIncludingIndirect() {
  std::shared_ptr<File> doc = Doc();
  if (!doc || !doc->LoadedManifest()) return {};
  auto& manifest = *doc->LoadedManifest();
  // Starts from the direct dependencies and looks further ids up in the same manifest. The lambda
  // holds the manifest by reference, so doc has to stay in scope until the call returns.
  return WithIndirect(Dependencies(), [&](const std::string& id) { return manifest.DependenciesOf(id); });
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::ReadMeta(File& doc, bool missing_is_fresh) {
  auto path = Self().EntryPath("meta");
  if (!path) {
    Hold().err = path.error();
    return;
  }
  auto bytes = doc.Tree()->EntryBytes(*path);
  if (!bytes) {
    if (EntryMissing(*doc.Tree(), *path)) {
      // Leaves neither a holder nor an error, which lets MetaOrNew make a record with the
      // defaults.
      if (missing_is_fresh) return;
      foundation::logger::Default()->Errorf("object meta {} not found", id_);
    }
    Hold().err = bytes.error();
    return;
  }
  auto record = Version::DecodeMeta(*bytes);
  if (!record) {
    Hold().err = record.error();
    return;
  }
  // The holder points back to its object weakly; a shared pointer would form a cycle, as the
  // object owns the holder.
  Hold().meta = std::make_shared<MetaHolder>(this->weak_from_this(), std::move(*record));
}

template <class Derived, class Version>
typename Version::MetaHolder& ObjectCore<Derived, Version>::MetaOrNew() {
  // A stored record is loaded before a setter changes it, so that what it
  // holds beyond the changed field is written back rather than lost. When
  // it cannot be read, that failure sticks and the write reports it.
  KeepWrittenPath();
  std::shared_ptr<File> doc = Doc();
  meta_written_ = false;
  Held& held = Hold();
  if (!held.meta && !held.err && doc && doc->Tree()) Self().ReadMeta(*doc, Version::kMissingMetaIsFresh);
  // A holder is made even after a failed read, because the setters need a reference to work on;
  // the failure stays in held.err.
  if (!held.meta) held.meta = std::make_shared<MetaHolder>(this->weak_from_this());
  return *held.meta;
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::SetBytes(std::string bytes) {
  written_out_ = false;
  Held& held = Hold();
  // The object holds its content again, so the path kept for the written-out content no longer
  // applies.
  held.written_path.clear();
  held.bytes = std::move(bytes);
  sha_.reset();
  held.data.reset();
  Self().ContentSet();
  dirty_ = true;
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::SetData(base::json::Value data) {
  written_out_ = false;
  Held& held = Hold();
  held.written_path.clear();
  // Dropping the old bytes makes LoadBytes encode the new data; it would otherwise go on returning
  // them.
  held.bytes.reset();
  sha_.reset();
  held.data = std::move(data);
  Self().ContentSet();
  dirty_ = true;
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::SetCopied(std::optional<std::string> bytes, base::Error err) {
  written_out_ = false;
  Held& held = Hold();
  held.written_path.clear();
  held.bytes = std::move(bytes);
  held.err = std::move(err);
  Self().ContentSet();
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::SetMetaHolder(std::shared_ptr<MetaHolder> meta) {
  // Must come before the holder changes: the new record may carry another type, and the path of
  // written-out content is worked out from the type.
  KeepWrittenPath();
  meta->SetOwner(this->weak_from_this());
  Hold().meta = std::move(meta);
  meta_written_ = false;
}

template <class Derived, class Version>
void ObjectCore<Derived, Version>::SetMeta(const std::shared_ptr<fileapi::ObjectMeta>& meta) {
  // A holder of this version is taken over as it is and shared with the caller. Other metadata is
  // copied field by field into a new holder below, so later changes to the source do not show
  // here. The argument must not be null.
  if (auto own = std::dynamic_pointer_cast<MetaHolder>(meta)) {
    SetMetaHolder(std::move(own));
    return;
  }
  KeepWrittenPath();
  std::shared_ptr<MetaHolder>& own = Hold().meta;
  own = std::make_shared<MetaHolder>(this->weak_from_this());
  meta_written_ = false;
  own->SetID(meta->ID())
      .SetName(meta->Name())
      .SetType(meta->Type())
      .SetVersion(meta->Version())
      .SetAppFileVersion(meta->AppFileVersion())
      .SetExtra(meta->Meta());
}

}  // namespace files::varnel::internal

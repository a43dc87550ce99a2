// The conversions into a version's model that every format version shares:
// an object of the model is taken over itself and bound to the document; one
// of another implementation is copied. `Shell` is the version's object shell
// template (Shell<Iface>::Obj() gives its LazyObject).
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "files/fileapi/object.h"
#include "files/varnel/internal/stored_record.h"

namespace files::varnel::internal {

// The LazyObject behind a shell of the model; null for other implementations.
template <template <class> class Shell, class LazyObject>
std::shared_ptr<LazyObject> OwnObject(fileapi::Object& object) {
  if (auto* page = dynamic_cast<Shell<fileapi::Page>*>(&object)) return page->Obj();
  if (auto* item = dynamic_cast<Shell<fileapi::PageItem>*>(&object)) return item->Obj();
  if (auto* shared = dynamic_cast<Shell<fileapi::SharedItem>*>(&object)) return shared->Obj();
  return nullptr;
}

// `object` itself when it is the model's `Own` (bound to `file`), else
// `copy()`.
template <class Own, class File, class Iface, class Copy>
std::shared_ptr<Own> OwnOrCopy(const std::shared_ptr<File>& file, const std::shared_ptr<Iface>& object, Copy&& copy) {
  if (auto own = std::dynamic_pointer_cast<Own>(object)) {
    own->SetFile(file);
    return own;
  }
  return copy();
}

// `item` itself when it is the model's `Own` (its object bound to `file`),
// else a new `Own` over a copy of its object (the version's
// Own::Lazy::From).
template <class Own, class File, class Iface>
std::shared_ptr<Own> ItemFrom(const std::shared_ptr<File>& file, const std::shared_ptr<Iface>& item) {
  if (auto own = std::dynamic_pointer_cast<Own>(item)) {
    own->Obj()->SetFile(file);
    return own;
  }
  return std::make_shared<Own>(Own::Lazy::From(file, *item));
}

// The members of another implementation's meta that every version's record
// keeps.
inline ObjectMetaRecord MetaRecordFrom(fileapi::ObjectMeta& meta) {
  return ObjectMetaRecord{
      .ID = meta.ID(), .Meta = meta.Meta(), .Name = meta.Name(), .Type = meta.Type(), .Version = meta.Version()};
}

// The model's own object of `object` bound to `file`; for another
// implementation a new one from `make()`, bound, holding the other's bytes
// and meta (a meta holder of the model taken over, another's copied into a
// detached one over `record_from(meta)`), or the failure of reading either.
template <template <class> class Shell, class LazyObject, class File, class Make, class RecordFrom>
std::shared_ptr<LazyObject> ObjectFrom(const std::shared_ptr<File>& file, fileapi::Object& object, Make&& make,
                                       RecordFrom&& record_from) {
  using MetaHolder = typename LazyObject::MetaHolder;
  if (std::shared_ptr<LazyObject> own = OwnObject<Shell, LazyObject>(object)) {
    own->SetFile(file);
    return own;
  }
  std::shared_ptr<LazyObject> o = make();
  o->SetFile(file);
  auto meta = object.Meta();
  if (!meta) {
    o->SetCopied(std::nullopt, meta.error());
    return o;
  }
  if (const std::shared_ptr<fileapi::ObjectMeta>& other = *meta) {
    auto own = std::dynamic_pointer_cast<MetaHolder>(other);
    o->SetMetaHolder(own ? own : std::make_shared<MetaHolder>(std::weak_ptr<LazyObject>(), record_from(*other)));
  }
  auto bytes = object.Bytes();
  if (bytes) {
    o->SetCopied(std::move(*bytes), {});
  } else {
    o->SetCopied(std::nullopt, bytes.error());
  }
  return o;
}

}  // namespace files::varnel::internal

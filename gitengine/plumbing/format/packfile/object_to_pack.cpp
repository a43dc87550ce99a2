/*
 * Keeps an entry's type, id and size answerable while its content comes and goes. The getters
 * prefer the whole object, then the metadata saved from it, and last what the delta or its base
 * can tell. SetDelta and BackToOriginal switch between the two written forms.
 */
#include "gitengine/plumbing/format/packfile/object_to_pack.h"

#include "base/error.h"

namespace gitengine::plumbing::format::packfile {

ObjectType ObjectToPack::Type() const {
  if (Original) return Original->Type();
  if (resolved_original_) return original_type_;
  if (Base) return Base->Type();
  if (Object) return Object->Type();
  throw base::Panic("cannot get type");
}

plumbing::Hash ObjectToPack::Hash() const {
  if (Original) return Original->Hash();
  if (resolved_original_) return original_hash_;
  if (const auto* d = dynamic_cast<const DeltaObject*>(Object.get())) return d->ActualHash();
  throw base::Panic("cannot get hash");
}

int64_t ObjectToPack::Size() const {
  if (Original) return Original->Size();
  if (resolved_original_) return original_size_;
  if (const auto* d = dynamic_cast<const DeltaObject*>(Object.get())) return d->ActualSize();
  throw base::Panic("cannot get ObjectToPack size");
}

// The base must be non-null. Depth is taken once: on a base of depth 2 it becomes 3, and later
// changes to the base do not reach it.
void ObjectToPack::SetDelta(ObjectToPack* base, std::shared_ptr<EncodedObject> delta) {
  Object = std::move(delta);
  Base = base;
  Depth = base->Depth + 1;
}

void ObjectToPack::SetOriginal(std::shared_ptr<EncodedObject> obj) {
  Original = std::move(obj);
  SaveOriginalMetadata();
}

void ObjectToPack::SaveOriginalMetadata() {
  if (Original) SetMetadata(Original->Hash(), Original->Type(), Original->Size());
}

void ObjectToPack::SetMetadata(const plumbing::Hash& hash, ObjectType type, int64_t size) {
  original_type_ = type;
  original_size_ = size;
  original_hash_ = hash;
  resolved_original_ = true;
}

void ObjectToPack::Release() {
  // Has to come before the reset, which drops the source of these values.
  SaveOriginalMetadata();
  Original.reset();
  if (!Base) Object.reset();
}

void ObjectToPack::BackToOriginal() {
  if (Base && Original) {
    Object = Original;
    Base = nullptr;
    Depth = 0;
  }
}

}  // namespace gitengine::plumbing::format::packfile

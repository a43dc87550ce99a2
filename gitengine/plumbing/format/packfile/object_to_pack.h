// One object of a pack being written: what will be written (the whole object
// or a delta), its delta base, and its write state. Shared by the delta
// selector and the encoder.
#pragma once

#include <cstdint>
#include <memory>

#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object.h"

namespace gitengine::plumbing::format::packfile {

struct ObjectToPack {
  // What will be written: the whole object, or a delta. Absent for a delta
  // the storage holds against Base until it must be read again (its stored
  // bytes are copied as they are otherwise).
  std::shared_ptr<EncodedObject> Object;
  // The whole object; absent for an object known by its stored entry's
  // headers until it is restored, and released again (with Object, for a
  // whole object) once the selector's window has passed it, so that a
  // pack's objects are not all held at once.
  std::shared_ptr<EncodedObject> Original;
  // The delta base when Object is a delta to be written as such; owned by
  // the same list.
  ObjectToPack* Base = nullptr;
  // 0 not yet handled, 1 being written, above 1 written at that pack offset.
  int64_t Offset = 0;
  // Length of the delta chain below this object; 0 for a whole object.
  int Depth = 0;
  // The storage's pack that holds this object whole, -1 for none.
  int WholeInPack = -1;

  // Of the whole object, also once Original is released. An object that
  // never had a representation is a broken invariant (base::Panic).
  ObjectType Type() const;
  plumbing::Hash Hash() const;
  int64_t Size() const;

  bool IsDelta() const { return Base != nullptr; }
  void SetDelta(ObjectToPack* base, std::shared_ptr<EncodedObject> delta);
  void SetOriginal(std::shared_ptr<EncodedObject> obj);
  void SaveOriginalMetadata();
  // The whole object's id, type and size, known without its content.
  void SetMetadata(const plumbing::Hash& hash, ObjectType type, int64_t size);
  // Lets the whole form go, keeping its type, size and id; a whole object
  // also lets go of Object, which the storage gives again when needed.
  void Release();
  // Turns a delta back into its whole object, when that is at hand.
  void BackToOriginal();
  bool IsWritten() const { return Offset > 1; }
  void MarkWantWrite() { Offset = 1; }
  bool WantWrite() const { return Offset == 1; }

 private:
  // Largest first, so that a pack's thousands of entries carry no padding.
  int64_t original_size_ = 0;
  plumbing::Hash original_hash_;
  ObjectType original_type_ = ObjectType::Invalid;
  bool resolved_original_ = false;
};

}  // namespace gitengine::plumbing::format::packfile

// Storages made of parts: the object and reference calls of a whole storage
// go to the part that implements them. `Derived` names its parts by
// Objects() and References() (each also as const), and the calls are bound
// at compile time, so a forwarded call costs no more than a direct one.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "gitengine/plumbing/storer/object.h"
#include "gitengine/plumbing/storer/reference.h"

namespace gitengine::plumbing::storer {

// The EncodedObjectStorer calls of `Base` (an interface that includes it).
template <class Derived, class Base>
class ForwardEncodedObjects : public Base {
 public:
  std::shared_ptr<plumbing::EncodedObject> NewEncodedObject() override { return Objects().NewEncodedObject(); }
  base::Result<plumbing::Hash> SetEncodedObject(std::shared_ptr<plumbing::EncodedObject> obj) override {
    return Objects().SetEncodedObject(std::move(obj));
  }
  base::Result<std::shared_ptr<plumbing::EncodedObject>> EncodedObject(plumbing::ObjectType t,
                                                                       const plumbing::Hash& h) override {
    return Objects().EncodedObject(t, h);
  }
  base::Result<std::unique_ptr<EncodedObjectIter>> IterEncodedObjects(plumbing::ObjectType t) override {
    return Objects().IterEncodedObjects(t);
  }
  base::Error HasEncodedObject(const plumbing::Hash& h) override { return Objects().HasEncodedObject(h); }
  base::Result<int64_t> EncodedObjectSize(const plumbing::Hash& h) override { return Objects().EncodedObjectSize(h); }
  // The const cast is written out because the private Objects() below is not const, so this call
  // needs the const Objects() of `Derived`. EncodedObjectStorer has a default that returns false,
  // so without this override a whole storage could still compile and would deny concurrent reads
  // that its part allows.
  bool ConcurrentReads() const override { return static_cast<const Derived&>(*this).Objects().ConcurrentReads(); }

 private:
  // `Derived` must declare an Objects() of its own that can be called from here and returns a
  // reference, since `auto&` does not bind to a plain temporary. The return type is worked out
  // only when the body is instantiated, which lets `Derived` name this class as a base while still
  // incomplete. The part is used by method names alone and need not derive from `Base`.
  auto& Objects() { return static_cast<Derived&>(*this).Objects(); }
};

// The ReferenceStorer calls of `Base` (an interface that includes it).
template <class Derived, class Base>
class ForwardReferences : public Base {
 public:
  base::Error SetReference(std::shared_ptr<const plumbing::Reference> ref) override {
    return References().SetReference(std::move(ref));
  }
  // Check and store go to the part as one call. Doing them here as Reference() and then
  // SetReference() would leave a gap in which another writer could change the reference.
  base::Error CheckAndSetReference(std::shared_ptr<const plumbing::Reference> ref,
                                   std::shared_ptr<const plumbing::Reference> old) override {
    return References().CheckAndSetReference(std::move(ref), std::move(old));
  }
  base::Result<std::shared_ptr<const plumbing::Reference>> Reference(const plumbing::ReferenceName& name) override {
    return References().Reference(name);
  }
  base::Result<std::unique_ptr<ReferenceIter>> IterReferences() override { return References().IterReferences(); }
  base::Error RemoveReference(const plumbing::ReferenceName& name) override {
    return References().RemoveReference(name);
  }
  base::Result<int> CountLooseRefs() override { return References().CountLooseRefs(); }
  base::Error PackRefs() override { return References().PackRefs(); }

 private:
  auto& References() { return static_cast<Derived&>(*this).References(); }
};

// The calls of a storage on disk beyond whole objects: stored deltas and entries, loose
// objects, packs, pack writers and quarantines.
template <class Derived>
class ForwardPackedObjects : public DeltaObjectStorer,
                             public StoredEntryStorer,
                             public LooseObjectStorer,
                             public PackedObjectStorer,
                             public PackfileWriterStorer,
                             public QuarantineStorer {
 public:
  base::Result<std::shared_ptr<plumbing::EncodedObject>> DeltaObject(plumbing::ObjectType t,
                                                                     const plumbing::Hash& h) override {
    return Objects().DeltaObject(t, h);
  }
  // The part writes straight into the caller's `out`, so the entry's bytes are not copied on the
  // way.
  base::Error ReadStoredEntry(const plumbing::Hash& h, StoredEntry& out) override {
    return Objects().ReadStoredEntry(h, out);
  }
  base::Error ReadStoredObjectInfo(const plumbing::Hash& h, StoredObjectInfo& out) override {
    return Objects().ReadStoredObjectInfo(h, out);
  }
  // Errors from `fn`, ErrStop among them, are not looked at here: the part runs the walk and has
  // to turn ErrStop into success itself.
  base::Error ForEachObjectHash(const std::function<base::Error(const plumbing::Hash&)>& fn) override {
    return Objects().ForEachObjectHash(fn);
  }
  base::Result<std::chrono::system_clock::time_point> LooseObjectTime(const plumbing::Hash& h) override {
    return Objects().LooseObjectTime(h);
  }
  base::Error DeleteLooseObject(const plumbing::Hash& h) override { return Objects().DeleteLooseObject(h); }
  base::Result<std::vector<plumbing::Hash>> ObjectPacks() override { return Objects().ObjectPacks(); }
  // `t` must arrive unchanged, because its zero value has a meaning of its own. By the interface's
  // rule a pack modified at 10:00 stays for a `t` of 09:00 and goes for 11:00, while a
  // default-constructed time point removes it whatever its age.
  base::Error DeleteOldObjectPackAndIndex(const plumbing::Hash& pack,
                                          std::chrono::system_clock::time_point t) override {
    return Objects().DeleteOldObjectPackAndIndex(pack, t);
  }
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriter() override { return Objects().PackfileWriter(); }
  base::Result<std::unique_ptr<base::WriteCloser>> PackfileWriterWithProgress(
      std::shared_ptr<plumbing::progress::Collector> collector) override {
    return Objects().PackfileWriterWithProgress(std::move(collector));
  }
  base::Result<std::unique_ptr<ObjectQuarantine>> NewQuarantine() override { return Objects().NewQuarantine(); }

 private:
  // A storage that also uses ForwardEncodedObjects inherits two Objects() helpers; the one it
  // declares itself hides both, so the call below is not ambiguous. ReadHolder is not among the
  // interfaces forwarded here, so a storage that should answer HoldReads() has to add that base
  // itself.
  auto& Objects() { return static_cast<Derived&>(*this).Objects(); }
};

}  // namespace gitengine::plumbing::storer

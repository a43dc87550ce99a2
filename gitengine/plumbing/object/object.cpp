/*
 * Turns stored objects into typed ones. GetObject looks an id up under any type and passes the
 * result to DecodeObject, which picks the decoder by the stored type; NewObjectIter applies the
 * same choice to a stream. The storage pointer is kept, not owned, by the iterator.
 */
#include "gitengine/plumbing/object/object.h"

#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/commit.h"
#include "gitengine/plumbing/object/tag.h"
#include "gitengine/plumbing/object/tree.h"

namespace gitengine::plumbing::object {

base::Result<std::shared_ptr<Object>> GetObject(storer::EncodedObjectStorer* s, const plumbing::Hash& h) {
  ASSIGN_OR_RETURN(auto o, s->EncodedObject(ObjectType::Any, h));
  return DecodeObject(s, std::move(o));
}

base::Result<std::shared_ptr<Object>> DecodeObject(storer::EncodedObjectStorer* s,
                                                   std::shared_ptr<plumbing::EncodedObject> o) {
  switch (o->Type()) {
    case ObjectType::Commit: return DecodeCommit(s, std::move(o));
    case ObjectType::Tree: return DecodeTree(s, std::move(o));
    case ObjectType::Blob: return DecodeBlob(std::move(o));
    case ObjectType::Tag: return DecodeTag(s, std::move(o));
    default: return std::unexpected(plumbing::ErrInvalidType);
  }
}

ObjectIter NewObjectIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter) {
  return ObjectIter(std::move(iter), [s](std::shared_ptr<plumbing::EncodedObject> o)
                                         -> base::Result<std::shared_ptr<Object>> {
    auto decoded = DecodeObject(s, std::move(o));
    // Null tells the iterator to pass over the object, while other failures reach the caller. A
    // tag whose own type line gives ErrInvalidType is passed over as well.
    if (!decoded && base::Is(decoded.error(), plumbing::ErrInvalidType)) return nullptr;
    return decoded;
  });
}

}  // namespace gitengine::plumbing::object

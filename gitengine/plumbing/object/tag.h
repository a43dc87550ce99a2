// Annotated tags: a name, the tagged object, the tagger, a message and an
// optional OpenPGP signature.
#pragma once

#include <memory>
#include <string>

#include "gitengine/plumbing/object/blob.h"
#include "gitengine/plumbing/object/object.h"
#include "gitengine/plumbing/object/openpgp.h"
#include "gitengine/plumbing/object/signature.h"

namespace gitengine::plumbing::object {

class Commit;
class Tree;

class Tag : public Object {
 public:
  plumbing::Hash Hash;
  std::string Name;
  Signature Tagger;
  std::string Message;
  std::string PGPSignature;  // armored, each line ending with "\n"; empty when unsigned
  plumbing::ObjectType TargetType = ObjectType::Invalid;
  plumbing::Hash Target;

  // ErrUnsupportedObject on a non-tag; ErrInvalidType for an unknown "type".
  base::Error Decode(std::shared_ptr<plumbing::EncodedObject> o) override;
  base::Error Encode(plumbing::EncodedObject& o) const override;
  [[nodiscard]] base::Error EncodeWithoutSignature(plumbing::EncodedObject& o) const;
  plumbing::Hash ID() const override { return Hash; }
  plumbing::ObjectType Type() const override { return ObjectType::Tag; }

  // The tagged commit, tree (also a tagged commit's) or blob;
  // ErrUnsupportedObject for a target of another type.
  base::Result<std::shared_ptr<object::Commit>> Commit() const;
  base::Result<std::shared_ptr<object::Tree>> Tree() const;
  base::Result<std::shared_ptr<object::Blob>> Blob() const;
  // The tagged object, whatever its type.
  base::Result<std::shared_ptr<object::Object>> Object() const;
  std::string String() const;
  base::Result<Entity> Verify(std::string_view armored_key_ring) const;

 private:
  friend base::Result<std::shared_ptr<Tag>> DecodeTag(storer::EncodedObjectStorer* s,
                                                      std::shared_ptr<plumbing::EncodedObject> o);
  base::Error EncodeTo(plumbing::EncodedObject& o, bool include_signature) const;

  storer::EncodedObjectStorer* s_ = nullptr;
};

base::Result<std::shared_ptr<Tag>> GetTag(storer::EncodedObjectStorer* s, const plumbing::Hash& h);
base::Result<std::shared_ptr<Tag>> DecodeTag(storer::EncodedObjectStorer* s,
                                             std::shared_ptr<plumbing::EncodedObject> o);

// Decodes each object as a tag; a non-tag fails with ErrUnsupportedObject.
using TagIter = DecodedObjectIter<Tag>;
TagIter NewTagIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter);

}  // namespace gitengine::plumbing::object

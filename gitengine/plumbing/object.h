// Objects in their stored form: the currency between every storage and every
// format of the git engine.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "base/io.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object_type.h"

namespace gitengine::plumbing {

// An object with its type, size and raw content. Stores hand them out as
// std::shared_ptr<EncodedObject>. The const operations may be called from
// several threads once the content is complete.
class EncodedObject {
 public:
  virtual ~EncodedObject() = default;
  virtual plumbing::Hash Hash() const = 0;
  // A stream over the content; it must not outlive the object.
  virtual base::Result<std::unique_ptr<base::ReadCloser>> Reader() const = 0;
  virtual void SetSize(int64_t size) = 0;
  virtual void SetType(ObjectType t) = 0;
  virtual int64_t Size() const = 0;
  virtual ObjectType Type() const = 0;
  // A sink for the content; it must not outlive the object.
  virtual base::Result<std::unique_ptr<base::WriteCloser>> Writer() = 0;
};

// An object stored as a delta, which also knows what it produces.
class DeltaObject : public EncodedObject {
 public:
  // The id of the object the delta produces.
  virtual plumbing::Hash ActualHash() const = 0;
  // The size given in the pack entry's header.
  virtual int64_t ActualSize() const = 0;
  // The id of the delta's base.
  virtual plumbing::Hash BaseHash() const = 0;
};

}  // namespace gitengine::plumbing

// Typed git objects over the stored objects of a storage: look-up by id with
// dispatch on the stored type, and iterators that decode a stream of stored
// objects. Decoded objects keep a pointer to the storage they were read from
// for navigation; the storage must outlive them.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/object.h"
#include "gitengine/plumbing/storer/object.h"

namespace gitengine::plumbing::object {

inline const base::Error ErrUnsupportedObject = base::Error::New("unsupported object type");
inline const base::Error ErrCanceled = base::Error::New("operation canceled");
// Of the merge-base search: the first commit is an ancestor of the second.
inline const base::Error ErrIsReachable = base::Error::New("first is reachable from second");

class Object {
 public:
  virtual ~Object() = default;
  [[nodiscard]] virtual base::Error Decode(std::shared_ptr<plumbing::EncodedObject> o) = 0;
  // Writes into an empty object.
  [[nodiscard]] virtual base::Error Encode(plumbing::EncodedObject& o) const = 0;
  virtual plumbing::Hash ID() const = 0;
  virtual plumbing::ObjectType Type() const = 0;
};

// The object of that id, of whatever type it is stored as.
base::Result<std::shared_ptr<Object>> GetObject(storer::EncodedObjectStorer* s, const plumbing::Hash& h);
// A commit, tree, blob or tag by the stored type; ErrInvalidType otherwise.
base::Result<std::shared_ptr<Object>> DecodeObject(storer::EncodedObjectStorer* s,
                                                   std::shared_ptr<plumbing::EncodedObject> o);

// Decodes the objects of a stored-object iterator one by one. The decoder
// gives a null object for an object to pass over.
template <class T>
class DecodedObjectIter {
 public:
  using Decoder = std::function<base::Result<std::shared_ptr<T>>(std::shared_ptr<plumbing::EncodedObject>)>;
  using Callback = std::function<base::Error(std::shared_ptr<T>)>;

  DecodedObjectIter(std::unique_ptr<storer::EncodedObjectIter> inner, Decoder decode)
      : inner_(std::move(inner)), decode_(std::move(decode)) {}

  // ErrEOF at the end; failures of the inner iterator and of decoding as they are.
  base::Result<std::shared_ptr<T>> Next() {
    for (;;) {
      ASSIGN_OR_RETURN(auto o, inner_->Next());
      ASSIGN_OR_RETURN(auto decoded, decode_(std::move(o)));
      if (decoded) return decoded;
    }
  }
  // ErrStopIter from `fn` ends the walk with success; closes on every way out.
  [[nodiscard]] base::Error ForEach(const Callback& fn) {
    return inner_->ForEach([&](std::shared_ptr<plumbing::EncodedObject> o) -> base::Error {
      ASSIGN_OR_RETURN(auto decoded, decode_(std::move(o)));
      if (!decoded) return {};
      return fn(std::move(decoded));
    });
  }
  void Close() { inner_->Close(); }

 private:
  std::unique_ptr<storer::EncodedObjectIter> inner_;
  Decoder decode_;
};

// Commits, trees, blobs and tags bound to `s`; other types are passed over.
using ObjectIter = DecodedObjectIter<Object>;
ObjectIter NewObjectIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter);

}  // namespace gitengine::plumbing::object

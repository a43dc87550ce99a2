// Blobs, and files: a blob seen at a path with a mode.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/io.h"
#include "gitengine/plumbing/filemode/filemode.h"
#include "gitengine/plumbing/object/object.h"

namespace gitengine::plumbing::object {

// The content stays in the stored object and is read from it on demand.
class Blob : public Object {
 public:
  plumbing::Hash Hash;
  int64_t Size = 0;

  // ErrUnsupportedObject unless `o` is a blob; reads nothing.
  base::Error Decode(std::shared_ptr<plumbing::EncodedObject> o) override;
  base::Error Encode(plumbing::EncodedObject& o) const override;
  plumbing::Hash ID() const override { return Hash; }
  plumbing::ObjectType Type() const override { return ObjectType::Blob; }
  // A new stream over the content, which the caller closes.
  base::Result<std::unique_ptr<base::ReadCloser>> Reader() const;

 private:
  std::shared_ptr<plumbing::EncodedObject> obj_;
};

// A blob of type blob; "object not found" for a missing one and one of another type.
base::Result<std::shared_ptr<Blob>> GetBlob(storer::EncodedObjectStorer* s, const plumbing::Hash& h);
base::Result<std::shared_ptr<Blob>> DecodeBlob(std::shared_ptr<plumbing::EncodedObject> o);

class File : public Blob {
 public:
  std::string Name;  // the path under which the caller found the blob
  filemode::FileMode Mode;

  // The whole content.
  base::Result<std::string> Contents() const;
  // A zero byte in the first 8000 bytes.
  base::Result<bool> IsBinary() const;
  // The content split at "\n"; a last empty piece is dropped.
  base::Result<std::vector<std::string>> Lines() const;
};

File NewFile(std::string name, filemode::FileMode mode, const Blob& blob);

// Blobs only; other objects are passed over.
using BlobIter = DecodedObjectIter<Blob>;
BlobIter NewBlobIter(storer::EncodedObjectStorer* s, std::unique_ptr<storer::EncodedObjectIter> iter);

}  // namespace gitengine::plumbing::object

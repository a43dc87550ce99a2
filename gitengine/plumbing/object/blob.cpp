/*
 * Ties blobs and files to the stored objects that hold their content. Decoding takes the id and
 * size and keeps a shared pointer to the object; each later read opens a new stream on it. Methods
 * that open a stream close it before returning and pass the read's error through the close, so
 * that neither failure is lost.
 */
#include "gitengine/plumbing/object/blob.h"

#include "gitengine/utils/binary/binary.h"

namespace gitengine::plumbing::object {

base::Error Blob::Decode(std::shared_ptr<plumbing::EncodedObject> o) {
  if (o->Type() != ObjectType::Blob) return ErrUnsupportedObject;
  Hash = o->Hash();
  Size = o->Size();
  obj_ = std::move(o);
  return {};
}

base::Error Blob::Encode(plumbing::EncodedObject& o) const {
  o.SetType(ObjectType::Blob);
  ASSIGN_OR_RETURN(auto w, o.Writer());
  auto r = Reader();
  // The sink is already open here, so it has to be closed even though there is nothing to copy.
  if (!r) return base::CheckClose(*w, r.error());
  auto copied = base::Copy(*w, **r);
  base::Error err = copied ? base::Error() : copied.error();
  err = base::CheckClose(**r, std::move(err));
  return base::CheckClose(*w, std::move(err));
}

base::Result<std::unique_ptr<base::ReadCloser>> Blob::Reader() const {
  if (!obj_) return std::unexpected(plumbing::ErrObjectNotFound);
  return obj_->Reader();
}

base::Result<std::shared_ptr<Blob>> GetBlob(storer::EncodedObjectStorer* s, const plumbing::Hash& h) {
  ASSIGN_OR_RETURN(auto o, s->EncodedObject(ObjectType::Blob, h));
  return DecodeBlob(std::move(o));
}

base::Result<std::shared_ptr<Blob>> DecodeBlob(std::shared_ptr<plumbing::EncodedObject> o) {
  auto b = std::make_shared<Blob>();
  RETURN_IF_ERROR(b->Decode(std::move(o)));
  return b;
}

base::Result<std::string> File::Contents() const {
  ASSIGN_OR_RETURN(auto r, Reader());
  auto content = base::ReadAll(*r);
  base::Error err = base::CheckClose(*r, content ? base::Error() : content.error());
  if (err) return std::unexpected(err);
  return content;
}

base::Result<bool> File::IsBinary() const {
  ASSIGN_OR_RETURN(auto r, Reader());
  auto binary = utils::binary::IsBinary(*r);
  base::Error err = base::CheckClose(*r, binary ? base::Error() : binary.error());
  if (err) return std::unexpected(err);
  return binary;
}

base::Result<std::vector<std::string>> File::Lines() const {
  ASSIGN_OR_RETURN(std::string content, Contents());
  std::vector<std::string> lines;
  // A final piece without a line break ends at the content's end. "a\n\nb" gives "a", "" and "b";
  // "a\n" gives just "a", since start then equals the size; empty content gives no lines.
  size_t start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    lines.emplace_back(content, start, end - start);
    start = end + 1;
  }
  return lines;
}

File NewFile(std::string name, filemode::FileMode mode, const Blob& blob) {
  File f;
  // Copies the blob part, including the pointer to the stored object, so the file shares the
  // content with the blob.
  static_cast<Blob&>(f) = blob;
  f.Name = std::move(name);
  f.Mode = mode;
  return f;
}

BlobIter NewBlobIter(storer::EncodedObjectStorer*, std::unique_ptr<storer::EncodedObjectIter> iter) {
  return BlobIter(std::move(iter),
                  [](std::shared_ptr<plumbing::EncodedObject> o) -> base::Result<std::shared_ptr<Blob>> {
                    // A null blob instead of an error marks an object of another type; DecodeBlob
                    // would fail with ErrUnsupportedObject and not let it be skipped.
                    if (o->Type() != ObjectType::Blob) return nullptr;
                    return DecodeBlob(std::move(o));
                  });
}

}  // namespace gitengine::plumbing::object

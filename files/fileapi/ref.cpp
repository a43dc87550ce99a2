/*
 * Builds a reference from an object's own accessors and derives its text key from that same
 * reference.
 */
#include "files/fileapi/ref.h"

#include "files/fileapi/object.h"

namespace files::fileapi {

varnelref::Ref Ref(VarnelObject& object) {
  varnelref::Ref ref;
  ref.FileID = object.FileID();
  ObjectType type = object.ObjectType();
  // The file ID alone names a document.
  if (type != kObjectTypeFile) {
    ref.ObjectID = object.ID();
    ref.ObjectType = std::move(type);
  }
  return ref;
}

std::string RefKey(VarnelObject& object) { return varnelref::Key(Ref(object)); }

}  // namespace files::fileapi

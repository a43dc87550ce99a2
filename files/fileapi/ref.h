// References and keys for the objects of a document.
#pragma once

#include <string>

#include "files/fileapi/types.h"
#include "files/varnelref/ref.h"

namespace files::fileapi {

// FileID the object's document ID; for an object other than a File also
// ObjectID and ObjectType. Project, branch and SHA stay empty.
varnelref::Ref Ref(VarnelObject& object);

// The Key of Ref(object): "f:<id>" for a document,
// "f:<file id>,ot:<object type>,o:<id>" otherwise (empty parts left out).
std::string RefKey(VarnelObject& object);

}  // namespace files::fileapi

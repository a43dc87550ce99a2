// What every interface of the file model shares: the kinds of addressable
// objects, the one not-found error of document lookups, and the forward
// declarations of the interfaces.
//
// Handles: every interface value is a std::shared_ptr to one shared object; an
// absent object is a null pointer. A File owns its info, metadata, manifest
// and every object listed in it; objects link back to their File without
// owning it. Lookups return the document's own objects, not copies.
//
// Chaining: operations named Set... or Add... return the receiver as a
// reference of its own interface, so that set-up is one chain; they never
// fail. Operations that can fail return base::Result or base::Error, with a
// context text in front of the cause.
//
// Byte lists are std::string; dynamic values, maps and lists are base::json
// values (maps and lists share their elements, so changing data found in a
// document changes the document).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace files::fileapi {

// A text enumeration of the kinds of addressable objects.
using ObjectType = std::string;
inline constexpr std::string_view kObjectTypeFile = "file";
inline constexpr std::string_view kObjectTypePage = "page";
inline constexpr std::string_view kObjectTypeLayer = "layer";
inline constexpr std::string_view kObjectTypeSharedItem = "shared-item";
inline constexpr std::string_view kObjectTypeResource = "resource";

// True exactly for the five object types, compared as they stand
// (case-sensitive, untrimmed).
bool Valid(std::string_view object_type);
// The object type as a view that lives as long as the process: one of the
// five above, or a copy of any other kept once, so that the objects of a
// large document need not each hold their own.
std::string_view LastingObjectType(std::string_view object_type);

// What a document's lookups by ID return, unwrapped, when nothing has the ID.
// A value of its own, distinct from the version store's not-found errors.
inline const base::Error ErrObjectNotFound = base::Error::New("object not found");
// The content of an object that was written out and dropped (Object's
// WriteOutData) was asked for.
inline const base::Error ErrContentWrittenOut = base::Error::New("object content was written out and is not held");

class VarnelObject;
class Object;
class ObjectMeta;
class Page;
class PageItem;
class SharedItem;
class Resource;
class Dependency;
class Info;
class Manifest;
class Metadata;
class LegacyMetadata;
class File;
class Reader;
class Writer;
class Serializer;
class RefHelper;

}  // namespace files::fileapi

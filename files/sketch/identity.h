// Identity, display names, model types and meta extras of Sketch JSON objects:
// what the version store keeps beside each object taken out of a document.
// None of these fails: missing members and members of another kind fall
// through to the next rule.
#pragma once

#include <string>
#include <string_view>

#include "base/json/value.h"

namespace files::sketch {

// The object's id. An object without an id of its own gets one made from its
// "sha1", its "_ref" or a new UUID, written into it as "do_objectID".
std::string IDForObj(const base::json::Map& obj);
// The display name: "name", or the name of the master, local shared style or
// local swatch inside it, else the model type.
std::string NameForObj(const base::json::Map& obj);
// The model type by "_class": "page", "artboard", "symbol", "swatch",
// "text-style", "layer-style", else "layer".
std::string TypeForObj(const base::json::Map& obj);
// The same for a "_class" value.
std::string TypeForClass(std::string_view cls);
// The last slash-separated element of a "_ref", after dropping trailing
// slashes: "" gives "." and slashes only give "/".
std::string RefLastElement(std::string_view ref);
// A new map with the frame's "x", "y", "width" and "height" (null where the
// frame lacks one), or an empty map when the object has no frame.
base::json::Map ObjFrame(const base::json::Map& obj);
// The frame, and for objects used from a library one more member
// ("foreignSymbol", ...) naming the library.
base::json::Map MetaExtraForObj(const base::json::Map& obj);

}  // namespace files::sketch

// The references that XD shapes make to the clip paths and gradients of
// their package, and the short form in which messages name references that
// name nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace files::xd::internal {

// One clip path or gradient reference of a shape.
struct StyleReference {
  std::string_view type;  // the type of the shared item it names: "clipPath" or "gradient"
  base::json::Value* ref;  // the text naming it, a member of the shape (the reader rewrites it in place)
};

// The shape's own references, when they are texts: "style"."clipPath"."ref"
// and, of a gradient fill, "style"."fill"."gradient"."ref".
std::vector<StyleReference> StyleReferences(const base::json::Map& shape);

// "<kind> <ref> (in <root>)", as messages name one reference; the kind is
// "clip path", "gradient", "symbol" or "image".
std::string ReferenceText(std::string_view kind, std::string_view ref, std::string_view root);
// The kind that messages give a reference to a shared item of the type
// ("clipPath" gives "clip path").
std::string_view KindOfType(std::string_view type);

// The count and the first few of the references ("3 references: a, b and
// c", "40 references: a, b, c and 37 more"), so that a message stays short
// however many a document has.
std::string CountedReferences(const std::vector<std::string>& references);

}  // namespace files::xd::internal

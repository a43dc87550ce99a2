// Objects stored by older plug-in versions hold Sketch data in an older
// coding: class names under "$class" as Sketch's internal names, images
// inline as base64 "$data$" texts, and text attributes as plain JSON
// dictionaries. These steps bring such data to the current coding in place;
// every reader of stored documents runs them on its own objects.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/json/value.h"

namespace files::sketch {

// "$class" becomes "_class" with the current class name (a name the table
// lacks is kept); an object that has "_class" just loses "$class". Descends
// into every list and map except the values of the text-attribute keys that
// hold keyed archives (the archive encoder reads their "$class").
void NormalizeLegacyClassNames(const base::json::Value& value);

// Receives the bytes of one inline image and its name, the lower-case hex of
// its SHA-1 digest; may be called from several tasks at once for objects of
// one document, so it serialises what it adds.
using LegacyImageSink = std::function<base::Error(std::string name, std::string bytes)>;

// Inline images of the object itself, its "image", its style's and value's
// fills, its override values and (at any depth) its overrides become
// resources handed to `sink`, with an "images/<name>" file reference in their
// place. The first failure (a base64 text that does not decode, or the
// sink's) ends it; what was changed until then stays changed.
[[nodiscard]] base::Error ExtractLegacyImageRefs(const base::json::Map& object, const LegacyImageSink& sink);

// The attributed string's archived keys and the "encodedAttributes" of the
// object's text styles become keyed archives, with "decodedAttributedString"
// and "decodedAttributes" copies of what they were.
[[nodiscard]] base::Error NormalizeLegacyTextAttributes(const base::json::Map& object);

// The three steps in that order; the first failure ends it.
[[nodiscard]] base::Error ProcessLegacyObject(const base::json::Map& object, const LegacyImageSink& sink);

}  // namespace files::sketch

// Text attributes of Sketch documents (fonts, colours, paragraph styles,
// attributed strings) as keyed archives: the object-graph archive that Sketch
// keeps as a binary property list, base64 text under "_archive". Objects of
// older documents hold the same attributes as plain JSON dictionaries; this
// turns one of them into the archive. There is no decoder.
#pragma once

#include <string>

#include "base/error.h"
#include "base/json/value.h"

namespace files::sketch::plist {

// The archive of `object` (its root) as base64 text of the binary property
// list. Equal input gives equal bytes. Fails only on a "$data$" text that is
// not base64 (that error as it is) or when the property list cannot be
// written.
[[nodiscard]] base::Result<std::string> EncodeArchive(const base::json::Map& object);

}  // namespace files::sketch::plist

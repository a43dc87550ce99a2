// The names of a document's shared styles, as the readers of layers need them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace zub::inspect {

// One table of shared styles of one kind (the document's own, or those taken
// from libraries): the name of the style with an id (its object meta name), or
// nullptr when the table has no such style. An empty function is an empty
// table. The returned text must outlive the read that asked for it.
using StyleNames = std::function<const std::string*(std::string_view id)>;

// The name of the shared style that a layer uses: its "sharedStyleID", or else
// its "style", "sharedObjectID", looked up in `own` first, then in `foreign`.
// Nothing without an id or when neither table has it.
std::optional<std::string> FindStyleName(const base::json::Map& layer, const StyleNames& own,
                                         const StyleNames& foreign);

}  // namespace zub::inspect

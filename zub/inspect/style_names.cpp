/*
 * Resolves the shared style id of a layer to a name through two lookup tables, the first hit
 * winning.
 */
#include "zub/inspect/style_names.h"

#include "base/json/members.h"

namespace zub::inspect {

std::optional<std::string> FindStyleName(const base::json::Map& layer, const StyleNames& own, const StyleNames& foreign) {
  const std::string* id = base::json::TextAt(layer, {"sharedStyleID"});
  // Tried only when the first id is absent; a present but unknown id does not lead here.
  if (id == nullptr) id = base::json::TextAt(layer, {"style", "sharedObjectID"});
  if (id == nullptr) return std::nullopt;
  for (const StyleNames* table : {&own, &foreign}) {
    // Calling an empty std::function would throw, so an empty table is skipped.
    if (!*table) continue;
    if (const std::string* name = (*table)(*id)) return *name;
  }
  return std::nullopt;
}

}  // namespace zub::inspect

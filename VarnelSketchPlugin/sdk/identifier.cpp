/*
 * Upper-cases a fresh UUID from the base library; the unsigned char parameter keeps toupper's
 * argument in its valid range.
 */
#include "VarnelSketchPlugin/sdk/identifier.h"

#include <algorithm>
#include <cctype>

#include "base/uuid.h"

namespace sketchplugin::sdk {

std::string NewUpperCaseUUID() {
  std::string id = base::NewUUID();
  std::ranges::transform(id, id.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return id;
}

}  // namespace sketchplugin::sdk

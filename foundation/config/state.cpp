/*
 * Encodes the state record through base::json, turning a failed encoding into an empty string.
 */
#include "foundation/config/state.h"

namespace foundation::config {

std::string State::JSON() const {
  auto text = base::json::EncodeRecord(*this, {.indent = "  "});
  return text ? std::move(*text) : std::string();
}

}  // namespace foundation::config

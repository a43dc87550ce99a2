/*
 * Edits the caller's capability list in place, so that a request built from the list afterwards
 * does not find the deleted entries.
 */
#include "gitengine/plumbing/transport/transport.h"

#include "gitengine/plumbing/protocol/packp/capability/capability.h"

namespace gitengine::plumbing::transport {

void FilterUnsupportedCapabilities(protocol::packp::capability::List& list) {
  namespace cap = protocol::packp::capability;
  for (cap::Capability c : {cap::kMultiACK, cap::kMultiACKDetailed, cap::kThinPack}) list.Delete(c);
}

}  // namespace gitengine::plumbing::transport

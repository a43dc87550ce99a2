// From records received from the background service to the JSON views that
// in-process work prints, so that output does not depend on where the work
// ran.
#pragma once

#include "varneld/proto/common.pb.h"
#include "zub/json/jsonv1/views.h"

namespace varneld::proto {

// The message's fields one for one; a status number without a name becomes
// "active". The start SHA, the meta-only flag and the child branches are not
// carried over.
zub::json::jsonv1::Branch NewJSONBranch(const varneld::Branch& branch);

}  // namespace varneld::proto

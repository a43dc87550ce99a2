// What the commit operations share: a commit's changeset response, kept in
// the derived-data cache under the commit's SHA.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "zub/json/jsonv2/changeset.h"

namespace zub {
class Commit;
}

namespace desktopapi::commits::ciutil {

// As branchutil::ChangesetAndCache, keyed by the commit's SHA.
base::Result<zub::json::jsonv2::ChangesetResponse> ChangesetAndCache(const base::Context& ctx,
                                                                     const std::shared_ptr<zub::Commit>& commit);

}  // namespace desktopapi::commits::ciutil

// The derived-data cache of changeset responses, one entry per key of a
// project: read back when it decodes, else built and written.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"
#include "zub/json/jsonv2/changeset.h"
#include "zubapi/changeset.h"

namespace desktopapi::apiutil {

// The kind of the entries; a new response format needs a new kind.
inline constexpr std::string_view kChangesetsCacheKind = "changesets-v16";

// The options of responses built for the cache: the object-history cache in
// <store>/DerivedData, no size of added resources.
base::Result<zubapi::ChangesetOpts> CachedChangesetOpts(std::string_view store_path);

using BuildChangesetFunc = std::function<base::Result<zub::json::jsonv2::ChangesetResponse>()>;

// The cached response at <store>/DerivedData/<project>/changesets-v16/<key>,
// or, when there is none or it does not decode, the built one, then written
// there. Encoding and writing failures are logged through the default
// logging manager and still return the response; only `build`'s failure is
// returned.
base::Result<zub::json::jsonv2::ChangesetResponse> CachedChangeset(std::string_view store_path,
                                                                   std::string_view project_id,
                                                                   std::string_view key,
                                                                   const BuildChangesetFunc& build);

}  // namespace desktopapi::apiutil

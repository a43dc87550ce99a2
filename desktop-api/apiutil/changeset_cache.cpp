/*
 * Supplies the options for building changeset responses and keeps built responses on disk, so that
 * a repeated request for the same project and key skips the build. CachedChangeset tries the
 * stored entry first, calls build when that gives nothing usable, and then tries to store the
 * result for the next call.
 */
#include "desktop-api/apiutil/changeset_cache.h"

#include <filesystem>

#include "base/json/record.h"
#include "foundation/cache/cache.h"
#include "foundation/logger/logger.h"
#include "zub/objhistory/cache.h"

namespace desktopapi::apiutil {

base::Result<zubapi::ChangesetOpts> CachedChangesetOpts(std::string_view store_path) {
  ASSIGN_OR_RETURN(zub::objhistory::CachePtr history,
                   zub::objhistory::NewCache({zub::objhistory::Local(
                       (std::filesystem::path(store_path) / "DerivedData").string())}));
  return zubapi::ChangesetOpts{.IncludeAdditionalSize = false, .HistoryCache = std::move(history)};
}

base::Result<zub::json::jsonv2::ChangesetResponse> CachedChangeset(std::string_view store_path,
                                                                   std::string_view project_id,
                                                                   std::string_view key,
                                                                   const BuildChangesetFunc& build) {
  using Response = zub::json::jsonv2::ChangesetResponse;
  // A missing, unreadable or undecodable entry is a miss, not a failure.
  if (base::Result<std::string> cached = foundation::cache::Read(store_path, project_id, kChangesetsCacheKind, key)) {
    // Nothing compares the entry with the project's present state, so the key must change whenever
    // the response would.
    if (base::Result<Response> decoded = base::json::DecodeRecord<Response>(*cached)) return decoded;
  }
  // A failed build returns here, before the write, so a failure is not cached.
  ASSIGN_OR_RETURN(Response resp, build());
  base::Result<std::string> encoded = base::json::EncodeRecord(resp);
  if (!encoded) {
    foundation::logger::Default()->Errorf("could not mashall the data for caching: {}", encoded.error().Message());
    // Without encoded text there is nothing to write.
    return resp;
  }
  if (base::Error err = foundation::cache::Write(store_path, project_id, kChangesetsCacheKind, key, *encoded)) {
    foundation::logger::Default()->Errorf("could not write cache: {}", err.Message());
  }
  return resp;
}

}  // namespace desktopapi::apiutil

// The history cache: histories by project and commit, in memory for the
// cache's life and in a folder on disk that outlives the process, one file
// per history in the text form of serialize.h.
//
// A cache belongs to the operation that made it and is used from one task;
// nothing in it is locked.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "zub/objhistory/history.h"

namespace zub::objhistory {

class Cache {
 public:
  virtual ~Cache() = default;
  // The cached history of the commit, or null.
  [[nodiscard]] virtual base::Result<HistoryPtr> Read(std::string_view project_id, std::string_view sha) = 0;
  // The record filed under `key` (an object key) in the cached history of
  // the commit: null when there is no such history or no such record, a
  // failure where Read fails. Here: Read, then the lookup.
  [[nodiscard]] virtual base::Result<ObjectPtr> ReadObject(std::string_view project_id, std::string_view sha,
                                                           std::string_view key);
  // Stores the history under its own project id and SHA.
  [[nodiscard]] virtual base::Error Write(const HistoryPtr& history) = 0;
  // Stores the text form of a history.
  [[nodiscard]] virtual base::Error WriteBytes(std::string_view project_id, std::string_view sha,
                                               std::string_view bytes) = 0;
  // Write (its failure is returned), then into `read_back` what Read gives
  // for the history right after: a history, null or a failure. A cache that
  // can tell gives it without reading it back; it may take the history's own
  // records for the answer, so the caller must not count on `history`
  // afterwards. Here: Write, then Read.
  [[nodiscard]] virtual base::Error WriteAndReadBack(HistoryPtr history, base::Result<HistoryPtr>& read_back);
  // From here to PublishHeld, writes may be held back: on disk unflushed,
  // under names that no reader takes, met by this cache's own reads. One
  // flush for all of them then costs far less than one per file. Here:
  // nothing is held.
  virtual void HoldWrites() {}
  // Flushes what is held, renames it into place and ends holding. After a
  // crash of the machine a history file is there whole or not at all. A
  // failure publishes none of what it could not flush. What a cache drops
  // unpublished is never published.
  [[nodiscard]] virtual base::Error PublishHeld() { return {}; }
};
using CachePtr = std::shared_ptr<Cache>;

struct CacheConfig {
  std::string CachePath;  // the folder of the local level; empty: none
  std::string RemoteHost;  // carried, read by no level
  int RemotePort = 0;
  bool MemoryCache = false;
};

using CacheOption = std::function<void(CacheConfig&)>;

// The option that sets CachePath: the only one the system's callers pass.
CacheOption Local(std::string path);

// The combined cache: the memory level (when MemoryCache) in front of the
// local level (when CachePath). Writing refuses an incomplete history with
// ErrIncompleteHistory. Never fails.
base::Result<CachePtr> NewCache(std::initializer_list<CacheOption> options = {});

// The levels alone.
CachePtr NewMemoryCache();
// Files at <CachePath>/<project id>/object-history-v1/<sha>. A project id
// that is not a UUID or a SHA that is not 40 hexadecimal digits is refused
// with ErrInvalidCacheKey, so no key can name a path outside the folder.
// Files are replaced whole through a temporary beside them and a rename.
// Held writes go to <history folder>/.building/<random id>/, a folder locked
// for its writer's life; the next holder to start removes such folders whose
// writer has died.
CachePtr NewLocalCache(CacheConfig config);
CachePtr NewNoopCache();

inline const base::Error ErrInvalidCacheKey = base::Error::New("invalid history cache key");
// The folder name of the format version.
inline constexpr std::string_view kLocalFolder = "object-history-v1";

}  // namespace zub::objhistory

// The fetch-progress report of an operation that resolves its target, and
// the shapes of the progress and entity callbacks that callers hand in.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "zub/json/jsonv1/views.h"

namespace desktopapi::apiutil {

// One step of fetching a project, branch or commit.
struct EntityBeingFetched {
  std::string Type;  // "project", "branch" or "commit"
  int64_t Number = 0;
  float PercentComplete = 0;  // 0 to 100
  std::string Source;         // the transfer phase
  uint64_t BytesReceived = 0;
  uint64_t Rate = 0;
  bool Downloading = false;  // objects are being received
};

// A report and the number of entities that the operation fetches.
using OnProgressFunc = std::function<void(const EntityBeingFetched& entity, int64_t total)>;
// The projects and branches discovered while the target was resolved.
using OnEntityFunc = std::function<void(const std::vector<zub::json::jsonv1::Project>& projects,
                                        const std::vector<zub::json::jsonv1::Branch>& branches)>;

}  // namespace desktopapi::apiutil

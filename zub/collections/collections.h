// The local data of a collection: the layer, file and page views of its
// layers at the commits they are shown at, with the commit of each object's
// last change. Reads only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "zub/json/jsonv1/views.h"
#include "zub/objhistory/cache.h"

namespace zub {
class Project;
}

namespace zub::collections {

struct FileDataOptions {
  int64_t Limit = 0;  // most layers considered, from the first; 0: all
  bool LoadFiles = false;
  bool LoadPages = false;
  objhistory::CachePtr HistoryCache{};  // may be null
};

// Views in no particular order: they come from keyed tables.
struct FileData {
  std::vector<json::jsonv1::File> Files;
  std::vector<json::jsonv1::Page> Pages;
  std::vector<json::jsonv1::Layer> Layers;
};

// A pinned layer is shown at its SHA; one following the latest commit at the
// branch head while it exists there, else at its own SHA. Layers whose
// commits are not on the branch, or that cannot be read, are left out (the
// latter logged); failures of the branch, the history or a view end the call.
// Null options: all layers, layer views only, no cache.
[[nodiscard]] base::Result<FileData> LoadFileDataWithContext(const base::Context& ctx,
                                                             const std::shared_ptr<Project>& project,
                                                             const json::jsonv1::Collection& collection,
                                                             const FileDataOptions* opts);

}  // namespace zub::collections

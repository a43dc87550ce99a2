#include "files/sketch/sketchtool/internal/batches.h"

#include <set>
#include <string_view>

namespace files::sketch::sketchtool::internal {

std::vector<Batch> Batches(const std::vector<std::string>& ids, size_t budget, bool keep_repeats) {
  std::vector<Batch> batches;
  std::set<std::string_view> sent;
  for (size_t i = 0; i < ids.size();) {
    std::string arg = "--items=\"";
    bool any = false;
    while (i < ids.size()) {
      if (!keep_repeats && sent.contains(ids[i])) {
        ++i;
        continue;
      }
      // This id opens the next batch, unless the batch is still empty: an id
      // too long for the budget goes alone, so that the loop moves on. The
      // repeats that follow it are handled by its batch, as in any other.
      if (any && arg.size() + 1 + ids[i].size() >= budget) break;
      arg += ',';
      arg += ids[i];
      if (!keep_repeats) sent.insert(ids[i]);
      any = true;
      ++i;
    }
    arg += ",\"";
    batches.push_back({std::move(arg), i});
  }
  return batches;
}

}  // namespace files::sketch::sketchtool::internal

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
      const size_t length = arg.size() + 1 + ids[i].size();
      if (length >= budget && any) break;  // this id opens the next batch
      arg += ',';
      arg += ids[i];
      if (!keep_repeats) sent.insert(ids[i]);
      any = true;
      ++i;
      // An id too long for the budget goes alone, so that the loop moves on.
      if (length >= budget) break;
    }
    if (!any) {
      // Only repeats were left: they count as handled by the last run.
      if (!batches.empty()) batches.back().handled_after = i;
      break;
    }
    arg += ",\"";
    batches.push_back({std::move(arg), i});
  }
  return batches;
}

}  // namespace files::sketch::sketchtool::internal

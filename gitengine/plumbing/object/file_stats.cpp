/*
 * Counts added and deleted lines per file and prints them as a bar histogram. The counting walks
 * each patch's chunks; the printing passes over the list twice, first for the longest name and the
 * largest total, then to write each line at that shared scale. A single FileStat is printed as a
 * one-element list, so only its own total sets the scale.
 */
#include "gitengine/plumbing/object/file_stats.h"

#include <algorithm>

#include <fmt/format.h>

namespace gitengine::plumbing::object {

std::string FileStat::String() const { return object::String(FileStats{*this}); }

std::string String(const FileStats& stats) {
  size_t longest = 0;
  int64_t most = 0;
  for (const auto& s : stats) {
    longest = std::max(longest, s.Name.size());
    most = std::max(most, s.Addition + s.Deletion);
  }
  // The name and its six single characters count against 72 columns.
  const int64_t width = 72 - static_cast<int64_t>(longest + 6);
  std::string out;
  for (const auto& s : stats) {
    int64_t plus = s.Addition, minus = s.Deletion;
    if (width <= 0) {
      // No room for bars at all.
      plus = minus = 0;
    } else if (most > width) {
      // Division rounds down, so with width 60 and most 100 a count of 60 gives 36 marks and a
      // count of 1 gives none.
      plus = plus * width / most;
      minus = minus * width / most;
    }
    fmt::format_to(std::back_inserter(out), " {} | {} {}{}\n", s.Name, s.Addition + s.Deletion,
                   std::string(static_cast<size_t>(plus), '+'), std::string(static_cast<size_t>(minus), '-'));
  }
  return out;
}

FileStats GetFileStatsFromFilePatches(const std::vector<const format::diff::FilePatch*>& patches) {
  FileStats stats;
  for (const auto* fp : patches) {
    const auto chunks = fp->Chunks();
    if (chunks.empty()) continue;
    const auto [from, to] = fp->Files();
    FileStat stat;
    if (from == nullptr) {
      stat.Name = to->Path();
    } else if (to == nullptr) {
      stat.Name = from->Path();
    } else if (from->Path() == to->Path()) {
      stat.Name = from->Path();
    }
    for (const auto* chunk : chunks) {
      const auto content = chunk->Content();
      if (content.empty() || chunk->Type() == format::diff::Operation::Equal) continue;
      // An unfinished last line counts too: "a\nb" has one line end plus one, so 2. The empty
      // check above keeps back() valid.
      const auto lines = std::count(content.begin(), content.end(), '\n') + (content.back() != '\n');
      (chunk->Type() == format::diff::Operation::Add ? stat.Addition : stat.Deletion) += lines;
    }
    stats.push_back(std::move(stat));
  }
  return stats;
}

}  // namespace gitengine::plumbing::object

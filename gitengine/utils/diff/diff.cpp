/*
 * Computes a line-based diff of two texts. The lines are numbered so that equal lines share a
 * symbol, and Differ works on these numbers: Compare strips the common ends, Bisect finds a point
 * to divide the rest, and Split sends both halves back to Compare. The resulting script holds only
 * kinds and line counts; Normalize puts it in a fixed order, and DoWithTimeout walks it over both
 * line lists to recover the text.
 */
#include "gitengine/utils/diff/diff.h"

#include <algorithm>
#include <cstdint>
#include <span>
#include <unordered_map>

namespace gitengine::utils::diff {
namespace {

using Clock = std::chrono::steady_clock;
using Symbols = std::span<const uint32_t>;

// One step of the edit script: `count` lines of the given kind.
struct Edit {
  RunType type;
  size_t count;
};

class Differ {
 public:
  explicit Differ(Clock::time_point deadline) : deadline_(deadline) {}

  // Appends the script for the two ranges to `edits_`: prefix, middle, then suffix. The order
  // matters, as the script is later replayed from the start. For 1 2 3 against 1 4 3 it adds one
  // equal, one deleted, one inserted and one equal line.
  void Compare(Symbols a, Symbols b) {
    size_t prefix = 0;
    while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
    Add(RunType::Equal, prefix);
    a = a.subspan(prefix);
    b = b.subspan(prefix);
    size_t suffix = 0;
    while (suffix < a.size() && suffix < b.size() && a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix]) ++suffix;
    a = a.first(a.size() - suffix);
    b = b.first(b.size() - suffix);
    // With one side empty the rest is a pure deletion or insertion, and Add drops the call with
    // count zero. Bisect is thus entered only with lines on both sides.
    if (a.empty() || b.empty()) {
      Add(RunType::Delete, a.size());
      Add(RunType::Insert, b.size());
    } else {
      Bisect(a, b);
    }
    Add(RunType::Equal, suffix);
  }

  std::vector<Edit> Take() { return std::move(edits_); }

 private:
  // Finds the middle snake of a shortest edit script and compares the two
  // halves around it; gives up on the region when the deadline passes.
  void Bisect(Symbols a, Symbols b) {
    const auto n = static_cast<int64_t>(a.size());
    const auto m = static_cast<int64_t>(b.size());
    // Two searches run towards each other, one from each end, so each needs about half of the n +
    // m edits of the worst case, rounded up.
    const int64_t max_d = (n + m + 1) / 2;
    const int64_t offset = max_d;
    const int64_t length = 2 * max_d + 2;
    // Entry offset + k holds the furthest x reached on diagonal k, where k = x - y; -1 marks a
    // diagonal not reached yet.
    forward_.assign(length, -1);
    backward_.assign(length, -1);
    // Seeds the first round: at d = 0 and k = 0 the step reads the entry for k + 1, and so starts
    // at x = 0.
    forward_[offset + 1] = 0;
    backward_[offset + 1] = 0;
    const int64_t delta = n - m;
    // The parity of the length difference decides which search can detect the meeting: the forward
    // one when it is odd, the backward one when it is even.
    const bool front = delta % 2 != 0;
    int64_t k1_start = 0, k1_end = 0, k2_start = 0, k2_end = 0;
    for (int64_t d = 0; d < max_d; ++d) {
      // Checked once for each d, so a round under way is finished before the search gives up.
      if (Clock::now() >= deadline_) break;
      for (int64_t k1 = -d + k1_start; k1 <= d - k1_end; k1 += 2) {
        const int64_t i1 = offset + k1;
        // Coming from diagonal k + 1 keeps x and moves y, an insertion; coming from k - 1 moves x,
        // a deletion. The source that reaches further is taken, and at the outermost diagonals the
        // one neighbour inside the range.
        int64_t x1 = (k1 == -d || (k1 != d && forward_[i1 - 1] < forward_[i1 + 1])) ? forward_[i1 + 1]
                                                                                      : forward_[i1 - 1] + 1;
        int64_t y1 = x1 - k1;
        while (x1 < n && y1 < m && a[x1] == b[y1]) ++x1, ++y1;
        forward_[i1] = x1;
        if (x1 > n) {
          // This diagonal has run off the end of `a`, so later rounds leave out the outer ones on
          // that side. The branch below does the same for `b`.
          k1_end += 2;
        } else if (y1 > m) {
          k1_start += 2;
        } else if (front) {
          // The backward search counts from the ends, so its diagonal k2 is the forward diagonal
          // delta - k2. The paths meet once the forward x reaches n minus the backward x.
          const int64_t i2 = offset + delta - k1;
          if (i2 >= 0 && i2 < length && backward_[i2] != -1 && x1 >= n - backward_[i2]) {
            // Must return at once: the recursion below Split refills `forward_` and `backward_`,
            // which are shared by the whole Differ.
            return Split(a, b, x1, y1);
          }
        }
      }
      for (int64_t k2 = -d + k2_start; k2 <= d - k2_end; k2 += 2) {
        const int64_t i2 = offset + k2;
        int64_t x2 = (k2 == -d || (k2 != d && backward_[i2 - 1] < backward_[i2 + 1])) ? backward_[i2 + 1]
                                                                                       : backward_[i2 - 1] + 1;
        int64_t y2 = x2 - k2;
        while (x2 < n && y2 < m && a[n - x2 - 1] == b[m - y2 - 1]) ++x2, ++y2;
        backward_[i2] = x2;
        if (x2 > n) {
          k2_end += 2;
        } else if (y2 > m) {
          k2_start += 2;
        } else if (!front) {
          const int64_t i1 = offset + delta - k2;
          if (i1 >= 0 && i1 < length && forward_[i1] != -1) {
            const int64_t x1 = forward_[i1];
            // Recovers y from x - k, as i1 is offset + k.
            const int64_t y1 = offset + x1 - i1;
            if (x1 >= n - x2) return Split(a, b, x1, y1);
          }
        }
      }
    }
    // Reached at the deadline or when no meeting was found. Replacing the whole region is still a
    // correct script, though it may not be the shortest.
    Add(RunType::Delete, a.size());
    Add(RunType::Insert, b.size());
  }

  void Split(Symbols a, Symbols b, int64_t x, int64_t y) {
    // The left half must be finished first, because edits are only ever appended.
    Compare(a.first(x), b.first(y));
    Compare(a.subspan(x), b.subspan(y));
  }

  // Appends to the script, joining a run to the one before it when they are
  // of one kind.
  void Add(RunType type, size_t count) {
    if (count == 0) return;
    if (!edits_.empty() && edits_.back().type == type) {
      edits_.back().count += count;
      return;
    }
    edits_.push_back({type, count});
  }

  Clock::time_point deadline_;
  std::vector<Edit> edits_;
  std::vector<int64_t> forward_, backward_;
};

// Orders every changed region as its deletions, then its insertions, and
// joins neighbouring runs of one kind.
std::vector<Edit> Normalize(const std::vector<Edit>& edits) {
  std::vector<Edit> out;
  size_t deleted = 0, inserted = 0;
  auto push = [&out](RunType type, size_t count) {
    if (count == 0) return;
    if (!out.empty() && out.back().type == type) {
      out.back().count += count;
    } else {
      out.push_back({type, count});
    }
  };
  auto flush = [&] {
    push(RunType::Delete, deleted);
    push(RunType::Insert, inserted);
    deleted = inserted = 0;
  };
  // Counts pile up until an equal run closes the region. Insert 1, Delete 2, Insert 1, Equal 3
  // becomes Delete 2, Insert 2, Equal 3.
  for (const auto& e : edits) {
    switch (e.type) {
      case RunType::Delete: deleted += e.count; break;
      case RunType::Insert: inserted += e.count; break;
      case RunType::Equal:
        flush();
        push(RunType::Equal, e.count);
        break;
    }
  }
  // A change at the very end has no equal run after it to flush it.
  flush();
  return out;
}

std::string Join(std::span<const std::string_view> lines) {
  std::string text;
  for (auto line : lines) text.append(line);
  return text;
}

}  // namespace

// Each line keeps its newline, so joining the pieces restores the text: "a\nb" gives "a\n" and
// "b", and an empty text gives no lines. The views point into `text`, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

std::vector<Run> Do(std::string_view src, std::string_view dst) {
  return DoWithTimeout(src, dst, std::chrono::hours(1));
}

std::vector<Run> DoWithTimeout(std::string_view src, std::string_view dst, std::chrono::nanoseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const auto old_lines = SplitLines(src);
  const auto new_lines = SplitLines(dst);

  // One symbol per distinct line, so that the comparison looks at integers.
  std::unordered_map<std::string_view, uint32_t> symbols;
  auto encode = [&symbols](const std::vector<std::string_view>& lines) {
    std::vector<uint32_t> out;
    out.reserve(lines.size());
    // The map is shared by both texts, so a line found in each gets the same number. A new line
    // gets the map's size before insertion, which is the next unused number.
    for (auto line : lines) out.push_back(symbols.try_emplace(line, static_cast<uint32_t>(symbols.size())).first->second);
    return out;
  };
  const auto a = encode(old_lines);
  const auto b = encode(new_lines);

  Differ differ(deadline);
  differ.Compare(a, b);

  std::vector<Run> runs;
  // Positions in the old and new lines. Equal runs advance both, deletions `x` and insertions `y`,
  // so the counts of the script must cover both lists exactly.
  size_t x = 0, y = 0;
  for (const auto& e : Normalize(differ.Take())) {
    switch (e.type) {
      case RunType::Equal:
        runs.push_back({e.type, Join(std::span(old_lines).subspan(x, e.count))});
        x += e.count;
        y += e.count;
        break;
      case RunType::Delete:
        runs.push_back({e.type, Join(std::span(old_lines).subspan(x, e.count))});
        x += e.count;
        break;
      case RunType::Insert:
        runs.push_back({e.type, Join(std::span(new_lines).subspan(y, e.count))});
        y += e.count;
        break;
    }
  }
  return runs;
}

}  // namespace gitengine::utils::diff

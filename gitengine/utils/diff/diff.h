// Line difference of two texts with a time limit: a shortest edit script
// over whole lines, found by the divide-and-conquer form of Myers' algorithm.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace gitengine::utils::diff {

enum class RunType { Equal, Insert, Delete };

// A run of whole lines (each with its line end; the last line of a text may
// lack one). Equal and deleted runs together spell the old text; equal and
// inserted runs the new text. Within a changed region deletions come first.
struct Run {
  RunType type;
  std::string text;

  friend bool operator==(const Run&, const Run&) = default;
};

// Cuts a text after every "\n"; a last piece without one is a line too. The
// views point into `text`.
std::vector<std::string_view> SplitLines(std::string_view text);

// The runs from `src` to `dst` with a time limit of one hour.
std::vector<Run> Do(std::string_view src, std::string_view dst);

// The runs from `src` to `dst`. A region still unresolved when `timeout` has
// passed is reported as one deletion of its old lines followed by one
// insertion of its new lines; a limit of zero or less has already passed.
std::vector<Run> DoWithTimeout(std::string_view src, std::string_view dst, std::chrono::nanoseconds timeout);

}  // namespace gitengine::utils::diff

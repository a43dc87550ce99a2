// Git's ignore patterns, one line of a ".gitignore" file each, and the
// matcher that asks them in turn. The shell matching of one path element is
// our own: "[!" is an ordinary member, "[^" negates, "?" is one UTF-8
// character, and a malformed element matches nothing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace gitengine::plumbing::format::gitignore {

enum MatchResult : int {
  NoMatch = 0,
  Exclude = 1,  // the path is ignored
  Include = 2,  // the path is explicitly not ignored
};

class Pattern {
 public:
  virtual ~Pattern() = default;
  virtual MatchResult Match(const std::vector<std::string>& path, bool is_dir) const = 0;
};

using PatternPtr = std::shared_ptr<const Pattern>;

// `domain`: the folder, from the worktree root, whose ".gitignore" holds the line.
PatternPtr ParsePattern(std::string_view line, std::vector<std::string> domain);

// Whether one path element matches one element of a pattern as a whole;
// false for a malformed pattern element.
bool MatchElement(std::string_view pattern, std::string_view name);

class Matcher {
 public:
  explicit Matcher(std::vector<PatternPtr> patterns) : patterns_(std::move(patterns)) {}
  // The last pattern that matches decides; none means not ignored.
  bool Match(const std::vector<std::string>& path, bool is_dir) const;

 private:
  std::vector<PatternPtr> patterns_;
};

Matcher NewMatcher(std::vector<PatternPtr> patterns);

}  // namespace gitengine::plumbing::format::gitignore

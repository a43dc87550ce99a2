/*
 * Collects the ignore patterns of a folder tree. ReadPatterns takes a folder's own ignore file
 * first and then calls itself for each sub-folder, appending what comes back. A folder's patterns
 * therefore stand before those of the folders below it, and a Matcher, which asks from the back,
 * lets the deeper ones win.
 */
#include "gitengine/plumbing/format/gitignore/dir.h"

#include "base/io.h"

namespace gitengine::plumbing::format::gitignore {

namespace {

constexpr std::string_view kGitDir = ".git";
constexpr std::string_view kIgnoreFile = ".gitignore";

// No elements give an empty string, which is how the top folder is named to ReadDir.
std::string JoinPath(const std::vector<std::string>& elements) {
  std::string out;
  for (const std::string& e : elements) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

bool IsBlank(std::string_view line) {
  for (char c : line) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\v' && c != '\f') return false;
  }
  return true;
}

// The patterns of one folder's ignore file; a missing file has none.
base::Error ReadIgnoreFile(const utils::fs::Filesystem& fs, const std::vector<std::string>& path,
                           std::vector<PatternPtr>& out) {
  std::vector<std::string> file_path = path;
  file_path.emplace_back(kIgnoreFile);
  auto f = fs.Open(JoinPath(file_path));
  if (!f) {
    if (utils::fs::IsNotExist(f.error())) return {};
    return f.error();
  }
  auto text = base::ReadAll(*f);
  if (!text) return {};
  std::string_view rest = *text;
  // The last line needs no line end: "a\nb" gives "a" and "b". Text that does end in one leaves an
  // empty rest, which IsBlank drops.
  for (;;) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.starts_with('#') && !IsBlank(line)) out.push_back(ParsePattern(line, path));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {};
}

}  // namespace

ReadResult ReadPatterns(const utils::fs::Filesystem& fs, const std::vector<std::string>& path) {
  ReadResult r;
  (void)ReadIgnoreFile(fs, path, r.Patterns);
  auto entries = fs.ReadDir(JoinPath(path));
  if (!entries) {
    r.Err = entries.error();
    return r;
  }
  for (const utils::fs::FileInfo& e : *entries) {
    // This test runs at every level, so a nested repository's ".git" is skipped too.
    if (!e.IsDir() || e.Name == kGitDir) continue;
    std::vector<std::string> sub = path;
    sub.push_back(e.Name);
    ReadResult inner = ReadPatterns(fs, sub);
    if (inner.Err) {
      r.Err = inner.Err;
      return r;
    }
    r.Patterns.insert(r.Patterns.end(), inner.Patterns.begin(), inner.Patterns.end());
  }
  return r;
}

}  // namespace gitengine::plumbing::format::gitignore

/*
 * Reads SSH client configuration text into blocks and answers what value a keyword has for a host
 * alias. Parse appends each option to the latest block, and Lookup walks the blocks in file order,
 * returning the first value whose block applies to the alias. UserSettings runs that lookup over
 * the user's file and then the system's, parsing both afresh, so no state is kept between calls.
 * Keywords are lowered both when stored and when asked for, which is what makes the comparison
 * ignore case.
 */
#include "gitengine/plumbing/transport/ssh/config.h"

#include <fnmatch.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/file.h"

namespace gitengine::plumbing::transport::ssh {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which bytes above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Splits at blanks, keeping a double-quoted part whole: `"a b" c` gives `a b` and `c`. A quote
// that is never closed takes the rest of the line, and `""` gives an empty field.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  while (true) {
    s = Trim(s);
    if (s.empty()) break;
    size_t end = 0;
    if (s.front() == '"') {
      end = s.find('"', 1);
      out.emplace_back(s.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
      if (end == std::string_view::npos) break;
      s.remove_prefix(end + 1);
      continue;
    }
    while (end < s.size() && !IsSpace(s[end])) end++;
    out.emplace_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return out;
}

bool PatternMatches(const std::string& pattern, const std::string& host) {
  return ::fnmatch(pattern.c_str(), host.c_str(), FNM_CASEFOLD) == 0;
}

// A host matches a block when one of its patterns does and none of its
// negated ("!") patterns does.
bool HostMatches(const std::vector<std::string>& patterns, std::string_view alias) {
  const std::string host(alias);
  bool matched = false;
  for (const std::string& p : patterns) {
    if (p.starts_with('!')) {
      // A negated match decides at once, whatever the order: for the patterns "*.org !git.org" the
      // host git.org fails although "*.org" matched first. A list with only negated patterns
      // matches nothing.
      if (PatternMatches(p.substr(1), host)) return false;
    } else if (PatternMatches(p, host)) {
      matched = true;
    }
  }
  return matched;
}

class UserSettings : public SSHConfig {
 public:
  std::string Get(std::string_view alias, std::string_view key) const override {
    const std::string home = HomeDir();
    for (const std::string& path : {home.empty() ? std::string() : home + "/.ssh/config",
                                    std::string("/etc/ssh/ssh_config")}) {
      if (path.empty()) continue;
      auto text = base::ReadFile(path);
      if (!text) continue;
      std::string value;
      // Lookup reports success separately from the text, so a keyword set to an empty value in the
      // user's file still hides the system file's value.
      if (ConfigFile::Parse(*text).Lookup(alias, key, &value)) return value;
    }
    if (Lower(key) == "port") return "22";
    return {};
  }
};

}  // namespace

ConfigFile ConfigFile::Parse(std::string_view text) {
  ConfigFile f;
  // Because of this first block, `blocks_.back()` below is valid even before a "Host" line.
  f.blocks_.emplace_back();  // the lines before the first "Host" apply to all
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = Trim(text.substr(0, nl));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    size_t end = 0;
    while (end < line.size() && !IsSpace(line[end]) && line[end] != '=') end++;
    const std::string keyword = Lower(line.substr(0, end));
    std::string_view rest = Trim(line.substr(end));
    // Both spellings end up alike: for "Port=22" and "Port = 22" the keyword stops before the
    // blank or the sign, and one "=" is dropped here, leaving "22".
    if (!rest.empty() && rest.front() == '=') rest = Trim(rest.substr(1));
    if (keyword == "host") {
      f.blocks_.push_back(Block{Fields(rest), false, {}});
    } else if (keyword == "match") {
      // The block is still opened, so that the options under "Match" land in it and are skipped by
      // Lookup, instead of joining the preceding block.
      f.blocks_.push_back(Block{{}, true, {}});
    } else if (keyword != "include") {
      std::vector<std::string> values = Fields(rest);
      std::string value;
      // Rejoining the fields drops the quotes and shrinks each run of blanks between fields to one
      // space.
      for (size_t i = 0; i < values.size(); ++i) value += (i ? " " : "") + values[i];
      f.blocks_.back().options.emplace_back(keyword, std::move(value));
    }
  }
  return f;
}

bool ConfigFile::Lookup(std::string_view alias, std::string_view key, std::string* value) const {
  const std::string k = Lower(key);
  for (const Block& b : blocks_) {
    if (b.never) continue;
    if (!b.patterns.empty() && !HostMatches(b.patterns, alias)) continue;
    for (const auto& [name, v] : b.options) {
      if (name == k) {
        *value = v;
        return true;
      }
    }
  }
  return false;
}

std::string ConfigFile::Get(std::string_view alias, std::string_view key) const {
  std::string value;
  (void)Lookup(alias, key, &value);
  return value;
}

std::shared_ptr<SSHConfig> DefaultSSHConfig() {
  // The heap object is never destroyed, so the configuration stays usable while other static
  // objects are torn down at exit.
  static const auto* config = new std::shared_ptr<SSHConfig>(std::make_shared<UserSettings>());
  return *config;
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return {};
}

}  // namespace gitengine::plumbing::transport::ssh

/*
 * Turns ignore lines into patterns and decides with them whether a path is ignored. ParsePattern
 * strips the markers from a line and splits it at the slashes; Matcher then asks the patterns from
 * last to first until one gives an answer. A pattern first removes its folder from the path, then
 * either looks for a single name anywhere in the rest or compares element by element. Both ways
 * end in MatchElement, which decodes UTF-8 on both sides, compiles the pattern element into tokens
 * and runs them over the name.
 */
#include "gitengine/plumbing/format/gitignore/pattern.h"

#include <cstdint>
#include <optional>

namespace gitengine::plumbing::format::gitignore {

namespace {

// Bytes that are no valid UTF-8 stand for themselves, above every code point.
constexpr uint32_t kInvalidBase = 0x110000;

// The next character of `s` from `pos`, advancing `pos`.
uint32_t NextChar(std::string_view s, size_t& pos) {
  // The caller must make sure that `pos` is inside `s`. Every way out moves `pos` on by at least
  // one byte, so the loop in Chars ends.
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    pos++;
    return b0;
  }
  int len = 0;
  uint32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  }
  // This is a byte that cannot start a character, or a sequence cut off by the end. Only the one
  // byte is consumed, so that decoding starts afresh at the next.
  if (len == 0 || pos + len > s.size()) {
    pos++;
    return kInvalidBase + b0;
  }
  for (int i = 1; i < len; i++) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) {
      pos++;
      return kInvalidBase + b0;
    }
    // 0xC3 0xA9 leaves 3 from the first byte and 0x29 from the second, which gives 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lowest code point for each length; anything lower is an overlong form. 0xC0 0xAF would
  // decode to 0x2F, a slash, but a two-byte form must reach 0x80, so its bytes stay invalid.
  static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    pos++;
    return kInvalidBase + b0;
  }
  pos += len;
  return cp;
}

std::vector<uint32_t> Chars(std::string_view s) {
  std::vector<uint32_t> out;
  out.reserve(s.size());
  for (size_t pos = 0; pos < s.size();) out.push_back(NextChar(s, pos));
  return out;
}

// `c` has a meaning only for Literal, `negated` and `ranges` only for Set. Both ends of a range
// belong to it. Star never matches a character by itself, as MatchTokens deals with it.
struct Token {
  enum Kind { Literal, Any, Star, Set };
  explicit Token(Kind k, uint32_t ch = 0) : kind(k), c(ch) {}

  Kind kind;
  uint32_t c;
  bool negated = false;
  std::vector<std::pair<uint32_t, uint32_t>> ranges{};

  bool Matches(uint32_t ch) const {
    switch (kind) {
      case Literal:
        return ch == c;
      case Any:
        return true;
      case Set: {
        bool in = false;
        for (const auto& [lo, hi] : ranges) in = in || (lo <= ch && ch <= hi);
        return in != negated;
      }
      case Star:
        break;
    }
    return false;
  }
};

// The tokens of one pattern element; none when it is malformed.
std::optional<std::vector<Token>> Compile(std::string_view pattern) {
  const std::vector<uint32_t> p = Chars(pattern);
  std::vector<Token> out;
  size_t i = 0;
  while (i < p.size()) {
    const uint32_t c = p[i];
    if (c == '*') {
      // Neighbouring stars mean the same as one, so only the first is kept.
      if (out.empty() || out.back().kind != Token::Star) out.push_back(Token(Token::Star));
      i++;
    } else if (c == '?') {
      out.push_back(Token(Token::Any));
      i++;
    } else if (c == '\\') {
      if (i + 1 >= p.size()) return std::nullopt;
      out.push_back(Token(Token::Literal, p[i + 1]));
      i += 2;
    } else if (c == '[') {
      Token set(Token::Set);
      i++;
      if (i < p.size() && p[i] == '^') {
        set.negated = true;
        i++;
      }
      // One member, a backslash making the next character literal; a
      // bare "-" or "]" is no member.
      auto member = [&](uint32_t& out_c) -> bool {
        if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
        if (p[i] == '\\') {
          if (i + 1 >= p.size()) return false;
          i++;
        }
        out_c = p[i++];
        return true;
      };
      for (;;) {
        // "]" closes the set only after a member. In "[]" it goes on to `member`, which refuses
        // it, and so does the end of the text in an unclosed set.
        if (i < p.size() && p[i] == ']' && !set.ranges.empty()) {
          i++;
          break;
        }
        uint32_t lo = 0, hi = 0;
        if (!member(lo)) return std::nullopt;
        hi = lo;
        if (i < p.size() && p[i] == '-') {
          i++;
          if (!member(hi)) return std::nullopt;
        }
        set.ranges.emplace_back(lo, hi);
      }
      out.push_back(std::move(set));
    } else {
      out.push_back(Token(Token::Literal, c));
      i++;
    }
  }
  return out;
}

bool MatchTokens(const std::vector<Token>& toks, const std::vector<uint32_t>& name) {
  // Each star first matches nothing; on a mismatch the latest one takes one more character and
  // matching resumes behind it. For "a*b" and "axxb" the star is noted at 1, "b" fails at 1 and 2,
  // and fits at 3. Going back to the latest star is enough, since a longer match for an earlier
  // one gains nothing.
  size_t t = 0, n = 0;
  size_t star_t = SIZE_MAX, star_n = 0;
  while (n < name.size()) {
    if (t < toks.size() && toks[t].kind == Token::Star) {
      star_t = t++;
      star_n = n;
    } else if (t < toks.size() && toks[t].Matches(name[n])) {
      t++;
      n++;
    } else if (star_t != SIZE_MAX) {
      t = star_t + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (t < toks.size() && toks[t].kind == Token::Star) t++;
  return t == toks.size();
}

// `pattern` has at least one element, which SimpleNameMatch relies on; ParsePattern sees to that.
class PatternImpl : public Pattern {
 public:
  std::vector<std::string> domain;
  std::vector<std::string> pattern;
  bool inclusion = false;
  bool dir_only = false;
  bool is_glob = false;

  MatchResult Match(const std::vector<std::string>& path, bool is_dir) const override {
    // The path must lie below the domain: a folder's ignore file says nothing about the folder
    // itself. It also means that `rest` is not empty.
    if (path.size() <= domain.size()) return NoMatch;
    for (size_t i = 0; i < domain.size(); i++) {
      if (path[i] != domain[i]) return NoMatch;
    }
    const std::vector<std::string> rest(path.begin() + static_cast<std::ptrdiff_t>(domain.size()), path.end());
    const bool matched = is_glob ? GlobMatch(rest, is_dir) : SimpleNameMatch(rest, is_dir);
    if (!matched) return NoMatch;
    return inclusion ? Include : Exclude;
  }

 private:
  bool SimpleNameMatch(const std::vector<std::string>& path, bool is_dir) const {
    for (size_t i = 0; i < path.size(); i++) {
      if (MatchElement(pattern[0], path[i])) {
        // Elements before the last are folders by their position, so `is_dir` matters only for the
        // last. "build/" matches "build/out.o" through its first element, but not a file
        // "src/build".
        return !(dir_only && !is_dir && i == path.size() - 1);
      }
    }
    return false;
  }

  bool GlobMatch(const std::vector<std::string>& path, bool is_dir) const {
    size_t at = 0;
    bool skip = false, matched = false;
    for (size_t i = 0; i < pattern.size(); i++) {
      const std::string& p = pattern[i];
      // A leading slash leaves an empty first element. Skipping it without moving `at` ties the
      // next one to the top of the domain.
      if (p.empty()) {
        skip = false;
        continue;
      }
      if (p == "**") {
        if (i == pattern.size() - 1) break;
        skip = true;
        continue;
      }
      if (p.find("**") != std::string::npos) return false;
      if (at >= path.size()) return false;
      if (skip) {
        skip = false;
        matched = false;
        while (at < path.size()) {
          if (MatchElement(p, path[at++])) {
            matched = true;
            break;
          }
        }
        if (!matched) return false;
      } else {
        if (!MatchElement(p, path[at])) return false;
        at++;
        matched = true;
      }
    }
    // Path elements left over mean that the match ended on a folder above, so "a/b/" covers the
    // file "a/b/c". With none left, the path itself has to be a folder.
    if (dir_only && !is_dir && at >= path.size()) return false;
    return matched;
  }
};

}  // namespace

bool MatchElement(std::string_view pattern, std::string_view name) {
  auto toks = Compile(pattern);
  if (!toks) return false;
  return MatchTokens(*toks, Chars(name));
}

PatternPtr ParsePattern(std::string_view line, std::vector<std::string> domain) {
  auto p = std::make_shared<PatternImpl>();
  p->domain = std::move(domain);
  if (line.starts_with('!')) {
    p->inclusion = true;
    line.remove_prefix(1);
  }
  if (!line.ends_with("\\ ")) {
    while (line.ends_with(' ')) line.remove_suffix(1);
  }
  if (line.ends_with('/')) {
    p->dir_only = true;
    line.remove_suffix(1);
  }
  // This must come after the closing slash is cut off, so that "build/" still counts as a plain
  // name and matches at any depth.
  p->is_glob = line.find('/') != std::string_view::npos;
  for (;;) {
    size_t slash = line.find('/');
    p->pattern.emplace_back(line.substr(0, slash));
    if (slash == std::string_view::npos) break;
    line.remove_prefix(slash + 1);
  }
  return p;
}

bool Matcher::Match(const std::vector<std::string>& path, bool is_dir) const {
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    const MatchResult r = (*it)->Match(path, is_dir);
    if (r == Exclude) return true;
    if (r == Include) return false;
  }
  return false;
}

Matcher NewMatcher(std::vector<PatternPtr> patterns) { return Matcher(std::move(patterns)); }

}  // namespace gitengine::plumbing::format::gitignore

/*
 * Checks old-style property list text in one forward pass and gives the key and byte range of each
 * top-level dictionary entry. ReadTextPlistDict drives a Parser whose methods share a single
 * offset into the text. Value picks a reader by the next character, and Dict and Array call back
 * into it for what they contain. The value readers expect to stand on their first character, so
 * callers run Skip before them; nested values are checked, then dropped.
 */
#include "plugin/sketch/internal/text_plist.h"

#include <cstdint>

namespace plugin::sketch::internal {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsUnquoted(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Three bytes are the longest form needed, as the caller reads at most four hex digits. For 0xE9
// the two-byte branch gives C3 A9.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A recursive-descent reader; every method returns false on malformed text.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  // Skips white space and comments; `kept` is where the last comment ended
  // (the start when there was none), so that the white space after it is
  // known.
  bool Skip(size_t* kept = nullptr) {
    if (kept != nullptr) *kept = at_;
    while (at_ < text_.size()) {
      if (IsSpace(text_[at_])) {
        ++at_;
      } else if (text_.substr(at_).starts_with("//")) {
        const size_t end = text_.find('\n', at_);
        at_ = end == std::string_view::npos ? text_.size() : end + 1;
        if (kept != nullptr) *kept = at_;
      } else if (text_.substr(at_).starts_with("/*")) {
        const size_t end = text_.find("*/", at_ + 2);
        if (end == std::string_view::npos) return false;
        at_ = end + 2;
        if (kept != nullptr) *kept = at_;
      } else {
        break;
      }
    }
    return true;
  }

  bool AtEnd() const { return at_ >= text_.size(); }
  // The '\0' given at the end matches no delimiter, so callers can test for one without checking
  // AtEnd first.
  char Peek() const { return AtEnd() ? '\0' : text_[at_]; }

  bool String(std::string* out) {
    if (Peek() == '"' || Peek() == '\'') return Quoted(out);
    const size_t start = at_;
    while (!AtEnd() && IsUnquoted(text_[at_])) ++at_;
    // No characters taken means no bare word here, which is how "a = ;" is refused; an empty
    // string has to be quoted.
    if (at_ == start) return false;
    if (out != nullptr) out->assign(text_.substr(start, at_ - start));
    return true;
  }

  bool Value(int depth) {
    if (depth > 512) return false;  // no stack exhaustion on hostile nesting
    switch (Peek()) {
      case '{':
        return Dict(depth, nullptr);
      case '(':
        return Array(depth);
      case '<':
        return Data();
      default:
        return String(nullptr);
    }
  }

  // A dictionary at the current position; its entries when `entries`.
  bool Dict(int depth, std::vector<TextPlistEntry>* entries) {
    ++at_;  // '{'
    for (;;) {
      size_t begin = 0;
      if (!Skip(&begin)) return false;
      if (Peek() == '}') {
        ++at_;
        return true;
      }
      TextPlistEntry entry{.Key = {}, .Begin = begin, .End = 0};
      if (!String(&entry.Key) || !Skip() || Peek() != '=') return false;
      ++at_;
      // The ";" is required after the last entry too.
      if (!Skip() || !Value(depth + 1) || !Skip() || Peek() != ';') return false;
      ++at_;
      entry.End = at_;
      if (entries != nullptr) entries->push_back(std::move(entry));
    }
  }

 private:
  bool Quoted(std::string* out) {
    const char quote = text_[at_++];
    std::string value;
    while (!AtEnd() && text_[at_] != quote) {
      char c = text_[at_++];
      if (c != '\\') {
        value += c;
        continue;
      }
      if (AtEnd()) return false;
      c = text_[at_++];
      switch (c) {
        case 'a': value += '\a'; break;
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'v': value += '\v'; break;
        case 'U': {
          uint32_t cp = 0;
          // Stops early at the first character that is not a hex digit, leaving it to be read as
          // ordinary text.
          for (int i = 0; i < 4 && !AtEnd() && HexValue(text_[at_]) >= 0; ++i) cp = cp * 16 + HexValue(text_[at_++]);
          AppendUtf8(value, cp);
          break;
        }
        default:
          if (c >= '0' && c <= '7') {
            uint32_t code = static_cast<uint32_t>(c - '0');
            // At most three octal digits in all: \101 gives 1, then 8, then 65, which is "A".
            for (int i = 0; i < 2 && !AtEnd() && text_[at_] >= '0' && text_[at_] <= '7'; ++i) {
              code = code * 8 + static_cast<uint32_t>(text_[at_++] - '0');
            }
            value += static_cast<char>(code & 0xFF);
          } else {
            value += c;  // \" \' \\ and any other escaped character stand for themselves
          }
      }
    }
    if (AtEnd()) return false;
    ++at_;  // closing quote
    if (out != nullptr) *out = std::move(value);
    return true;
  }

  bool Array(int depth) {
    ++at_;  // '('
    if (!Skip()) return false;
    if (Peek() == ')') {
      ++at_;
      return true;
    }
    for (;;) {
      if (!Value(depth + 1) || !Skip()) return false;
      if (Peek() == ')') {
        ++at_;
        return true;
      }
      if (Peek() != ',') return false;
      ++at_;
      if (!Skip()) return false;
      if (Peek() == ')') {  // a trailing comma
        ++at_;
        return true;
      }
    }
  }

  // Hexadecimal bytes, or a typed value of the extended form ("<*I5>").
  bool Data() {
    ++at_;  // '<'
    if (Peek() == '*') {
      const size_t end = text_.find('>', at_);
      if (end == std::string_view::npos) return false;
      at_ = end + 1;
      return true;
    }
    // Counts digits, not bytes, because white space may fall anywhere between them: "<0f a1>" has
    // 4 and passes, "<0f a>" has 3 and fails.
    size_t digits = 0;
    while (!AtEnd() && text_[at_] != '>') {
      const char c = text_[at_++];
      if (IsSpace(c)) continue;
      if (HexValue(c) < 0) return false;
      ++digits;
    }
    if (AtEnd() || digits % 2 != 0) return false;
    ++at_;
    return true;
  }

  std::string_view text_;
  size_t at_ = 0;
};

}  // namespace

bool IsTextPlist(std::string_view text) {
  Parser p(text);
  // Blank text also answers true, and ReadTextPlistDict then refuses it.
  return p.Skip() && p.Peek() != '<';
}

base::Result<std::vector<TextPlistEntry>> ReadTextPlistDict(std::string_view text) {
  Parser p(text);
  std::vector<TextPlistEntry> entries;
  if (!p.Skip() || p.AtEnd()) return std::unexpected(ErrInvalidTextPlist);
  const bool dict = p.Peek() == '{';
  // Another kind of value is still parsed to its end, so that "(a, b)" gives ErrTextPlistNotADict
  // while the unclosed "(a" gives ErrInvalidTextPlist.
  const bool read = dict ? p.Dict(0, &entries) : p.Value(0);
  if (!read || !p.Skip() || !p.AtEnd()) return std::unexpected(ErrInvalidTextPlist);
  if (!dict) return std::unexpected(ErrTextPlistNotADict);
  return entries;
}

}  // namespace plugin::sketch::internal

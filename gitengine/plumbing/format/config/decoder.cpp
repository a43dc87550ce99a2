/*
 * Turns configuration text into sections, subsections and options by reading it one character at a
 * time. The decoder loads the whole input, then a parser loops over it, handing over to one
 * routine at "[" and to another at the first letter of a key. All of them draw from the same
 * cursor, which also counts lines for error messages. Options go into the Config as they are read,
 * so after a fault it holds whatever came before.
 */
#include "gitengine/plumbing/format/config/decoder.h"

#include <string_view>

namespace gitengine::plumbing::format::config {

namespace {

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool IsAlpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsKeyChar(int c) { return IsAlpha(c) || (c >= '0' && c <= '9') || c == '-'; }

// Follows git's own reading rules, so that a file means here what it means to
// git: "\r\n" counts as "\n", the end of input as a final line break, blanks
// around unquoted values are dropped and runs of them inside become spaces.
class Parser {
 public:
  // Skips a UTF-8 byte order mark, whose first byte would otherwise be refused as a key.
  explicit Parser(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  base::Error Parse(Config& config) {
    bool comment = false;
    // Both names stay in force until the next header; an empty subsection means that options go to
    // the section itself.
    std::string section, subsection;
    bool in_section = false;
    for (;;) {
      int c = Next();
      if (c == '\n') {
        // The end of input arrives as a line break too, so a last line without one is finished
        // before parsing stops.
        if (eof_) return {};
        comment = false;
        continue;
      }
      if (comment) continue;
      if (IsSpace(c)) continue;
      if (c == '#' || c == ';') {
        comment = true;
        continue;
      }
      if (c == '[') {
        RETURN_IF_ERROR(ParseHeader(section, subsection));
        in_section = true;
        // Creates the section at its header, so it exists even if no variable follows.
        auto& s = config.Section(section);
        if (!subsection.empty()) s.Subsection(subsection);
        continue;
      }
      if (!in_section) return Fault("expected section header");
      if (!IsAlpha(c)) return Fault("invalid key");
      Option option;
      RETURN_IF_ERROR(ParseVariable(c, option));
      auto& s = config.Section(section);
      auto& options = subsection.empty() ? s.Options : s.Subsection(subsection).Options;
      // Appends without looking for an earlier option of the same key, so repeated keys such as
      // two "url" lines are both kept in order.
      options.push_back(std::move(option));
    }
  }

 private:
  // Past the end this gives a line break on each call without moving the position or the line
  // count, so callers may read on and need eof_ only to tell the two apart.
  int Next() {
    if (pos_ >= text_.size()) {
      eof_ = true;
      return '\n';
    }
    // The cast keeps bytes from 0x80 up positive.
    int c = static_cast<unsigned char>(text_[pos_++]);
    if (c == '\r' && pos_ < text_.size() && text_[pos_] == '\n') c = text_[pos_++];
    if (c == '\n') ++line_;
    return c;
  }

  base::Error Fault(std::string fault) const {
    // A fault found at a line break belongs to the line it ends.
    int line = pos_ > 0 && pos_ <= text_.size() && text_[pos_ - 1] == '\n' ? line_ - 1 : line_;
    return base::Error::WithPayload(fmt::format("config: line {}: {}", line, fault),
                                    SyntaxError{line, std::move(fault)});
  }

  // After "[": a name of key characters and dots, then "]" or blanks and a
  // double-quoted subsection name whose backslashes protect the next byte.
  base::Error ParseHeader(std::string& section, std::string& subsection) {
    section.clear();
    subsection.clear();
    int c;
    for (;;) {
      c = Next();
      // Tests eof_ because a real line break counts as a blank here, ends the name, and is refused
      // further down.
      if (eof_) return Fault("incomplete section header");
      if (c == ']' || IsSpace(c)) break;
      if (!IsKeyChar(c) && c != '.') return Fault("invalid section name");
      section.push_back(static_cast<char>(c));
    }
    if (section.empty()) return Fault("invalid section name");
    if (c == ']') return {};
    while (IsSpace(c)) {
      if (c == '\n') return Fault("incomplete section header");
      c = Next();
    }
    if (c != '"') return Fault("expected '\"'");
    for (;;) {
      c = Next();
      if (c == '\n') return Fault("incomplete section header");
      if (c == '"') break;
      if (c == '\\') {
        c = Next();
        if (c == '\n') return Fault("incomplete section header");
      }
      subsection.push_back(static_cast<char>(c));
    }
    if (Next() != ']') return Fault("expected ']'");
    // Parse uses an empty subsection to mean none, so letting one through would file its variables
    // under the plain section.
    if (subsection.empty()) return Fault("empty subsection name");
    return {};
  }

  // Expects the key's first letter in c, already checked by the caller, and leaves the line break
  // consumed on success.
  base::Error ParseVariable(int c, Option& option) {
    option.Key.push_back(static_cast<char>(c));
    for (;;) {
      c = Next();
      if (eof_ || !IsKeyChar(c)) break;
      option.Key.push_back(static_cast<char>(c));
    }
    while (c == ' ' || c == '\t') c = Next();
    if (c == '\n') {
      option.NoValue = true;
      return {};
    }
    if (c != '=') return Fault("expected '='");
    return ParseValue(option.Value);
  }

  base::Error ParseValue(std::string& value) {
    bool quote = false, comment = false;
    size_t spaces = 0;
    for (;;) {
      int c = Next();
      if (c == '\n') {
        if (quote) return Fault("unterminated quoted value");
        return {};
      }
      if (comment) continue;
      if (IsSpace(c) && !quote) {
        // Blanks are only counted until another character proves them to be inside the value. For
        // "  a  b " the first two are skipped, the middle two are added before "b", and the last
        // is never added.
        if (!value.empty()) ++spaces;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      value.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        c = Next();
        switch (c) {
          // Blanks before the backslash have been added by now, so they survive the join.
          case '\n': continue;  // a line continued
          case 't': c = '\t'; break;
          case 'b': c = '\b'; break;
          case 'n': c = '\n'; break;
          case '\\':
          case '"': break;
          default: return Fault("invalid escape sequence");
        }
        value.push_back(static_cast<char>(c));
        continue;
      }
      if (c == '"') {
        // Quotes may open and close anywhere in a value: a"b  c"d reads as ab  cd.
        quote = !quote;
        continue;
      }
      value.push_back(static_cast<char>(c));
    }
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
  bool eof_ = false;
};

}  // namespace

base::Error Decoder::Decode(Config& config) {
  ASSIGN_OR_RETURN(std::string text, base::ReadAll(*r_));
  // The parser only views the text, which therefore has to stay alive until Parse returns.
  return Parser(text).Parse(config);
}

}  // namespace gitengine::plumbing::format::config

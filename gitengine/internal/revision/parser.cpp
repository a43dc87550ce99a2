/*
 * Turns a revision expression such as "HEAD~2:README" into a list of pieces, here a Ref, a
 * TildePath and a ColonPath, without consulting a repository. Scanner cuts the text into tokens on
 * demand. Parse picks a parse function by the first token of each piece, and that function reads
 * on until its piece is complete. What it read too far it gives back with unscan, so all of them
 * share the scanner's position and one remembered token. At the end validateFullRevision decides
 * whether the pieces may stand together in that order.
 */
#include "gitengine/internal/revision/parser.h"

#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "base/text.h"

namespace gitengine::internal::revision {
namespace {

// Covers white space beyond ASCII, so a no-break space (0xA0) in a name becomes a kSpace token and
// is refused by checkRefFormat like a plain blank.
bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// ASCII digits only, the ones ParseNumber can read; digits of other scripts count as letters.
bool IsDigit(char32_t c) { return c >= '0' && c <= '9'; }

// Letters beyond ASCII are taken as letters unless they are white space or
// the C1 controls; names hold no other non-ASCII characters in practice.
bool IsLetter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return c >= 0xA0 && !IsUnicodeSpace(c);
}

// Decimal digits; a value beyond int64 is the largest int64.
int64_t ParseNumber(std::string_view digits) {
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    // Tests before multiplying, so v cannot overflow. After 922337203685477580 a final 7 still
    // fits and gives the largest int64; with an 8 the limit drops to 922337203685477579 and the
    // result is capped.
    if (v > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::numeric_limits<int64_t>::max();
    v = v * 10 + (c - '0');
  }
  return v;
}

base::Result<std::shared_ptr<const re2::RE2>> Compile(const std::string& text) {
  RE2::Options opts;
  // The pattern comes from the revision text, so a bad one is an ordinary error for the caller and
  // not something for RE2 to log.
  opts.set_log_errors(false);
  opts.set_perl_classes(true);
  // An RE2 object cannot be copied; sharing it lets the piece that holds it be copied.
  auto re = std::make_shared<const re2::RE2>(text, opts);
  if (!re->ok()) return std::unexpected(NewErrInvalidRevision("revision suffix brace component, " + re->error()));
  return re;
}

// "2006-01-02T15:04:05Z" exactly.
bool ParseUTCTime(std::string_view s, std::chrono::system_clock::time_point* out) {
  constexpr std::string_view kLayout = "dddd-dd-ddTdd:dd:ddZ";
  if (s.size() != kLayout.size()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    // A "d" in the layout stands for any digit; the other characters must match exactly, so a
    // lower-case "t" or a zone offset fails.
    if (kLayout[i] == 'd' ? !IsDigit(s[i]) : s[i] != kLayout[i]) return false;
  }
  auto num = [&](size_t pos, size_t n) { return static_cast<int>(ParseNumber(s.substr(pos, n))); };
  const std::chrono::year_month_day ymd{std::chrono::year(num(0, 4)), std::chrono::month(num(5, 2)),
                                        std::chrono::day(num(8, 2))};
  const int hh = num(11, 2), mm = num(14, 2), ss = num(17, 2);
  // The layout lets impossible values through, such as "2023-02-29" or hour 24; they are refused
  // here. A leap second, ss = 60, is refused too.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 59) return false;
  *out = std::chrono::sys_days(ymd) + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss);
  return true;
}

bool IsObjectTypeWord(std::string_view w) {
  return w == "commit" || w == "tree" || w == "blob" || w == "tag" || w == "object";
}

const char kReserved[] =
    "revision suffix brace component sequences starting with \"/!\" others than those defined are reserved";

}  // namespace

// The payload carries the bare reason without the prefix. The text is built first because s is
// moved away afterwards.
base::Error NewErrInvalidRevision(std::string s) {
  std::string text = "Revision invalid : " + s;
  return base::Error::WithPayload(std::move(text), ErrInvalidRevision{std::move(s)});
}

// Searches for the pattern anywhere in the text; a pattern has to bring its own anchors to match
// the whole.
bool MatchRegexp(const re2::RE2& re, std::string_view text) { return re2::RE2::PartialMatch(text, re); }

const std::string& RegexpText(const re2::RE2& re) { return re.pattern(); }

std::pair<Token, std::string> Scanner::Scan() {
  if (pos_ >= text_.size()) return {Token::kEOF, ""};
  char32_t c = 0;
  size_t n = base::DecodeUtf8(text_, pos_, &c);
  if (n == 0) {
    // An invalid byte is a character of its own.
    return {Token::kOther, std::string(text_.substr(pos_++, 1))};
  }
  // A NUL ends the text. The position does not advance, so further calls give kEOF again.
  if (c == 0) return {Token::kEOF, ""};
  std::string lit(text_.substr(pos_, n));
  const size_t start = pos_;
  pos_ += n;
  switch (c) {
    case '\\': return {Token::kBackslash, lit};
    case '*': return {Token::kAsterisk, lit};
    case '@': return {Token::kAt, lit};
    case '^': return {Token::kCaret, lit};
    case '}': return {Token::kCloseBrace, lit};
    case ':': return {Token::kColon, lit};
    case '.': return {Token::kDot, lit};
    case '!': return {Token::kEMark, lit};
    case '-': return {Token::kMinus, lit};
    case '{': return {Token::kOpenBrace, lit};
    case '[': return {Token::kOpenBracket, lit};
    case '?': return {Token::kQuestionMark, lit};
    case '/': return {Token::kSlash, lit};
    case '~': return {Token::kTilde, lit};
    default: break;
  }
  // A run of letters or of digits is one token.
  const bool letter = IsLetter(c), digit = IsDigit(c);
  // "v1.0" comes out as "v", "1", "." and "0". The parse functions therefore join literals to get
  // a name, path or pattern back.
  if (letter || digit) {
    while (pos_ < text_.size()) {
      char32_t d = 0;
      size_t m = base::DecodeUtf8(text_, pos_, &d);
      // Whatever ends the run, an invalid byte or a NUL included, is left for the next call.
      if (m == 0 || d == 0 || (letter ? !IsLetter(d) : !IsDigit(d))) break;
      pos_ += m;
    }
    return {letter ? Token::kWord : Token::kNumber, std::string(text_.substr(start, pos_ - start))};
  }
  // Tested before the control characters, because tab, newline and 0x85 belong to both groups and
  // are to count as space.
  if (IsUnicodeSpace(c)) return {Token::kSpace, lit};
  if (c <= 255 && (c < 0x20 || (c >= 0x7F && c < 0xA0))) return {Token::kControl, lit};
  return {Token::kOther, lit};
}

Parser NewParserFromString(std::string_view text) { return Parser(text); }

// Only the latest token is remembered. A function that has read two can give back the second but
// not the first.
std::pair<Token, std::string> Parser::scan() {
  if (unread_) {
    unread_ = false;
    return current_;
  }
  current_ = s_.Scan();
  return current_;
}

// For "main^2~3" the result is Ref "main", CaretPath 2 and TildePath 3. Empty text gives an empty
// list and no error.
base::Result<std::vector<Revisioner>> Parser::Parse() {
  std::vector<Revisioner> out;
  for (;;) {
    auto [tok, lit] = scan();
    base::Result<Revisioner> r;
    switch (tok) {
      case Token::kEOF:
        RETURN_IF_ERROR(validateFullRevision(out));
        return out;
      case Token::kAt: r = parseAt(); break;
      case Token::kCaret: r = parseCaret(); break;
      case Token::kColon: r = parseColon(); break;
      case Token::kTilde: r = parseTilde(); break;
      default:
        // This token is already part of the name, so parseRef has to see it again. It accepts or
        // refuses at least this one, which keeps the loop moving.
        unscan();
        r = parseRef();
        break;
    }
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
}

// Called after the "@". Without a brace it stands for HEAD, and the token after it starts the next
// piece: "@~1" gives Ref "HEAD" and TildePath 1.
base::Result<Revisioner> Parser::parseAt() {
  auto [tok, lit] = scan();
  if (tok != Token::kOpenBrace) {
    unscan();
    return Ref{"HEAD"};
  }
  auto [first, first_lit] = scan();
  auto [next, next_lit] = scan();
  if (first == Token::kWord && (first_lit == "u" || first_lit == "upstream") && next == Token::kCloseBrace) {
    return AtUpstream{};
  }
  if (first == Token::kWord && first_lit == "push" && next == Token::kCloseBrace) return AtPush{};
  // The closing brace must follow directly. In "@{2006-01-02T15:04:05Z}" the number is followed by
  // "-", so the text goes on to the date branch.
  if (first == Token::kNumber && next == Token::kCloseBrace) return AtReflog{ParseNumber(first_lit)};
  if (first == Token::kMinus && next == Token::kNumber) {
    auto [close, close_lit] = scan();
    if (close != Token::kCloseBrace) return std::unexpected(NewErrInvalidRevision("missing \"}\" in @{-n} structure"));
    return AtCheckout{ParseNumber(next_lit)};
  }
  // Neither short form fits, so this is a date. The second token goes back and the first starts
  // the string: "2006", then "-", "01" and so on are joined until the "}".
  unscan();
  std::string date = first_lit;
  for (;;) {
    auto [t, l] = scan();
    if (t == Token::kEOF) return std::unexpected(NewErrInvalidRevision("missing \"}\" in @{<data>} structure"));
    if (t == Token::kCloseBrace) break;
    date += l;
  }
  AtDate at;
  if (!ParseUTCTime(date, &at.Date)) {
    return std::unexpected(NewErrInvalidRevision(
        fmt::format("wrong date \"{}\" must fit ISO-8601 format : 2006-01-02T15:04:05Z", date)));
  }
  return at;
}

base::Result<Revisioner> Parser::parseTilde() {
  auto [tok, lit] = scan();
  if (tok == Token::kNumber) return TildePath{ParseNumber(lit)};
  // No number means one step, and the token belongs to the next piece: "~~2" gives TildePath 1 and
  // then TildePath 2.
  unscan();
  return TildePath{1};
}

base::Result<Revisioner> Parser::parseCaret() {
  auto [tok, lit] = scan();
  if (tok == Token::kOpenBrace) return parseCaretBraces();
  if (tok == Token::kNumber) {
    const int64_t n = ParseNumber(lit);
    // Digits are one token, so "^12" is the number 12 and refused, not "^1" with a stray 2.
    if (n > 2) {
      return std::unexpected(NewErrInvalidRevision(fmt::format("\"{}\" found must be 0, 1 or 2 after \"^\"", lit)));
    }
    return CaretPath{n};
  }
  unscan();
  return CaretPath{1};
}

// Called after "^{". Each round reads two tokens and, unless it uses up both, gives the second
// back, so that the rounds overlap by one token. "^{/!-foo}" goes: "/" is skipped, "!-" sets
// negate, "foo" is added to the pattern, "}" ends it.
base::Result<Revisioner> Parser::parseCaretBraces() {
  std::string re;
  bool negate = false;
  for (bool first_round = true;; first_round = false) {
    auto [tok, lit] = scan();
    auto [next, next_lit] = scan();
    if (tok == Token::kEOF) return std::unexpected(NewErrInvalidRevision("missing \"}\" in ^{<data>} structure"));
    if (tok == Token::kWord && IsObjectTypeWord(lit) && next == Token::kCloseBrace) return CaretType{lit};
    if (re.empty()) {
      if (tok == Token::kCloseBrace) {
        // The token behind "}" was read as well and has to go back, or "v1^{}~2" would lose its
        // "~".
        unscan();
        return CaretType{"tag"};
      }
      if (tok == Token::kEMark && next == Token::kEMark) {
        re += "!";
        continue;
      }
      if (tok == Token::kEMark && next == Token::kMinus) {
        negate = true;
        continue;
      }
      if (tok == Token::kEMark) return std::unexpected(NewErrInvalidRevision(kReserved));
      if (tok == Token::kSlash) {
        // The pattern is still empty after the slash, so the tests for "!!" and "!-" apply to what
        // follows it.
        unscan();
        continue;
      }
    }
    // Reached in the first round by text that is neither a type nor the start of a pattern, such
    // as "foo" in "^{foo}".
    if (first_round) {
      return std::unexpected(
          NewErrInvalidRevision(fmt::format("\"{}\" is not a valid revision suffix brace component", lit)));
    }
    unscan();
    if (tok != Token::kCloseBrace) {
      re += lit;
      continue;
    }
    ASSIGN_OR_RETURN(auto compiled, Compile(re));
    return CaretReg{std::move(compiled), negate};
  }
}

base::Result<Revisioner> Parser::parseColon() {
  auto [tok, lit] = scan();
  if (tok == Token::kSlash) return parseColonSlash();
  unscan();
  return parseColonDefault();
}

// Called after ":/". There is no closing mark, so the pattern takes everything to the end of the
// text, including characters like "~" and ":" that would otherwise start a new piece.
base::Result<Revisioner> Parser::parseColonSlash() {
  std::string re;
  bool negate = false;
  for (;;) {
    auto [tok, lit] = scan();
    auto [next, next_lit] = scan();
    if (tok == Token::kEMark && next == Token::kEMark) {
      re += "!";
      continue;
    }
    if (re.empty() && tok == Token::kEMark) {
      // A single leading "!" has a meaning only before "-"; "!!" was handled above and stands for
      // a literal "!".
      if (next != Token::kMinus) return std::unexpected(NewErrInvalidRevision(kReserved));
      negate = true;
      continue;
    }
    if (tok == Token::kEOF) break;
    unscan();
    re += lit;
  }
  ASSIGN_OR_RETURN(auto compiled, Compile(re));
  return ColonReg{std::move(compiled), negate};
}

base::Result<Revisioner> Parser::parseColonDefault() {
  auto [tok, lit] = scan();
  auto [next, next_lit] = scan();
  std::string path;
  int64_t stage = 0;
  bool staged = false;
  // Stages run from 0 to 3. ":2:a.c" gives stage 2 and path "a.c"; in ":4:a.c" the number is part
  // of the path, giving stage 0 and path "4:a.c"; ":2" has no second colon and is a plain path.
  if (tok == Token::kNumber && next == Token::kColon && ParseNumber(lit) <= 3) {
    stage = ParseNumber(lit);
    staged = true;
  } else {
    staged = tok == Token::kNumber && next == Token::kColon;
    path = lit;
    unscan();
  }
  // The path runs to the end of the text, spaces and colons included, so no piece can follow it.
  for (;;) {
    auto [t, l] = scan();
    if (t == Token::kEOF) break;
    path += l;
  }
  if (staged) return ColonStagePath{std::move(path), stage};
  return ColonPath{std::move(path)};
}

base::Result<Revisioner> Parser::parseRef() {
  std::string buf;
  // No token yet; kEOF cannot occur as a real previous token, because it ends the loop.
  Token previous = Token::kEOF;
  for (;;) {
    auto [tok, lit] = scan();
    switch (tok) {
      case Token::kEOF:
      case Token::kAt:
      case Token::kCaret:
      case Token::kColon:
      case Token::kTilde:
        // The closing token is checked together with what came before it, then given back so that
        // Parse can start the next piece with it.
        RETURN_IF_ERROR(checkRefFormat(tok, lit, previous, buf, true));
        unscan();
        return Ref{std::move(buf)};
      default:
        RETURN_IF_ERROR(checkRefFormat(tok, lit, previous, buf, false));
        buf += lit;
        previous = tok;
    }
  }
}

// Checks one token against the name read so far; buffer does not contain the token yet. Because
// this happens before each append, only neighbours need comparing: "a..b" fails at the second dot,
// where previous is a dot as well.
base::Error Parser::checkRefFormat(Token token, std::string_view literal, Token previous, std::string_view buffer,
                                   bool end_of_ref) const {
  switch (token) {
    case Token::kBackslash:
    case Token::kAsterisk:
    case Token::kControl:
    case Token::kOpenBracket:
    case Token::kQuestionMark:
    case Token::kSpace:
      return NewErrInvalidRevision(fmt::format("must not contains \"{}\"", literal));
    default:
      break;
  }
  if ((token == Token::kDot || token == Token::kSlash) && buffer.empty()) {
    return NewErrInvalidRevision(fmt::format("must not start with \"{}\"", literal));
  }
  if (end_of_ref && previous == Token::kSlash) return NewErrInvalidRevision("must not end with \"/\"");
  if (end_of_ref && previous == Token::kDot) return NewErrInvalidRevision("must not end with \".\"");
  if (token == Token::kDot && previous == Token::kSlash) return NewErrInvalidRevision("must not contains \"/.\"");
  if (token == Token::kDot && previous == Token::kDot) return NewErrInvalidRevision("must not contains \"..\"");
  if (token == Token::kSlash && previous == Token::kSlash) {
    return NewErrInvalidRevision("must not contains consecutively \"/\"");
  }
  // Waits until a path component is complete: "a.lock" and "a.lock/b" fail, "a.lockx" passes.
  if ((token == Token::kSlash || end_of_ref) && buffer.size() >= 5 && buffer.ends_with(".lock")) {
    return NewErrInvalidRevision("cannot end with .lock");
  }
  return {};
}

// Each piece is well formed by itself at this point; only their combination is judged. In
// "main~1:a/b" the reference comes first, the "~" finds it defined, and the path is last.
base::Error Parser::validateFullRevision(const std::vector<Revisioner>& chunks) const {
  bool has_reference = false;
  const size_t n = chunks.size();
  for (size_t i = 0; i < n; i++) {
    const Revisioner& r = chunks[i];
    const bool alone = n == 1;
    // Exactly two pieces with the reference first, so "main@{1}" passes and "main~1@{1}" does not.
    const bool second_after_reference = n == 2 && i == 1 && has_reference;
    if (std::holds_alternative<Ref>(r)) {
      if (i != 0) return NewErrInvalidRevision("reference must be defined once at the beginning");
      has_reference = true;
      continue;
    }
    if (std::holds_alternative<TildePath>(r) || std::holds_alternative<CaretPath>(r) ||
        std::holds_alternative<CaretReg>(r)) {
      if (!has_reference) {
        return NewErrInvalidRevision("\"~\" or \"^\" statement must have a reference defined at the beginning");
      }
      continue;
    }
    if (std::holds_alternative<CaretType>(r)) continue;
    const char* message = nullptr;
    bool valid = false;
    if (std::holds_alternative<AtReflog>(r)) {
      valid = alone || second_after_reference;
      message = "\"@\" statement is not valid, could be : <refname>@{<n>}, @{<n>}";
    } else if (std::holds_alternative<AtDate>(r)) {
      valid = alone || second_after_reference;
      message = "\"@\" statement is not valid, could be : <refname>@{<ISO-8601 date>}, @{<ISO-8601 date>}";
    } else if (std::holds_alternative<AtUpstream>(r)) {
      valid = alone || second_after_reference;
      message =
          "\"@\" statement is not valid, could be : <refname>@{upstream}, @{upstream}, <refname>@{u}, @{u}";
    } else if (std::holds_alternative<AtPush>(r)) {
      valid = alone || second_after_reference;
      message = "\"@\" statement is not valid, could be : <refname>@{push}, @{push}";
    } else if (std::holds_alternative<AtCheckout>(r)) {
      valid = alone;
      message = "\"@\" statement is not valid, could be : @{-<n>}";
    } else if (std::holds_alternative<ColonReg>(r)) {
      valid = alone;
      message = "\":\" statement is not valid, could be : :/<regexp>";
    } else if (std::holds_alternative<ColonStagePath>(r)) {
      valid = alone;
      message = "\":\" statement is not valid, could be : :<n>:<path>";
    } else if (std::holds_alternative<ColonPath>(r)) {
      valid = alone || (i == n - 1 && has_reference);
      message = "\":\" statement is not valid, could be : <revision>:<path>";
    }
    if (!valid) return NewErrInvalidRevision(message);
    // Each rule above accepts its piece only in the last place, so nothing is left to check.
    return {};
  }
  return {};
}

}  // namespace gitengine::internal::revision

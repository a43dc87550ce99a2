// Revision expressions in git's syntax (a reference followed by "~", "^",
// "@" and ":" suffixes) parsed into records, with the order of the forms and
// the reference name's format checked. Nothing is resolved here.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace gitengine::internal::revision {

struct Ref {
  std::string Name;  // "@" alone reads as "HEAD"
  bool operator==(const Ref&) const = default;
};
struct TildePath {
  int64_t Depth = 0;
  bool operator==(const TildePath&) const = default;
};
struct CaretPath {
  int64_t Depth = 0;  // 0, 1 or 2
  bool operator==(const CaretPath&) const = default;
};
struct CaretReg {
  std::shared_ptr<const re2::RE2> Regexp;
  bool Negate = false;
};
struct CaretType {
  std::string ObjectType;  // "commit", "tree", "blob", "tag" or "object"
  bool operator==(const CaretType&) const = default;
};
struct AtReflog {
  int64_t Depth = 0;
  bool operator==(const AtReflog&) const = default;
};
struct AtCheckout {
  int64_t Depth = 0;
  bool operator==(const AtCheckout&) const = default;
};
struct AtUpstream {
  std::string BranchName;
  bool operator==(const AtUpstream&) const = default;
};
struct AtPush {
  std::string BranchName;
  bool operator==(const AtPush&) const = default;
};
struct AtDate {
  std::chrono::system_clock::time_point Date;
  bool operator==(const AtDate&) const = default;
};
struct ColonReg {
  std::shared_ptr<const re2::RE2> Regexp;
  bool Negate = false;
};
struct ColonPath {
  std::string Path;
  bool operator==(const ColonPath&) const = default;
};
struct ColonStagePath {
  std::string Path;
  int64_t Stage = 0;
  bool operator==(const ColonStagePath&) const = default;
};

using Revisioner = std::variant<Ref, TildePath, CaretPath, CaretReg, CaretType, AtReflog, AtCheckout, AtUpstream,
                                AtPush, AtDate, ColonReg, ColonPath, ColonStagePath>;

// The payload of every refusal; the error's text is "Revision invalid : " and S.
struct ErrInvalidRevision {
  std::string S;
};
base::Error NewErrInvalidRevision(std::string s);

// Whether `text` matches the expression of a CaretReg or ColonReg.
bool MatchRegexp(const re2::RE2& re, std::string_view text);
// The expression's source text.
const std::string& RegexpText(const re2::RE2& re);

enum class Token : int {
  kEOF = 0,
  kBackslash,
  kAsterisk,
  kAt,
  kCaret,
  kCloseBrace,
  kColon,
  kControl,
  kDot,
  kEMark,
  kMinus,
  kNumber,
  kOpenBrace,
  kOpenBracket,
  kQuestionMark,
  kSlash,
  kSpace,
  kTilde,
  kOther,
  kWord,
};

// Reads the expression one token at a time: runs of letters and of digits
// are one token each, every other character is a token of its own.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}
  // The next token and its text; kEOF at the end (and at a zero character).
  std::pair<Token, std::string> Scan();

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}
  // The records of the whole expression, checked; none on a failure.
  base::Result<std::vector<Revisioner>> Parse();

 private:
  std::pair<Token, std::string> scan();
  void unscan() { unread_ = true; }
  base::Result<Revisioner> parseAt();
  base::Result<Revisioner> parseCaret();
  base::Result<Revisioner> parseCaretBraces();
  base::Result<Revisioner> parseColon();
  base::Result<Revisioner> parseColonSlash();
  base::Result<Revisioner> parseColonDefault();
  base::Result<Revisioner> parseTilde();
  base::Result<Revisioner> parseRef();
  [[nodiscard]] base::Error checkRefFormat(Token token, std::string_view literal, Token previous,
                                           std::string_view buffer, bool end_of_ref) const;
  [[nodiscard]] base::Error validateFullRevision(const std::vector<Revisioner>& chunks) const;

  Scanner s_;
  std::pair<Token, std::string> current_{Token::kEOF, ""};
  bool unread_ = false;
};

Parser NewParserFromString(std::string_view text);

}  // namespace gitengine::internal::revision

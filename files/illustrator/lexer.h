// The lexer of Illustrator's private document text.
//
// Every byte of the input lands in exactly one token, in order, so the texts
// of all tokens joined give the input back. The lexer is a state machine that
// runs on the caller's thread and produces each token only when asked for it:
// a mode switched between two requests therefore applies from the next line.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace files::illustrator {

enum tokenType : int {
  tokenError = 0,
  tokenNewLine = 1,
  tokenStartLine = 2,
  tokenStartLineBlob = 3,
  tokenCompositeType = 4,
  tokenCompositeTypeEnd = 5,
  tokenValueType = 6,
  tokenValue = 7,
  tokenStringValue = 8,
  tokenKey = 9,
  tokenBlob = 10,
  tokenText = 11,
  tokenSpace = 12,
  tokenComma = 13,
  tokenSection = 14,
  tokenSemiColon = 15,
  tokenXMLType = 16,
  tokenEOF = 17,
};

// "tokenError" …; an unknown value as "unknownToken: <n>".
std::string String(tokenType type);

// A lexed token's text views the input, which must outlive it; a token made
// with Owned keeps its own text.
struct token {
  tokenType typ = tokenError;
  std::string_view val;
  std::shared_ptr<const std::string> owned;

  static token Owned(tokenType type, std::string text);
};

// The readable form for diagnostics.
std::string String(const token& t);

// A first-in first-out list of tokens that keeps its room once emptied: a
// text's tokens pass through it one or two at a time.
class tokenQueue {
 public:
  bool empty() const { return head_ == items_.size(); }
  void push(token t) { items_.push_back(std::move(t)); }
  token pop() {
    token t = std::move(items_[head_++]);
    if (head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    }
    return t;
  }

 private:
  std::vector<token> items_;
  size_t head_ = 0;
};

// The tokens of one lexing step, of which there are at most three (a
// raster run's), waiting to be handed out.
class tokenRing {
 public:
  bool empty() const { return size_ == 0; }
  void push(token t) { items_[(head_ + size_++) % items_.size()] = std::move(t); }
  token pop() {
    token t = std::move(items_[head_]);
    head_ = (head_ + 1) % items_.size();
    --size_;
    return t;
  }

 private:
  std::array<token, 4> items_;
  size_t head_ = 0, size_ = 0;
};

// Copyable: a copy resumes lexing from where the original stood.
class lexer {
 public:
  explicit lexer(std::string_view input) : input_(input) {}

  // The next token: a given-back one first, then a freshly lexed one; none
  // after the last token.
  std::optional<token> nextToken();
  // Gives a token back; it is delivered before any new one.
  void bufferToken(token t) { bufferedTokens_.push(std::move(t)); }
  // Raster mode: the next line starts a raster run, swallowed up to the line
  // that holds "EndRaster". The lexer clears it when the run ends.
  void setRasterLex(bool on) { rasterLex_ = on; }
  // Forced start-line mode: every line but a section line is a start line.
  bool forceStartLineLex = false;

 private:
  enum class State {
    kStop, kText, kStartLine, kStartLineBlob, kBlob, kSection, kNewLine, kCompositeType,
    kCompositeTypeEnd, kValue, kType, kKey, kStringValue, kEmptyStringValue, kSpace, kSemiColon,
    kComa, kRaster,
  };

  State Step(State state);
  State lexText();
  State lexStartLine();
  State lexRaster();
  // Consumes up to (not including) the first of the bytes, or the end.
  void consumeUntil(std::string_view set);
  // Emits the bytes from start_ to pos_.
  void emit(tokenType type);
  State AfterWord();
  bool AtEnd() const { return pos_ >= input_.size(); }
  // The byte at pos_ + offset, or -1 past the end.
  int peek(size_t offset = 0) const {
    return pos_ + offset < input_.size() ? static_cast<unsigned char>(input_[pos_ + offset]) : -1;
  }
  std::string_view Rest() const { return input_.substr(pos_); }

  std::string_view input_;
  size_t start_ = 0;
  size_t pos_ = 0;
  State state_ = State::kText;
  bool rasterLex_ = false;
  tokenRing emitted_;
  tokenQueue bufferedTokens_;
};

}  // namespace files::illustrator

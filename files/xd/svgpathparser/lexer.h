// The lexer of SVG path data: a state machine whose states are functions.
// It runs on the caller's thread, one step at a time, only as far as the next
// token asked for, so a parse that stops early leaves nothing behind.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace files::xd::svgpathparser {

enum class tokenType : int {
  kNone = 0,            // what a read yields once the lexer has stopped
  kValue = 1,           // one number's text, possibly empty
  kCommand = 2,         // the command letter
  kError = 3,           // unrecognised text, up to the next letter or the end
  kEndOfCommand = 4,
  kEndOfInput = 5,
};

struct token {
  tokenType typ = tokenType::kNone;
  std::string_view val;  // a view into the lexer's input
};

// "{2 M}": the kind number and the text, as the messages print a token.
std::string FormatToken(const token& t);

class Lexer;

// One state: it advances the lexer and names the next state, or none to stop.
struct stateFn {
  stateFn (*fn)(Lexer&) = nullptr;
  explicit operator bool() const { return fn != nullptr; }
};

class Lexer {
 public:
  explicit Lexer(std::string input);

  // The next token, running states until one is emitted; once the machine
  // has stopped, the none token with empty text. With debug on, a read after
  // the stop fails with "Token Error: %v".
  base::Result<token> nextToken();

  bool debug = false;

  // Character steps used by the states. The end is -1 with width 0; an
  // invalid byte is U+FFFD with width 1.
  char32_t next();
  void backup() { pos_ -= width_; }
  char32_t peekRune();
  // The peeked character as text; the end and invalid bytes give U+FFFD.
  std::string_view peek();
  void consumeAllWhitespace();
  void consumeUntilAlpha();
  void consumeUntilPointDelimiter();
  // Hands the text from start to pos over as a token of kind `typ`.
  void emit(tokenType typ);
  // Drops the text read so far from the next token.
  void ignore() { start_ = pos_; }

 private:
  std::string input_;
  size_t start_ = 0;  // where the current token began
  size_t pos_ = 0;    // the next character
  size_t width_ = 0;  // byte width of the last character read
  stateFn state_;
  // Tokens emitted and not yet read; a state emits at most two.
  std::deque<token> tokens_;
};

// A lexer over `input`, ready in its first state. Never fails.
std::shared_ptr<Lexer> newLexer(std::string input);

// Whether every character of the text is a letter (true for empty text).
bool isAlphaString(std::string_view text);

// The states.
stateFn lexBegin(Lexer& l);
stateFn lexCommand(Lexer& l);
stateFn lexCoordinateValue(Lexer& l);
stateFn lexCloseCommand(Lexer& l);
stateFn lexClosePathCommand(Lexer& l);

}  // namespace files::xd::svgpathparser

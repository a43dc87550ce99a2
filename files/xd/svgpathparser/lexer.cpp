/*
 * Cuts path text into tokens on demand: each read runs state functions until one has queued a
 * token. lexBegin chooses the next state from one character; a drawing command then goes through
 * lexCoordinateValue once per value and through lexCloseCommand back to lexBegin. The states share
 * the start and read positions, and whatever lies between them becomes the next token's text.
 * Tokens are views into the lexer's own string, so they are valid only while the lexer lives.
 */
#include "files/xd/svgpathparser/lexer.h"

#include <fmt/core.h>

#include <utility>

#include "base/text.h"
#include "files/xd/svgpathparser/internal/unicode.h"

namespace files::xd::svgpathparser {

namespace {

constexpr char32_t kEnd = static_cast<char32_t>(-1);
constexpr char32_t kReplacement = 0xFFFD;
constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

bool IsLetterRune(char32_t c) { return c != kEnd && internal::IsLetter(c); }

}  // namespace

std::string FormatToken(const token& t) { return fmt::format("{{{} {}}}", static_cast<int>(t.typ), t.val); }

Lexer::Lexer(std::string input) : input_(std::move(input)), state_{lexBegin} {}

std::shared_ptr<Lexer> newLexer(std::string input) { return std::make_shared<Lexer>(std::move(input)); }

// One read may run several states, since lexBegin queues nothing when it meets a command letter.
base::Result<token> Lexer::nextToken() {
  while (tokens_.empty() && state_) state_ = state_.fn(*this);
  if (tokens_.empty()) {
    // The stopped machine's token has empty text.
    if (debug) return std::unexpected(base::Error::New("Token Error: "));
    return token{};
  }
  token t = tokens_.front();
  tokens_.pop_front();
  return t;
}

char32_t Lexer::next() {
  if (pos_ >= input_.size()) {
    // Zero width makes a following backup() a no-op, so peeking at the end does not move the
    // position.
    width_ = 0;
    return kEnd;
  }
  char32_t c;
  width_ = base::DecodeUtf8(input_, pos_, &c);
  if (width_ == 0) {
    // Counting a bad byte as one wide keeps the skipping loops moving forward.
    width_ = 1;
    c = kReplacement;
  }
  pos_ += width_;
  return c;
}

char32_t Lexer::peekRune() {
  const char32_t c = next();
  backup();
  return c;
}

std::string_view Lexer::peek() {
  if (pos_ >= input_.size()) return kReplacementText;
  char32_t c;
  const size_t width = base::DecodeUtf8(input_, pos_, &c);
  if (width == 0) return kReplacementText;
  return std::string_view(input_).substr(pos_, width);
}

// Only the space character counts; a tab or newline stays in the text.
void Lexer::consumeAllWhitespace() {
  while (peekRune() == ' ') next();
  ignore();
}

void Lexer::consumeUntilAlpha() {
  for (char32_t c = peekRune(); c != kEnd && !IsLetterRune(c); c = peekRune()) next();
}

// A lower-case 'e' stays in for exponents, while any other letter stops the scan: "1e2" is one
// value, "1E2" stops after "1".
void Lexer::consumeUntilPointDelimiter() {
  for (char32_t c = peekRune(); c != kEnd && c != ' ' && (c == 'e' || !IsLetterRune(c)); c = peekRune()) next();
}

void Lexer::emit(tokenType typ) {
  tokens_.push_back(token{typ, std::string_view(input_).substr(start_, pos_ - start_)});
  start_ = pos_;
}

bool isAlphaString(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    char32_t c;
    size_t width = base::DecodeUtf8(text, i, &c);
    if (width == 0) return false;  // U+FFFD is no letter
    if (!internal::IsLetter(c)) return false;
    i += width;
  }
  return true;
}

stateFn lexBegin(Lexer& l) {
  l.consumeAllWhitespace();
  const std::string_view c = l.peek();
  if (c == "M" || c == "L" || c == "C" || c == "m" || c == "l" || c == "c") return {lexCommand};
  if (c == "Z") return {lexClosePathCommand};
  // The end, an invalid byte and U+FFFD itself all end the input.
  if (c == kReplacementText) {
    l.emit(tokenType::kEndOfInput);
    return {};
  }
  // Reading one character first guarantees progress: in "H 5" the scan would otherwise stop at the
  // H itself.
  l.next();
  l.consumeUntilAlpha();
  l.emit(tokenType::kError);
  return {lexBegin};
}

stateFn lexCommand(Lexer& l) {
  l.next();
  l.emit(tokenType::kCommand);
  return {lexCoordinateValue};
}

stateFn lexCoordinateValue(Lexer& l) {
  l.consumeAllWhitespace();
  l.consumeUntilPointDelimiter();
  l.emit(tokenType::kValue);
  const char32_t c = l.peekRune();
  if (c == ' ') {
    l.next();
    l.ignore();
    // At the end peek() gives U+FFFD, which is no letter, so a trailing space leads to one more,
    // empty value.
    if (isAlphaString(l.peek())) return {lexCloseCommand};
    return {lexCoordinateValue};
  }
  if (c == kEnd || IsLetterRune(c)) return {lexCloseCommand};
  return {lexBegin};
}

stateFn lexCloseCommand(Lexer& l) {
  l.emit(tokenType::kEndOfCommand);
  return {lexBegin};
}

stateFn lexClosePathCommand(Lexer& l) {
  l.next();
  l.emit(tokenType::kCommand);
  l.emit(tokenType::kEndOfCommand);
  return {lexBegin};
}

}  // namespace files::xd::svgpathparser

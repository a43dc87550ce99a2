/*
 * Splits the private document text into tokens with a state machine over one input view. A call to
 * nextToken runs Step until a token waits in emitted_; the states move pos_ forward, emit the
 * bytes since start_ and name the state that follows. A line begins in lexText, which picks the
 * raster, section, start-line or blob path, and normally ends in kNewLine, which leads back to
 * lexText. The raster and forced modes are read there, so a caller sets them between two calls.
 * kStop is final.
 */
#include "files/illustrator/lexer.h"

#include <array>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "foundation/logger/logger.h"

namespace files::illustrator {

namespace {

// Indexed by the numeric value of tokenType, so the order must match the enum.
constexpr std::array<std::string_view, 18> kTokenNames = {
    "tokenError",       "tokenNewLine", "tokenStartLine",    "tokenStartLineBlob",  "tokenCompositeType",
    "tokenCompositeTypeEnd", "tokenValueType", "tokenValue", "tokenStringValue", "tokenKey",
    "tokenBlob",        "tokenText",    "tokenSpace",        "tokenComma",          "tokenSection",
    "tokenSemiColon",   "tokenXMLType", "tokenEOF",
};

// Takes the int that peek() returns; the -1 it gives past the end counts as neither a line end nor
// a digit.
bool isNewLine(int c) { return c == '\r' || c == '\n'; }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isSection(std::string_view rest) {
  return rest.starts_with("%AI") || rest.starts_with("%%AI") || rest.starts_with("%_%AI");
}

}  // namespace

std::string String(tokenType type) {
  if (type >= 0 && static_cast<size_t>(type) < kTokenNames.size()) return std::string(kTokenNames[type]);
  return "unknownToken: " + std::to_string(static_cast<int>(type));
}

token token::Owned(tokenType type, std::string text) {
  token t;
  t.typ = type;
  t.owned = std::make_shared<const std::string>(std::move(text));
  // The view points into the shared string, so val stays valid in copies of the token, which share
  // ownership of that string.
  t.val = *t.owned;
  return t;
}

std::string String(const token& t) {
  switch (t.typ) {
    case tokenError: return std::string(t.val);
    case tokenNewLine: return "[newline]";
    case tokenSpace: return "[space]";
    case tokenEOF: return "EOF";
    default: return t.val.empty() ? std::string("\"\"") : std::string(t.val);
  }
}

std::optional<token> lexer::nextToken() {
  if (!bufferedTokens_.empty()) return bufferedTokens_.pop();
  // Run states only until one token is out, so that the parser's mode
  // switches land before the next line start is examined.
  while (emitted_.empty() && state_ != State::kStop) state_ = Step(state_);
  // Only kStop leaves the loop with nothing emitted, so later calls also return none unless a
  // token is given back.
  if (emitted_.empty()) return std::nullopt;
  return emitted_.pop();
}

void lexer::consumeUntil(std::string_view set) {
  // The sets are one to three bytes; lines run to hundreds of bytes.
  const char* at = input_.data() + pos_;
  const char* end = input_.data() + input_.size();
  switch (set.size()) {
    case 1: {
      const void* found = std::memchr(at, set[0], static_cast<size_t>(end - at));
      at = found ? static_cast<const char*>(found) : end;
      break;
    }
    case 2:
    case 3: {
      // A two-byte set repeats its second byte as c, so one three-way comparison serves both
      // sizes.
      const char a = set[0], b = set[1], c = set.size() == 3 ? set[2] : set[1];
#ifdef __SSE2__
      // Sixteen bytes at a time.
      const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b), vc = _mm_set1_epi8(c);
      // The load reads a full 16 bytes, so it runs only while that many remain; the byte loop
      // below takes the rest.
      while (end - at >= 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, va), _mm_cmpeq_epi8(chunk, vb)), _mm_cmpeq_epi8(chunk, vc));
        if (const int mask = _mm_movemask_epi8(hit)) {
          // Bit i of the mask stands for byte i, so the lowest set bit is the first match: a mask
          // of binary 101000 advances by 3.
          at += __builtin_ctz(static_cast<unsigned>(mask));
          pos_ = static_cast<size_t>(at - input_.data());
          return;
        }
        at += 16;
      }
#endif
      while (at < end && *at != a && *at != b && *at != c) ++at;
      break;
    }
    default:
      while (at < end && set.find(*at) == std::string_view::npos) ++at;
  }
  pos_ = static_cast<size_t>(at - input_.data());
}

void lexer::emit(tokenType type) {
  emitted_.push(token{type, input_.substr(start_, pos_ - start_), nullptr});
  // The next token begins where this one ends, which leaves no gaps between texts; a token emitted
  // before pos_ moves is empty.
  start_ = pos_;
}

// At the end of the input this picks kSpace, which then emits the EOF token.
lexer::State lexer::AfterWord() { return isNewLine(peek()) ? State::kNewLine : State::kSpace; }

lexer::State lexer::Step(State state) {
  switch (state) {
    case State::kStop: return State::kStop;
    case State::kText: return lexText();
    case State::kStartLine: return lexStartLine();
    case State::kStartLineBlob:
      if (AtEnd()) {
        emit(tokenEOF);
        return State::kStop;
      }
      emit(tokenStartLineBlob);
      return State::kBlob;
    case State::kBlob:
      consumeUntil("\r\n");
      emit(tokenBlob);
      return State::kNewLine;
    case State::kSection:
      consumeUntil("\r\n");
      emit(tokenSection);
      return State::kNewLine;
    case State::kNewLine:
      while (isNewLine(peek())) ++pos_;
      emit(tokenNewLine);
      return State::kText;
    case State::kCompositeType:
      // A semicolon before the line end turns the token into tokenXMLType, and the rest of the
      // line becomes one tokenSemiColon.
      consumeUntil("\r\n;");
      if (peek() == ';') {
        emit(tokenXMLType);
        return State::kSemiColon;
      }
      emit(tokenCompositeType);
      return State::kNewLine;
    case State::kCompositeTypeEnd:
      consumeUntil(" \r\n");
      emit(tokenCompositeTypeEnd);
      return AfterWord();
    case State::kValue:
      consumeUntil(" \r\n");
      emit(tokenValue);
      return AfterWord();
    case State::kType:
      consumeUntil(" \r\n");
      emit(tokenValueType);
      return AfterWord();
    case State::kKey:
    case State::kStringValue:
      consumeUntil(")");
      // Takes the ")" into the token; without one, the string runs to the end of the input.
      if (!AtEnd()) ++pos_;
      emit(state == State::kKey ? tokenKey : tokenStringValue);
      return AfterWord();
    case State::kEmptyStringValue:
      consumeUntil("/");
      emit(tokenStringValue);
      return State::kType;
    case State::kSpace: {
      if (!AtEnd()) ++pos_;
      // A last space has no token of its own: it becomes the text of the EOF token.
      if (AtEnd()) {
        emit(tokenEOF);
        return State::kStop;
      }
      emit(tokenSpace);
      switch (peek()) {
        case ',': return State::kComa;
        case '(': return State::kKey;
        case '/': return State::kType;
        case ';': return State::kSemiColon;
        default: return State::kValue;
      }
    }
    case State::kSemiColon:
    case State::kComa:
      consumeUntil("\r\n");
      emit(state == State::kComa ? tokenComma : tokenSemiColon);
      return State::kNewLine;
    case State::kRaster: return lexRaster();
  }
  return State::kStop;
}

lexer::State lexer::lexText() {
  if (rasterLex_) return State::kRaster;
  std::string_view rest = Rest();
  // Must come before the "%_" test, because "%_%AI" matches both.
  if (isSection(rest)) return State::kSection;
  if (rest.starts_with("%_")) {
    // In forced mode the prefix stays unconsumed, so the start-line token is empty and "%_1" is
    // lexed as a value.
    if (!forceStartLineLex) pos_ += 2;
    return State::kStartLine;
  }
  return forceStartLineLex ? State::kStartLine : State::kStartLineBlob;
}

lexer::State lexer::lexStartLine() {
  emit(tokenStartLine);
  switch (peek()) {
    case ' ': return peek(1) == '/' ? State::kEmptyStringValue : State::kSpace;
    case '(': return State::kStringValue;
    case '/': return isDigit(peek(1)) ? State::kValue : State::kCompositeType;
    case ';': return State::kCompositeTypeEnd;
    default: return State::kValue;
  }
}

lexer::State lexer::lexRaster() {
  emit(tokenStartLineBlob);
  size_t end = input_.find("EndRaster", pos_);
  if (end == std::string_view::npos) {
    // Standard output is the command-line program's JSON channel.
    foundation::logger::Default()->Error("Couldn't find EndRaster");
    emitted_.push(token{tokenError, {}, nullptr});
    return State::kStop;
  }
  // The match lies inside the closing line, so step back to that line's start, but not past
  // start_; the bytes before it, line ends included, form the blob.
  pos_ = end;
  while (pos_ > start_ && !isNewLine(input_[pos_ - 1])) --pos_;
  emit(tokenBlob);
  consumeUntil("\r\n");
  emit(tokenSection);
  setRasterLex(false);
  return State::kNewLine;
}

}  // namespace files::illustrator

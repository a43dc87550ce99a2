/*
 * Reads JSON step by step and accepts only the bytes that the encoder would write: no white space,
 * map keys strictly ascending, one spelling for each number and escape. The caller opens a
 * container with a Begin call, steps through it with the matching Next call and reads or skips
 * each value; `open_` holds the containers entered so far. A broken rule ends in Refuse, which is
 * final, while asking Begin, ReadText or ReadInteger for the wrong kind of value leaves the
 * position alone. Records are maps without the key order check, whose members can be asked for by
 * name.
 */
#include "base/json/canonical.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "base/json/encode.h"
#include "base/json/internal/scan.h"

namespace base::json {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The value of one lower-case hex digit (the encoder writes no other); -1
// for anything else.
int LowerHex(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}


// What \uXXXX stands for where the encoder writes it: control characters
// without a short escape, "<", ">", "&", U+2028 and U+2029.
bool EncoderEscapes(uint32_t cp) {
  if (cp < 0x20) return cp != '\b' && cp != '\t' && cp != '\n' && cp != '\f' && cp != '\r';
  return cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

CanonicalReader::CanonicalReader(std::string_view text, int max_depth)
    : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

void CanonicalReader::Refuse() {
  ok_ = false;
  // Nothing more is read: every later step ends at once.
  p_ = end_;
}

bool CanonicalReader::Expect(char c) {
  if (p_ < end_ && *p_ == c) {
    ++p_;
    return true;
  }
  Refuse();
  return false;
}

// Keys must rise strictly, so after "b" both "a" and a second "b" are refused. A plain key is
// remembered as a view of the input; an escaped one is copied, since the scratch string it was
// decoded into is reused.
bool CanonicalReader::KeyOrder::Accept(std::string_view key, bool escaped) {
  if (have && !((owned ? std::string_view(prev_owned) : prev) < key)) return false;
  have = true;
  owned = escaped;
  if (escaped) {
    prev_owned.assign(key);
  } else {
    prev = key;
  }
  return true;
}

// Text without escapes comes back as a view of the input and leaves `scratch` untouched. From the
// first escape on it is built in `scratch`: for a\nb the run "a" is copied at the backslash, the
// newline appended and "b" copied at the closing quote. Leaving the outer loop by break means
// refusal.
bool CanonicalReader::ScanText(std::string_view& text, std::string& scratch, bool& escaped) {
  ++p_;  // the opening quote
  const char* start = p_;
  const char* run = p_;  // once escaped: the bytes not yet copied to `scratch`
  escaped = false;
  for (;;) {
    p_ += internal::PlainRun(p_, end_);
    if (p_ == end_) break;
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      if (escaped) {
        scratch.append(run, static_cast<size_t>(p_ - run));
        text = scratch;
      } else {
        text = std::string_view(start, static_cast<size_t>(p_ - start));
      }
      ++p_;
      return true;
    }
    if (c == '\\') {
      if (!escaped) scratch.clear();
      escaped = true;
      scratch.append(run, static_cast<size_t>(p_ - run));
      if (end_ - p_ < 2) break;
      const char e = p_[1];
      p_ += 2;
      run = p_;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'u': break;
        default: Refuse(); return false;
      }
      if (plain != 0) {
        scratch.push_back(plain);
        continue;
      }
      if (end_ - p_ < 4) break;
      uint32_t cp = 0;
      for (int i = 0; i < 4; ++i) {
        const int digit = LowerHex(p_[i]);
        if (digit < 0) {
          Refuse();
          return false;
        }
        cp = cp << 4 | static_cast<uint32_t>(digit);
      }
      if (!EncoderEscapes(cp)) break;
      p_ += 4;
      run = p_;
      internal::AppendUtf8(scratch, cp);
      continue;
    }
    if (c < 0x80) break;  // a control character, "<", ">" or "&" as it stands
    const auto* u = reinterpret_cast<const unsigned char*>(p_);
    const size_t n = internal::ValidSequenceLength(u, reinterpret_cast<const unsigned char*>(end_));
    // E2 80 A8 and E2 80 A9 are U+2028 and U+2029, which the encoder writes as escapes, so their
    // raw bytes are refused along with invalid UTF-8.
    if (n == 0 || (n == 3 && c == 0xE2 && u[1] == 0x80 && (u[2] == 0xA8 || u[2] == 0xA9))) break;
    p_ += n;
  }
  Refuse();
  return false;
}

bool CanonicalReader::ScanNumber() {
  const char* start = p_;
  const char* q = p_;
  const bool negative = *q == '-';
  if (negative) ++q;
  // Plain decimals with at most 15 significant digits and no trailing zero
  // in the fraction are the shortest text of the double nearest to them, so
  // they are what the encoder writes; everything else is formatted to tell.
  const char* int_start = q;
  // A leading 0 ends the integer part: of 01 only the 0 is taken, and the 1 then fails where a
  // comma or closing bracket is due.
  if (q < end_ && *q == '0') {
    ++q;
  } else {
    while (q < end_ && IsDigit(*q)) ++q;
  }
  const size_t int_digits = static_cast<size_t>(q - int_start);
  const bool int_is_zero = int_digits == 1 && *int_start == '0';
  size_t significant = int_is_zero ? 0 : int_digits;
  bool plain = int_digits > 0;
  bool fraction = false;
  if (plain && q < end_ && *q == '.') {
    fraction = true;
    const char* digits = ++q;
    while (q < end_ && IsDigit(*q)) ++q;
    const size_t count = static_cast<size_t>(q - digits);
    size_t leading_zeros = 0;
    if (int_is_zero) {
      while (leading_zeros < count && digits[leading_zeros] == '0') ++leading_zeros;
    }
    // Zeros ahead of the first non-zero digit do not count: 0.00012 has five decimals, three of
    // them leading zeros, hence two significant digits. In 12.05 all four digits count.
    significant += count - leading_zeros;
    // Below 1e-6 the encoder writes an exponent.
    plain = count > 0 && q[-1] != '0' && leading_zeros <= 5;
  }
  if (plain && (q == end_ || (*q != 'e' && *q != 'E' && *q != '.')) && significant <= 15) {
    // -0 is written as 0.
    if (negative && int_is_zero && !fraction) {
      Refuse();
      return false;
    }
    p_ = q;
    return true;
  }
  while (q < end_ && (IsDigit(*q) || *q == '.' || *q == 'e' || *q == 'E' || *q == '+' || *q == '-')) ++q;
  // The slow path parses the number and formats it again, and only identical bytes pass. A value
  // outside the range of double, such as 1e999, already fails in from_chars.
  double d = 0;
  const auto [at, ec] = std::from_chars(start, q, d);
  std::string formatted;
  if (ec != std::errc() || at != q || !AppendDouble(formatted, d) ||
      formatted != std::string_view(start, static_cast<size_t>(q - start))) {
    Refuse();
    return false;
  }
  p_ = q;
  return true;
}

bool CanonicalReader::ScanLiteral(std::string_view word) {
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    Refuse();
    return false;
  }
  p_ += word.size();
  return true;
}

bool CanonicalReader::ScanKey(KeyOrder* order, std::string& scratch, std::string_view& key) {
  if (p_ == end_ || *p_ != '"') {
    Refuse();
    return false;
  }
  bool escaped = false;
  if (!ScanText(key, scratch, escaped)) return false;
  if (order != nullptr && !order->Accept(key, escaped)) {
    Refuse();
    return false;
  }
  if (escaped && order != nullptr) key = order->prev_owned;
  return Expect(':');
}

// Judges by the first byte without moving, so a malformed value is found only when it is read.
// Whole numbers are reported as kDouble too.
std::optional<ValueKind> CanonicalReader::Peek() {
  if (ok_ && p_ < end_) {
    switch (*p_) {
      case '{': return ValueKind::kMap;
      case '[': return ValueKind::kList;
      case '"': return ValueKind::kText;
      case 't':
      case 'f': return ValueKind::kBool;
      case 'n': return ValueKind::kNull;
      default:
        if (*p_ == '-' || IsDigit(*p_)) return ValueKind::kDouble;
    }
  }
  Refuse();
  return std::nullopt;
}

void CanonicalReader::Skip() { SkipValue(Depth() + 1); }

void CanonicalReader::SkipValue(int depth) {
  if (p_ == end_) return Refuse();
  switch (*p_) {
    case '{': return SkipMap(depth);
    case '[': return SkipList(depth);
    case '"': {
      std::string_view text;
      bool escaped = false;
      ScanText(text, scratch_, escaped);
      return;
    }
    case 't': ScanLiteral("true"); return;
    case 'f': ScanLiteral("false"); return;
    case 'n': ScanLiteral("null"); return;
    default:
      if (*p_ == '-' || IsDigit(*p_)) {
        ScanNumber();
        return;
      }
      Refuse();
  }
}

// `depth` is the level of this map itself. With a limit of 2, [1] at level 2 passes and [[1]]
// fails, as its inner list is at 3; the limit also bounds the recursion.
void CanonicalReader::SkipMap(int depth) {
  if (depth > max_depth_) return Refuse();
  ++p_;
  if (p_ < end_ && *p_ == '}') {
    ++p_;
    return;
  }
  KeyOrder order;
  for (;;) {
    std::string_view key;
    if (!ScanKey(&order, scratch_, key)) return;
    SkipValue(depth + 1);
    if (!ok_ || p_ == end_) return Refuse();
    const char c = *p_++;
    if (c == '}') return;
    if (c != ',') return Refuse();
  }
}

void CanonicalReader::SkipList(int depth) {
  if (depth > max_depth_) return Refuse();
  ++p_;
  if (p_ < end_ && *p_ == ']') {
    ++p_;
    return;
  }
  for (;;) {
    SkipValue(depth + 1);
    if (!ok_ || p_ == end_) return Refuse();
    const char c = *p_++;
    if (c == ']') return;
    if (c != ',') return Refuse();
  }
}

// A decoded result lives in `text_` and holds until the next escaped text is read. No value can
// mean either another kind, with the reader still usable, or a refusal.
std::optional<std::string_view> CanonicalReader::ReadText() {
  if (!ok_ || p_ == end_ || *p_ != '"') return std::nullopt;
  std::string_view text;
  bool escaped = false;
  if (!ScanText(text, text_, escaped)) return std::nullopt;
  return text;
}

// Another kind of value is left in place, but a number that is no plain int64, such as 1.5 or one
// too large, refuses the text.
std::optional<int64_t> CanonicalReader::ReadInteger() {
  if (!ok_ || p_ == end_ || (*p_ != '-' && !IsDigit(*p_))) return std::nullopt;
  const char* digits = *p_ == '-' ? p_ + 1 : p_;
  const char* q = digits;
  while (q < end_ && IsDigit(*q)) ++q;
  int64_t value = 0;
  const auto [at, ec] = std::from_chars(p_, q, value);
  // No leading zero, no "-0", nothing of a fraction or exponent after it.
  const bool plain = q > digits && (*digits != '0' || (q == digits + 1 && digits == p_));
  if (ec != std::errc() || at != q || !plain || (q < end_ && (*q == '.' || *q == 'e' || *q == 'E'))) {
    Refuse();
    return std::nullopt;
  }
  p_ = q;
  return value;
}

bool CanonicalReader::Begin(bool map, bool record) {
  if (!ok_ || p_ == end_ || *p_ != (map ? '{' : '[')) return false;
  if (Depth() + 1 > max_depth_) {
    Refuse();
    return false;
  }
  ++p_;
  Open& open = open_.emplace_back();
  open.map = map;
  open.record = record;
  return true;
}

bool CanonicalReader::BeginMap() { return Begin(true); }
bool CanonicalReader::BeginList() { return Begin(false); }
bool CanonicalReader::BeginRecord() { return Begin(true, /*record=*/true); }

// False means that the container was closed and popped or that the text was refused; `ok_` tells
// which.
bool CanonicalReader::Next(bool map) {
  if (!ok_ || open_.empty() || open_.back().map != map) {
    Refuse();
    return false;
  }
  Open& open = open_.back();
  if (p_ == end_) {
    Refuse();
    return false;
  }
  if (*p_ == (map ? '}' : ']')) {
    ++p_;
    open_.pop_back();
    return false;
  }
  if (!open.first && !Expect(',')) return false;
  open.first = false;
  return true;
}

bool CanonicalReader::NextMember(Member& m) {
  m.start = Offset();
  if (!Next(/*map=*/true)) return false;
  // Now past the comma: in {"a":1,"b":2} the second member starts at 7, not 6. At the end of the
  // map the earlier value stands, the place of the closing brace.
  m.start = Offset();
  Open& open = open_.back();
  return ScanKey(open.record ? nullptr : &open.order, open.scratch, m.key);
}

bool CanonicalReader::NextElement() { return Next(/*map=*/false); }

// Compares raw bytes, so `key` must be one that is written without escapes. A mismatch moves
// nothing, which lets the caller try another name; on a match `p_` stands at the value. The 3
// extra bytes are two quotes and the colon, so "id" needs 5.
bool CanonicalReader::NextMemberIs(std::string_view key) {
  if (!ok_ || open_.empty() || !open_.back().record) {
    Refuse();
    return false;
  }
  Open& open = open_.back();
  const char* q = p_;
  if (!open.first) {
    if (q == end_ || *q != ',') return false;
    ++q;
  }
  if (static_cast<size_t>(end_ - q) < key.size() + 3 || q[0] != '"' ||
      std::memcmp(q + 1, key.data(), key.size()) != 0 || q[key.size() + 1] != '"' || q[key.size() + 2] != ':') {
    return false;
  }
  p_ = q + key.size() + 3;
  open.first = false;
  return true;
}

bool CanonicalReader::EndRecord() {
  if (!ok_ || open_.empty() || !open_.back().record) {
    Refuse();
    return false;
  }
  if (Next(/*map=*/true)) {
    Refuse();  // a member that the record does not declare
    return false;
  }
  return ok_;
}

}  // namespace base::json

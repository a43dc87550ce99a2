/*
 * Turns whole values, or tokens given one at a time, into JSON text. Bytes collect in buf_, Flush
 * moves them to the output string, and once DrainTo has set a receiver, HandOut passes the string
 * on in pieces. A public token call writes any separator that is due, then its token, and ends
 * with Done. The levels_ stack decides commas and indentation for tokens and indented values,
 * while WriteCompact walks a compact value without it. Failures do not throw but stay in err_, so
 * Err() must be checked before the text is used; misplaced keys and ends do throw.
 */
#include "base/json/encode.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json/internal/data.h"
#include "base/json/internal/scan.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Output targets of the text and number writers below: a string, or the
// encoder's staging buffer.
struct StringSink {
  std::string& out;
  void Put(char c) { out.push_back(c); }
  void Put(const char* p, size_t n) { out.append(p, n); }
};

// Lays out shortest digits in the ECMAScript number form. `sci` is what
// to_chars gives in scientific form ("-1.2345e+02"). At most 32 bytes.
size_t Layout(char* out, std::string_view sci) {
  char* o = out;
  if (sci.front() == '-') {
    *o++ = '-';
    sci.remove_prefix(1);
  }
  // A shortest double has at most 17 significant digits, so they all fit.
  char digits[32];
  size_t k = 0;
  size_t pos = 0;
  // For "-1.2345e+02" this leaves the digits "12345", k = 5 and pos on the 'e'.
  for (; pos < sci.size() && sci[pos] != 'e'; ++pos) {
    if (sci[pos] != '.') digits[k++] = sci[pos];
  }
  int exp10 = 0;
  // from_chars accepts a minus but not a plus, so a '+' is stepped over: "e+02" reads as 2, "e-07"
  // as -7.
  std::from_chars(sci.data() + pos + 1 + (sci[pos + 1] == '+'), sci.data() + sci.size(), exp10);
  const int n = exp10 + 1;  // the value is 0.digits × 10^n
  const int kk = static_cast<int>(k);
  auto put = [&](const char* p, size_t len) {
    std::memcpy(o, p, len);
    o += len;
  };
  // Whole numbers are filled up with zeros: 1e20 has one digit and n = 21, so 20 zeros follow it.
  // 1e21 has n = 22 and ends in the exponent form.
  if (kk <= n && n <= 21) {
    put(digits, k);
    for (int i = kk; i < n; ++i) *o++ = '0';
  } else if (0 < n && n <= 21) {
    // The point falls inside the digits: 1.2345e+02 has n = 3, which gives "123", a point and
    // "45".
    put(digits, static_cast<size_t>(n));
    *o++ = '.';
    put(digits + n, static_cast<size_t>(kk - n));
  } else if (-6 < n && n <= 0) {
    *o++ = '0';
    *o++ = '.';
    // 1e-6 has n = -5, so five zeros go before the 1, giving 0.000001. 1e-7 has n = -6 and takes
    // the exponent form instead.
    for (int i = 0; i < -n; ++i) *o++ = '0';
    put(digits, k);
  } else {
    *o++ = digits[0];
    // A single digit gets no point: 1e-7, but 1.5e-7.
    if (k > 1) {
      *o++ = '.';
      put(digits + 1, k - 1);
    }
    *o++ = 'e';
    *o++ = n - 1 < 0 ? '-' : '+';
    // n - 1 is the scientific exponent again. Its sign is already out, so only the magnitude
    // follows, without the padding zero that to_chars gave.
    o = std::to_chars(o, o + 8, n - 1 < 0 ? 1 - n : n - 1).ptr;
  }
  return static_cast<size_t>(o - out);
}

// The shortest text of a finite number into `out` (at least 40 bytes); 0
// when it is not finite.
template <class F>
size_t FormatShortest(char* out, F f) {
  // Tested first because to_chars writes a word such as "inf" for these, which Layout cannot take
  // apart.
  if (!std::isfinite(f)) return 0;
  // Whole numbers below 2^24 (floats) or 10^15 (doubles), the most common in
  // documents, are their own shortest form.
  if (f == std::trunc(f) && std::abs(f) < (sizeof(F) == sizeof(float) ? F(1e7) : F(1e15))) {
    // The cast also drops the sign of minus zero, as integers have none: -0.0 becomes "0". The
    // float limit in the test is 10^7, so 16000000.0f goes through Layout.
    return static_cast<size_t>(std::to_chars(out, out + 24, static_cast<int64_t>(f)).ptr - out);
  }
  char buf[48];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  return Layout(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Error NotFinite(double d) {
  // NaN is asked for first: d > 0 is false for it, so it would otherwise be reported as -Inf.
  return Errorf("json: cannot encode {}", std::isnan(d) ? "NaN" : d > 0 ? "+Inf" : "-Inf");
}

// The quoted text, its first `plain` bytes known to need no escapes.
template <class Sink>
void Quote(Sink& out, std::string_view text, size_t plain = 0) {
  out.Put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* run = p;
  // From run to p lies text that is checked but not yet written and can be copied unchanged. run
  // stays at the start here, so the skipped bytes go out with the first flush.
  p += plain;
  auto flush = [&] { out.Put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
  while (p < end) {
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      // The bytes of this block are then decided one at a time below; after each, the block test
      // is tried again from the new position.
      if (internal::NeedsEscape(word)) break;
      p += 8;
    }
    // The block loop can stop exactly at the end, as with a plain text of 8 bytes, where reading
    // *p would go past the text.
    if (p == end) break;
    const unsigned char c = *p;
    if (internal::kEncodesPlain[c]) {
      ++p;
      continue;
    }
    flush();
    if (c < 0x80) {
      switch (c) {
        case '"': out.Put("\\\"", 2); break;
        case '\\': out.Put("\\\\", 2); break;
        case '\n': out.Put("\\n", 2); break;
        case '\r': out.Put("\\r", 2); break;
        case '\t': out.Put("\\t", 2); break;
        case '\b': out.Put("\\b", 2); break;
        case '\f': out.Put("\\f", 2); break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          out.Put(esc, 6);
        }
      }
      ++p;
    } else if (size_t n = internal::ValidSequenceLength(p, end); n == 0) {
      out.Put("\\ufffd", 6);
      ++p;
    } else {
      // E2 80 A8 and E2 80 A9 are U+2028 and U+2029; other valid sequences are copied as they are.
      if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        out.Put(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      } else {
        out.Put(reinterpret_cast<const char*>(p), n);
      }
      p += n;
    }
    // Everything before p is written by now, so the next run starts here.
    run = p;
  }
  flush();
  out.Put('"');
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  StringSink sink{out};
  Quote(sink, text);
}

bool AppendDouble(std::string& out, double d) {
  char buf[48];
  const size_t n = FormatShortest(buf, d);
  out.append(buf, n);
  return n != 0;
}

bool AppendFloat(std::string& out, float f) {
  char buf[48];
  const size_t n = FormatShortest(buf, f);
  out.append(buf, n);
  return n != 0;
}

Result<std::string> Encode(const Value& value, const EncodeOptions& options) {
  std::string out;
  Encoder enc(out, options);
  enc.Write(value);
  if (enc.Err()) return std::unexpected(enc.Err());
  return out;
}

Error EncodeTo(const Value& value, const std::function<Error(std::string_view)>& out, const EncodeOptions& options) {
  std::string text;
  Encoder enc(text, options);
  enc.DrainTo(out, kEncodePiece);
  enc.Write(value);
  if (enc.Err()) return enc.Err();
  // Write ended with a flush, so what is left is shorter than a piece and has not been handed out
  // yet.
  return text.empty() ? Error() : out(text);
}

Encoder::Encoder(std::string& out, EncodeOptions options) : out_(out), options_(std::move(options)) {}

void Encoder::DrainTo(const std::function<Error(std::string_view)>& out, size_t piece) {
  drain_ = &out;
  drain_piece_ = piece;
  // One piece and the token buffer fit without the string growing again.
  out_.reserve(piece + sizeof buf_);
}

void Encoder::HandOut() {
  if (!err_) {
    if (Error err = (*drain_)(out_)) Fail(std::move(err));
  }
  // Emptied even after a failure, so the string does not keep growing until the walk has stopped.
  out_.clear();
}

void Encoder::Fail(Error err) {
  if (!err_) err_ = std::move(err);
}

void Encoder::Put(const char* p, size_t n) {
  if (n > sizeof buf_ - used_) {
    Flush();
    if (n > sizeof buf_) {
      // The buffer was flushed just before, so appending directly keeps the bytes in order.
      out_.append(p, n);
      Drain();
      return;
    }
  }
  std::memcpy(buf_ + used_, p, n);
  used_ += n;
}

void Encoder::Flush() {
  out_.append(buf_, used_);
  used_ = 0;
  Drain();
}

void Encoder::NewLine() {
  Put('\n');
  // Indents by the levels open at this moment, so callers must push or pop before they call.
  for (size_t i = 0; i < levels_.size(); ++i) Put(options_.indent.data(), options_.indent.size());
}

void Encoder::BeforeValue() {
  if (levels_.empty() || levels_.back().map) return;  // top level, or after a key
  Level& level = levels_.back();
  if (!level.empty) Put(',');
  level.empty = false;
  if (!options_.indent.empty()) NewLine();
}

void Encoder::PutNull() {
  Put("null", 4);
}

void Encoder::PutBool(bool b) {
  if (b) {
    Put("true", 4);
  } else {
    Put("false", 5);
  }
}

void Encoder::PutInt(int64_t i) {
  char buf[24];
  Put(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, i).ptr - buf));
}

void Encoder::PutDouble(double d) {
  constexpr size_t kRoom = 48;  // what FormatShortest may need
  // The number is formatted in place and FormatShortest does not check for room, so the room must
  // be there beforehand.
  if (sizeof buf_ - used_ < kRoom) Flush();
  const size_t n = FormatShortest(buf_ + used_, d);
  if (n == 0) Fail(NotFinite(d));
  used_ += n;
}

struct Encoder::Sink {
  Encoder& enc;
  void Put(char c) { enc.Put(c); }
  void Put(const char* p, size_t n) { enc.Put(p, n); }
  // `"text"`, or `"text":` for a key, for a text that needs no escapes.
  void PutPlain(std::string_view text, bool key) {
    // For the key "id" n is 5: the quotes land at o[0] and o[3], the colon at o[4].
    const size_t n = text.size() + 2 + (key ? 1 : 0);
    if (n > sizeof enc.buf_ - enc.used_) {
      // Without room for the whole token it goes through Put, which flushes, or bypasses the
      // buffer for a very long text.
      enc.Put('"');
      enc.Put(text.data(), text.size());
      enc.Put("\":", key ? 2 : 1);
      return;
    }
    char* o = enc.buf_ + enc.used_;
    o[0] = '"';
    std::memcpy(o + 1, text.data(), text.size());
    o[text.size() + 1] = '"';
    if (key) o[n - 1] = ':';
    enc.used_ += n;
  }
};

// Most texts and nearly every key need no escapes: one scan tells, and the
// text is then copied whole; otherwise quoting goes on from where the scan
// stopped.
void Encoder::PutText(std::string_view s) {
  Sink sink{*this};
  if (const size_t plain = internal::PlainRun(s.data(), s.data() + s.size()); plain == s.size()) {
    sink.PutPlain(s, /*key=*/false);
  } else {
    Quote(sink, s, plain);
  }
}

void Encoder::PutKey(std::string_view key, bool plain) {
  // Checked before anything is written, so a Panic here leaves the text and the levels as they
  // were.
  if (levels_.empty() || !levels_.back().map) throw Panic("json: a key outside a map");
  Level& level = levels_.back();
  if (!level.empty) Put(',');
  level.empty = false;
  if (!options_.indent.empty()) NewLine();
  Sink sink{*this};
  if (plain) {
    sink.PutPlain(key, /*key=*/true);
  } else {
    Quote(sink, key);
    Put(':');
  }
  if (!options_.indent.empty()) Put(' ');
}

void Encoder::PutBegin(bool map) {
  // Comes before the push, because the separator belongs to the enclosing level and not to the one
  // being opened.
  BeforeValue();
  Put(map ? '{' : '[');
  levels_.push_back({map, true});
}

void Encoder::PutEnd(bool map) {
  if (levels_.empty() || levels_.back().map != map) throw Panic("json: end of a list or map that is not open");
  const Level level = levels_.back();
  // Popped before NewLine, so the closing bracket stands one indent further out than the members.
  // An empty list or map skips the line break and stays [] or {}.
  levels_.pop_back();
  if (!level.empty && !options_.indent.empty()) NewLine();
  Put(level.map ? '}' : ']');
}

// The public calls leave their text in the output string unless held.
void Encoder::Null() {
  BeforeValue();
  PutNull();
  Done();
}
void Encoder::Bool(bool b) {
  BeforeValue();
  PutBool(b);
  Done();
}
void Encoder::Int(int64_t i) {
  BeforeValue();
  PutInt(i);
  Done();
}
void Encoder::Uint(uint64_t u) {
  BeforeValue();
  char buf[24];
  Put(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, u).ptr - buf));
  Done();
}
void Encoder::Double(double d) {
  BeforeValue();
  PutDouble(d);
  Done();
}
// Formatted as a float and not widened first: 0.1f gives 0.1, while the same number as a double
// would give 0.10000000149011612.
void Encoder::Float(float f) {
  BeforeValue();
  char buf[48];
  const size_t n = FormatShortest(buf, f);
  if (n == 0) Fail(NotFinite(f));
  Put(buf, n);
  Done();
}
void Encoder::Text(std::string_view s) {
  BeforeValue();
  PutText(s);
  Done();
}
void Encoder::BeginList() {
  PutBegin(false);
  Done();
}
void Encoder::BeginMap() {
  PutBegin(true);
  Done();
}
void Encoder::Key(std::string_view key) {
  PutKey(key, internal::EncodesPlain(key));
  Done();
}
void Encoder::PlainKey(std::string_view key) {
  PutKey(key, /*plain=*/true);
  Done();
}
void Encoder::EndList() {
  PutEnd(false);
  Done();
}
void Encoder::EndMap() {
  PutEnd(true);
  Done();
}

void Encoder::Write(const Value& value) {
  if (options_.indent.empty()) {
    // WriteCompact puts no separator before the value it is given, whereas WriteValue does so
    // itself.
    BeforeValue();
    // Levels already opened by token calls count towards the depth limit.
    WriteCompact(value, static_cast<int>(levels_.size()));
  } else {
    WriteValue(value, static_cast<int>(levels_.size()));
  }
  Done();
}

void Encoder::Raw(std::string_view json) { Raw(std::span(&json, 1)); }

void Encoder::Raw(std::span<const std::string_view> pieces) {
  // One separator for all pieces together, since they form a single value.
  BeforeValue();
  for (const std::string_view piece : pieces) Put(piece.data(), piece.size());
  Done();
}

namespace {

// The elements of the lists and maps below a value live in stores of their
// own; asking for the next one's store early hides most of the wait for it.
inline void PrefetchStore(const Value& v) {
  if (const List* list = v.IfList()) {
    __builtin_prefetch(&internal::Access::Data(*list));
  } else if (const Map* map = v.IfMap()) {
    __builtin_prefetch(&internal::Access::Data(*map));
  } else if (const std::string* text = v.IfText()) {
    __builtin_prefetch(text);
  }
}

}  // namespace

// Inlined into the walks: most values are scalars.
[[gnu::always_inline]] inline bool Encoder::PutScalar(const Value& value) {
  switch (value.Kind()) {
    case ValueKind::kNull: PutNull(); return true;
    case ValueKind::kBool: PutBool(*value.IfBool()); return true;
    case ValueKind::kInt: PutInt(*value.IfInt()); return true;
    case ValueKind::kDouble: PutDouble(*value.IfDouble()); return true;
    case ValueKind::kText: {
      // A text value's block knows whether its text needs escapes.
      const internal::KeyData* text = internal::KeyData::Of(*value.IfText());
      Sink sink{*this};
      if (text->plain) {
        sink.PutPlain(text->text, /*key=*/false);
      } else {
        Quote(sink, text->text);
      }
      return true;
    }
    case ValueKind::kList:
    case ValueKind::kMap: break;
  }
  return false;
}

// Depth counts the enclosing levels: with a limit of 10000, lists at depths 0 to 9999 pass and one
// at 10000 fails. This is also what ends the walk of a list that holds itself.
bool Encoder::TooDeep(int depth) {
  if (depth < kMaxDepth) return false;
  Fail(Errorf("json: cannot encode a value nested more than {} levels deep", kMaxDepth));
  return true;
}

// A whole value without indentation: nothing to decide per member but the
// comma, so the open levels are not tracked.
void Encoder::WriteCompact(const Value& value, int depth) {
  // Scalars are tried first, so the limit concerns only lists and maps, and one that is refused
  // writes no bracket.
  if (PutScalar(value) || TooDeep(depth)) return;
  if (const List* list = value.IfList()) {
    const internal::ListData& data = internal::Access::Data(*list);
    const std::span<const Value> items(data.begin(), data.size);
    Put('[');
    for (size_t i = 0; i < items.size(); ++i) {
      if (i + 1 < items.size()) PrefetchStore(items[i + 1]);
      if (i != 0) Put(',');
      // Scalars are written here without a recursive call, which is made only for nested lists and
      // maps.
      if (!PutScalar(items[i])) WriteCompact(items[i], depth + 1);
      // A number, a deeper value or the receiver may have failed. The brackets stay open, as the
      // text is to be discarded anyway.
      if (err_) return;
    }
    Put(']');
    return;
  }
  const internal::MapData& data = internal::Access::Data(*value.IfMap());
  // Nothing is sorted here: the key order of the output is the order in which the map stores its
  // entries.
  const Map::Entry* entries = data.begin();
  Put('{');
  for (size_t i = 0; i < data.size; ++i) {
    if (i + 1 < data.size) PrefetchStore(entries[i + 1].value);
    if (i != 0) Put(',');
    const internal::KeyData* key = internal::KeyData::Of(entries[i].key);
    if (key->plain) {
      Sink{*this}.PutPlain(key->text, /*key=*/true);
    } else {
      Sink sink{*this};
      Quote(sink, key->text);
      Put(':');
    }
    if (!PutScalar(entries[i].value)) WriteCompact(entries[i].value, depth + 1);
    if (err_) return;
  }
  Put('}');
}

void Encoder::WriteValue(const Value& value, int depth) {
  if (!value.IfList() && !value.IfMap()) {
    // Lists and maps get their separator from PutBegin instead, so each value has it written once.
    BeforeValue();
    PutScalar(value);
    return;
  }
  if (TooDeep(depth)) return;
  if (const List* list = value.IfList()) {
    PutBegin(false);
    const internal::ListData& data = internal::Access::Data(*list);
    for (const Value& v : std::span<const Value>(data.begin(), data.size)) {
      WriteValue(v, depth + 1);
      if (err_) return;
    }
    PutEnd(false);
    return;
  }
  PutBegin(true);
  for (const Map::Entry& e : *value.IfMap()) {
    // PutKey writes the comma, line break and colon. The BeforeValue call for the member's value
    // then does nothing, because the innermost level is a map.
    PutKey(e.key, internal::KeyData::Of(e.key)->plain);
    WriteValue(e.value, depth + 1);
    if (err_) return;
  }
  PutEnd(true);
}

}  // namespace base::json

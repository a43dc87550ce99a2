// The system's JSON encoder. Stored bytes and their ids depend on its output,
// so the layout is fixed:
// - compact (no white space, no final line break) unless an indent is given;
//   indented output puts each member or element on its own line, nested levels
//   one indent further, a blank after each colon, and writes empty lists and
//   maps as [] and {};
// - map members in the unsigned byte order of their keys; records (record.h)
//   in their declared order;
// - texts escape `"` and `\`, \n \r \t \b \f, other control characters as
//   \u00xx, `<` `>` `&` as \u003c \u003e \u0026, U+2028 and U+2029, and write
//   each byte that is not part of valid UTF-8 as \ufffd;
// - integers in plain decimal; doubles in the shortest text that reads back to
//   the same double, plain when 0 or when the magnitude lies in [1e-6, 1e21),
//   otherwise with an exponent (1e-7, 1.5e+21); -0 as 0; 32-bit floats in the
//   shortest text that reads back to the same float. NaN and infinities fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace base::json {

struct EncodeOptions {
  // Empty for compact output; otherwise the text of one indentation level.
  std::string indent;
};

// The JSON text of a value.
[[nodiscard]] Result<std::string> Encode(const Value& value, const EncodeOptions& options = {});
// Encode's text handed to `out` a piece at a time as it is made (pieces of
// about kEncodePiece bytes; a long text may come whole), so that it is never
// held whole. The first failure, of the encoding or of `out`, ends it: what
// `out` was given must then be discarded.
inline constexpr size_t kEncodePiece = 32 * 1024;
[[nodiscard]] Error EncodeTo(const Value& value, const std::function<Error(std::string_view)>& out,
                             const EncodeOptions& options = {});

// Writes JSON tokens into a string, putting in the commas, colons and the
// indentation; each call leaves its text in the string, except under a hold
// (below). Failures (a number
// that is not finite, nesting beyond kMaxDepth, or what a caller's own codec
// reports through Fail) are kept: the first one is returned by Err(), and the
// text written so far must then be discarded. A key outside a map, or an end
// that does not match the open list or map, is a base::Panic.
class Encoder {
 public:
  explicit Encoder(std::string& out, EncodeOptions options = {});

  void Null();
  void Bool(bool b);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void Float(float f);
  void Text(std::string_view s);
  void BeginList();
  void EndList();
  void BeginMap();
  // The key of the next map member; its value follows.
  void Key(std::string_view key);
  // The same for a key that the caller knows to need no escapes (a record's
  // field name, checked where the record is declared).
  void PlainKey(std::string_view key);
  void EndMap();
  void Write(const Value& value);
  // A value given as its JSON text, written as it stands: the caller vouches
  // that it is one value in this encoder's layout (CanonicalReader tells).
  void Raw(std::string_view json);
  // The same for a value whose text comes in pieces, written one after
  // another (a stored text with members put back in it).
  void Raw(std::span<const std::string_view> pieces);

  // While a hold lasts, the calls leave their text in the encoder's own
  // buffer, which goes to the string whenever it fills; the string has all of
  // it once the last hold is released. Records are written under one: moving
  // each token's text to the string cost more than making it.
  void Hold() { ++held_; }
  void Release() {
    if (--held_ == 0) Flush();
  }

  const Error& Err() const { return err_; }
  // Keeps `err` unless a failure is already kept.
  void Fail(Error err);
  // From now on the string's text goes to `out` (which must outlive the
  // encoder) whenever the string holds `piece` bytes or more, and the string
  // is emptied; what is left at the end stays in it for the caller. A
  // failure of `out` is kept as the encoder's, and `out` is given nothing
  // after it.
  void DrainTo(const std::function<Error(std::string_view)>& out, size_t piece);

 private:
  struct Sink;  // lets the text writer put bytes into the buffer
  struct Level {
    bool map;
    bool empty;
  };
  // Tokens go through a small buffer first: appending each piece to the
  // string costs more than writing it.
  void Put(char c) {
    if (used_ == sizeof buf_) Flush();
    buf_[used_++] = c;
  }
  void Put(const char* p, size_t n);
  void Flush();
  // Hands the string's text to the drain once it holds a piece.
  void Drain() {
    if (drain_ != nullptr && out_.size() >= drain_piece_) HandOut();
  }
  void HandOut();
  // The end of a public call: its text goes to the string unless held.
  void Done() {
    if (held_ == 0) Flush();
  }
  void BeforeValue();  // the separator before a value; the Put* token writers leave it to their callers
  void NewLine();
  void PutNull();
  void PutBool(bool b);
  void PutInt(int64_t i);
  void PutDouble(double d);
  void PutText(std::string_view s);
  void PutKey(std::string_view key, bool plain);
  void PutBegin(bool map);
  void PutEnd(bool map);
  void WriteValue(const Value& value, int depth);
  void WriteCompact(const Value& value, int depth);
  // The token of a value that is no list or map, without a separator; false
  // for lists and maps.
  bool PutScalar(const Value& value);
  bool TooDeep(int depth);

  std::string& out_;
  EncodeOptions options_;
  std::vector<Level> levels_;
  Error err_;
  int held_ = 0;
  const std::function<Error(std::string_view)>* drain_ = nullptr;
  size_t drain_piece_ = 0;
  size_t used_ = 0;
  char buf_[2048];
};

// Appends the quoted, escaped form of a text.
void AppendQuoted(std::string& out, std::string_view text);
// Appends a number's text; false (and nothing appended) when it is not finite.
[[nodiscard]] bool AppendDouble(std::string& out, double d);
[[nodiscard]] bool AppendFloat(std::string& out, float f);

}  // namespace base::json

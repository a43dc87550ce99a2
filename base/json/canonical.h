// Reading JSON text that is exactly what the encoder (encode.h) writes for
// the value that the decoder (decode.h) makes of it: compact, map members in
// strictly ascending unsigned byte order of their keys, texts with only the
// encoder's escapes and valid UTF-8, numbers in the encoder's shortest layout.
// Where such text would be decoded and encoded again unchanged, its bytes
// can stand as they are. Anything else (white space, a repeated key, "1.0",
// "\/", nesting beyond the limit) makes the reader refuse: Ok() turns false
// and stays so, and the caller takes the decoding road instead.
//
// A pull reader: the caller steps into the lists and maps it looks at and
// skips the other values, and every step and skip checks what it passes.
//
//   CanonicalReader r(text);
//   if (r.BeginMap()) {
//     for (CanonicalReader::Member m; r.NextMember(m);) {
//       if (m.key == "name") name = r.ReadText(); else r.Skip();
//     }
//   }
//   bool same = r.Done();
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/value.h"

namespace base::json {

class CanonicalReader {
 public:
  // A member as NextMember finds it.
  struct Member {
    std::string_view key;  // decoded; valid until the next call
    size_t start = 0;      // offset of its key's opening quote, or of the map's '}' at the end
  };

  // `text` is not copied and must outlive the reader. Lists and maps may nest
  // `max_depth` levels deep (the values of a map at the top are at depth 1).
  explicit CanonicalReader(std::string_view text, int max_depth = 512);

  bool Ok() const { return ok_; }
  // The offset of the next byte to read.
  size_t Offset() const { return static_cast<size_t>(p_ - begin_); }
  // True when the text held one value, read to its end, and nothing refused.
  bool Done() const { return ok_ && p_ == end_ && open_.empty(); }

  // The kind of the next value (kDouble for every number); nullopt, refusing,
  // when no value starts there. Reads nothing.
  std::optional<ValueKind> Peek();
  // Reads over the next value, checking it whole.
  void Skip();
  // The next value, a text, decoded (valid until the next call); nullopt when
  // it is not a text (nothing read) or when it was refused.
  std::optional<std::string_view> ReadText();
  // The next value, an integer literal of int64's range in plain decimal as
  // the encoder writes integers; nullopt when it is another value (nothing
  // read) or when it was refused.
  std::optional<int64_t> ReadInteger();

  // Steps into the next value, which must be a map (or a list); false, without
  // refusing or reading, when it is another kind.
  bool BeginMap();
  bool BeginList();
  // Like BeginMap, for the map of a record (record.h): its members come in
  // the record's declared order, which the caller checks, not in key order.
  bool BeginRecord();
  // In a record: reads the next member's key and colon when the key is `key`
  // written as it stands (the encoder's form of a key without characters it
  // escapes), and true; false, reading nothing, for another member or the
  // record's end.
  bool NextMemberIs(std::string_view key);
  // In a record: reads its end; anything else is refused.
  bool EndRecord();
  // The next member of the map stepped into last: after it, the caller reads
  // or skips its value. False at the map's end (read; `m.start` is then the
  // offset of its '}') or when refused.
  bool NextMember(Member& m);
  // Whether the list stepped into last has another element (for the caller to
  // read or skip); false at its end (read) or when refused.
  bool NextElement();

 private:
  // The keys of one map so far: each must come after the one before.
  struct KeyOrder {
    bool have = false;
    bool owned = false;      // the last key is prev_owned, not prev
    std::string_view prev;   // the last key, in the text
    std::string prev_owned;  // the last key, when it needed unescaping
    bool Accept(std::string_view key, bool escaped);
  };
  struct Open {
    bool map = false;
    bool record = false;  // keys in the caller's order
    bool first = true;
    KeyOrder order;
    std::string scratch;  // its keys with escapes
  };

  void Refuse();
  bool Expect(char c);
  // One text (p_ at its opening quote), checked; `text` gets it decoded: a
  // view of the input, or of `scratch` when it has escapes (`escaped`).
  bool ScanText(std::string_view& text, std::string& scratch, bool& escaped);
  bool ScanNumber();
  bool ScanLiteral(std::string_view word);
  // A key after the ones before it in `order` (any key without one), then
  // its colon; an escaped key is a view of `order`'s copy, or of `scratch`
  // without an order.
  bool ScanKey(KeyOrder* order, std::string& scratch, std::string_view& key);
  void SkipValue(int depth);
  void SkipMap(int depth);
  void SkipList(int depth);
  bool Begin(bool map, bool record = false);
  bool Next(bool map);
  int Depth() const { return static_cast<int>(open_.size()); }

  const char* begin_;
  const char* p_;
  const char* end_;
  int max_depth_;
  bool ok_ = true;
  std::deque<Open> open_;  // what was stepped into; a deque keeps their keys in place
  std::string text_;     // the last text read with escapes
  std::string scratch_;  // keys with escapes while skipping
};

}  // namespace base::json

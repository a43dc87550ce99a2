#include "base/json/decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/io.h"
#include "base/json/internal/data.h"
#include "base/json/internal/scan.h"

namespace base::json {

namespace {

using internal::Access;
using internal::KeyData;
using internal::ListData;
using internal::MapData;

// The first eight bytes of a key as a number that orders as the bytes do;
// keys with equal numbers are told apart by their whole text.
uint64_t OrderPrefix(std::string_view key) {
  uint64_t v = 0;
  std::memcpy(&v, key.data(), std::min<size_t>(8, key.size()));
  if constexpr (std::endian::native == std::endian::little) v = std::byteswap(v);
  return v;
}

// The place of the first of eight bytes (in memory order) marked in `mask`,
// a result of the byte tests of scan.h: their lowest mark is always exact.
inline size_t FirstMarked(uint64_t mask) {
  static_assert(std::endian::native == std::endian::little, "bytes are tested in memory order");
  return static_cast<size_t>(std::countr_zero(mask)) / 8;
}

uint64_t Load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint64_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The bytes of a key are read a word at a time; a short tail is read as
// words that overlap what was read before (the length is part of the hash).
uint64_t HashKey(std::string_view key) {
  const char* p = key.data();
  const size_t n = key.size();
  uint64_t h = n * 0x9E3779B97F4A7C15u;
  auto mix = [&h](uint64_t word) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9u;
    h ^= h >> 31;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) mix(Load64(p + i));
    mix(Load64(p + n - 8));
  } else if (n >= 4) {
    mix(Load32(p) << 32 | Load32(p + n - 4));
  } else if (n > 0) {
    mix(uint64_t{static_cast<unsigned char>(p[0])} << 16 | uint64_t{static_cast<unsigned char>(p[n / 2])} << 8 |
        static_cast<unsigned char>(p[n - 1]));
  }
  return h ^ (h >> 29);
}

// Whether two texts of the same length `n` have the same bytes, without a
// call for the short ones that keys and class names are.
bool SameBytes(const char* a, const char* b, size_t n) {
  if (n > 16) return std::memcmp(a, b, n) == 0;
  if (n >= 8) return ((Load64(a) ^ Load64(b)) | (Load64(a + n - 8) ^ Load64(b + n - 8))) == 0;
  if (n >= 4) return ((Load32(a) ^ Load32(b)) | (Load32(a + n - 4) ^ Load32(b + n - 4))) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Texts of up to this many bytes are held once per decoding: class names,
// enumerated values and the like recur all through a document. Longer texts
// (ids, content) seldom do, and get blocks of their own without a search.
constexpr size_t kSharedTextLength = 32;

// The key and short text blocks of one decoding: each distinct one is held
// once, however many maps and values have it. The table keeps one reference
// to each block.
class TextTable {
 public:
  TextTable() = default;
  TextTable(const TextTable&) = delete;
  TextTable& operator=(const TextTable&) = delete;
  ~TextTable() {
    for (const Slot& s : slots_) {
      if (s.key != nullptr) s.key->Release();
    }
  }

  struct Found {
    KeyData* key;    // one reference for the caller
    uint64_t order;  // OrderPrefix of the text
  };

  // The block of `text`, with a reference for the caller. Keys made to
  // collide get blocks of their own past a short search, so that such input
  // costs no more than any other.
  Found Get(std::string_view text) {
    if (used_ * 2 >= slots_.size()) Rehash();
    const uint64_t hash = HashKey(text);
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    for (int probes = 0; probes < kMaxProbes; ++probes, i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.key == nullptr) {
        s = {KeyData::New(std::string(text)), hash, OrderPrefix(text)};
        ++used_;
      } else if (s.hash != hash || s.key->text.size() != text.size() ||
                 !SameBytes(s.key->text.data(), text.data(), text.size())) {
        continue;
      }
      s.key->RetainUnshared();
      return {s.key, s.order};
    }
    return {KeyData::New(std::string(text)), OrderPrefix(text)};
  }

 private:
  static constexpr int kMaxProbes = 32;
  struct Slot {
    KeyData* key;
    uint64_t hash;
    uint64_t order;
  };

  void Rehash() {
    std::vector<Slot> old(std::max<size_t>(64, slots_.size() * 2), Slot{nullptr, 0, 0});
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (const Slot& s : old) {
      if (s.key == nullptr) continue;
      size_t i = s.hash & mask;
      while (slots_[i].key != nullptr) i = (i + 1) & mask;
      slots_[i] = s;
    }
  }

  std::vector<Slot> slots_;  // open addressing, a power of two in size
  size_t used_ = 0;
};

// Inputs from this size on are large documents, whose maps mostly come in
// a few kinds.
constexpr size_t kLargeInput = size_t{64} << 10;

// Bytes that a text holds as they stand: printable ASCII but `"` and `\`.
constexpr auto kTextPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = false;
  return t;
}();

// Marks the bytes of eight that end a plain run of a text (see FirstMarked).
inline uint64_t SpecialBytes(uint64_t x) {
  return internal::HasControlOrHigh(x) | internal::HasByte(x, '"') | internal::HasByte(x, '\\');
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";


int HexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The decoder of one input: a whole text in place, or, with kPieces, a
// stream read in pieces into a buffer of the parser's own (see Pieces).
template <bool kPieces>
class Parser {
 public:
  Parser(std::string_view text, const DecodeOptions& options) requires(!kPieces)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options),
        large_(text.size() >= kLargeInput) {}
  Parser(Reader& input, const StreamDecoding& stream, const DecodeOptions& options) requires(kPieces)
      : begin_(nullptr),
        p_(nullptr),
        end_(nullptr),
        options_(options),
        large_(stream.size_hint >= kLargeInput),
        pieces_{.input = &input,
                .buffer = std::make_unique_for_overwrite<unsigned char[]>(std::max<size_t>(stream.piece, 1)),
                .size = std::max<size_t>(stream.piece, 1),
                .before = 0,
                .ended = false,
                .err = Error()} {}

  // Parses one value; p_ is then just past it.
  Error ParseValue(Value& result);
  Error ExpectEnd() {
    SkipSpace();
    return p_ == end_ ? Error() : Fail("unexpected data after the value");
  }
  size_t Offset() const {
    const size_t in_buffer = static_cast<size_t>(p_ - begin_);
    if constexpr (kPieces) return pieces_.before + in_buffer;
    return in_buffer;
  }
  // The failure to read the input that ended it early, if one did.
  const Error& ReadError() const { return pieces_.err; }

 private:
  struct Frame {
    bool map;
    size_t start;  // first element of this container in values_ or entries_
  };

  Error Fail(std::string_view reason) const {
    return Error::WithPayload(fmt::format("json: {} at offset {}", reason, Offset()),
                              SyntaxError{std::string(reason), Offset()});
  }
  Error Unexpected() const {
    if (p_ == end_) return Fail("unexpected end of input");
    const unsigned char c = *p_;
    if (c >= 0x20 && c < 0x7F) return Fail(fmt::format("unexpected character '{}'", static_cast<char>(c)));
    return Fail(fmt::format("unexpected byte 0x{:02x}", c));
  }

  void SkipSpace() {
    for (;;) {
      while (p_ < end_) {
        const unsigned char c = *p_;
        if (c > ' ') return;  // what follows blanks is mostly not one
        if (c == ' ') {
          // Indented input has long runs of blanks: eight bytes at a time,
          // and the blanks that lead the last eight in one step.
          if (end_ - p_ >= 8) {
            uint64_t word;
            std::memcpy(&word, p_, 8);
            const uint64_t other = word ^ (internal::kEveryByte * ' ');
            p_ += other == 0 ? 8 : FirstMarked(other);
            continue;
          }
        } else if (c != '\n' && c != '\r' && c != '\t') {
          return;
        }
        ++p_;
      }
      if (!More()) return;
    }
  }

  // Whether more input could be read once p_ has reached end_.
  bool More() {
    if constexpr (kPieces) return Refill(1);
    return false;
  }
  // Makes at least `n` bytes from p_ on readable, unless the input ends
  // first, giving up the bytes before p_; returns whether they are.
  bool Refill(size_t n);
  // ParseNumber of the number at p_ once it is readable up to the byte past
  // it, so that it ends where it does in a whole text.
  Error ParseHeldNumber(Value& out);

  // Steps over the plain bytes of a text.
  void SkipPlain() {
    while (end_ - p_ >= 8) {
      uint64_t word;
      std::memcpy(&word, p_, 8);
      if (const uint64_t special = SpecialBytes(word); special != 0) {
        p_ += FirstMarked(special);
        return;
      }
      p_ += 8;
    }
    while (p_ < end_ && kTextPlain[*p_]) ++p_;
  }

  // A member whose value is being read; it holds one reference to its key.
  struct Member {
    Member(KeyData* k, uint64_t prefix) noexcept : key(k), order(prefix) {}
    Member(Member&& other) noexcept
        : key(std::exchange(other.key, nullptr)), order(other.order), value(std::move(other.value)) {}
    Member& operator=(Member&& other) noexcept {
      std::swap(key, other.key);
      order = other.order;
      value = std::move(other.value);
      return *this;
    }
    ~Member() {
      if (key != nullptr) key->Release();
    }
    KeyData* key;
    uint64_t order;  // OrderPrefix of the key
    Value value;
  };

  // Makes `out` a map of the members from `start` on, taking them off entries_.
  void TakeMembers(size_t start, Value& out);

  // The sorted order of the members of a map whose keys came in a given
  // order: maps of one kind in a large document mostly bring their keys in
  // the same order, and so need no sort of their own. It holds a reference
  // to each of its keys, so that a key's address cannot become another's.
  struct OrderSeen {
    OrderSeen() = default;
    OrderSeen(const OrderSeen&) = delete;
    OrderSeen& operator=(const OrderSeen&) = delete;
    ~OrderSeen() { Forget(); }
    bool Matches(std::vector<Member>::const_iterator first, size_t n) const {
      if (keys.size() != n) return false;
      for (size_t i = 0; i < n; ++i) {
        if (keys[i] != first[i].key) return false;
      }
      return true;
    }
    // Replaces what was kept with these keys and their sorted order.
    void Keep(std::vector<Member>::const_iterator first, size_t n, const std::vector<uint32_t>& sorted) {
      Forget();
      keys.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        keys.push_back(first[i].key);
        first[i].key->RetainUnshared();
      }
      order.assign(sorted.begin(), sorted.end());
    }
    void Forget() noexcept {
      for (KeyData* key : keys) key->Release();
      keys.clear();
    }
    std::vector<KeyData*> keys;
    std::vector<uint32_t> order;
  };
  OrderSeen& SeenFor(std::vector<Member>::const_iterator first, size_t n) {
    uint64_t h = n;
    for (size_t i = 0; i < n; ++i) h = (h ^ reinterpret_cast<uintptr_t>(first[i].key)) * 0x9E3779B97F4A7C15u;
    if (orders_seen_ == nullptr) orders_seen_ = std::make_unique<std::array<OrderSeen, 64>>();
    return (*orders_seen_)[h >> 58];
  }
  // Where lists and maps are made: a large input's in blocks; a small one's
  // each on its own, so that a small value kept long holds no block.
  internal::StorePool* pool() { return large_ ? &pool_ : nullptr; }
  Error ParseKey();
  Error ParseScalar(Value& out);
  Error ReadText(std::string_view& out);
  Error ParseText(std::string& out);
  Error ParseEscape(std::string& out);
  Error ParseNumber(Value& out);
  Error ParseLiteral(std::string_view word, Value value, Value& out);

  // The input of a decoding in pieces: the bytes from begin_ to end_ are
  // the part of the buffer not yet given up.
  struct Pieces {
    Reader* input = nullptr;
    std::unique_ptr<unsigned char[]> buffer;
    size_t size = 0;     // of buffer
    size_t before = 0;   // input bytes given up before begin_
    bool ended = false;  // nothing more comes
    Error err;           // the failure to read that ended the input, if any
  };

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  DecodeOptions options_;
  const bool large_;
  // Elements of the containers being parsed, innermost last.
  std::vector<Frame> frames_;
  std::vector<Value> values_;
  std::vector<Member> entries_;
  std::vector<uint32_t> order_;  // scratch of TakeMembers
  std::string text_;             // scratch of ReadText
  TextTable texts_;
  std::unique_ptr<std::array<OrderSeen, 64>> orders_seen_;  // by a hash of the keys' addresses
  internal::StorePool pool_;
  Pieces pieces_;
};

// The longest escape: a surrogate pair.
constexpr size_t kLongestEscape = 12;

// Bytes that may be part of a number.
constexpr auto kNumberByte = [] {
  std::array<bool, 256> t{};
  for (char c : std::string_view("0123456789+-.eE")) t[static_cast<unsigned char>(c)] = true;
  return t;
}();

template <bool kPieces>
bool Parser<kPieces>::Refill(size_t n) {
  Pieces& in = pieces_;
  const size_t kept = static_cast<size_t>(end_ - p_);
  in.before += static_cast<size_t>(p_ - begin_);
  if (n > in.size) {
    // Only a number longer than the buffer comes here, or the few bytes of
    // lookahead that a buffer smaller than them cannot hold.
    const size_t size = std::max(n, in.size * 2);
    auto larger = std::make_unique_for_overwrite<unsigned char[]>(size);
    if (kept != 0) std::memcpy(larger.get(), p_, kept);
    in.buffer = std::move(larger);
    in.size = size;
  } else if (kept != 0) {
    std::memmove(in.buffer.get(), p_, kept);
  }
  unsigned char* const buffer = in.buffer.get();
  size_t filled = kept;
  while (filled < n && !in.ended) {
    Result<size_t> got = in.input->Read(std::as_writable_bytes(std::span(buffer + filled, in.size - filled)));
    if (got) {
      filled += *got;
    } else {
      in.ended = true;
      if (!base::Is(got.error(), ErrEOF)) in.err = std::move(got.error());
    }
  }
  begin_ = p_ = buffer;
  end_ = buffer + filled;
  return filled >= n;
}

template <bool kPieces>
Error Parser<kPieces>::ParseHeldNumber(Value& out) {
  size_t n = 0;
  for (;;) {
    while (p_ + n < end_ && kNumberByte[p_[n]]) ++n;
    if (p_ + n < end_ || pieces_.ended) return ParseNumber(out);
    Refill(n + 1);
  }
}

// The members are sorted through an index, so each is moved only once; among
// equal keys the last one wins.
template <bool kPieces>
void Parser<kPieces>::TakeMembers(size_t start, Value& out) {
  const auto first = entries_.begin() + static_cast<std::ptrdiff_t>(start);
  const size_t n = entries_.size() - start;
  order_.resize(n);
  for (uint32_t i = 0; i < n; ++i) order_[i] = i;
  auto less = [&](uint32_t a, uint32_t b) {
    const Member& x = first[a];
    const Member& y = first[b];
    if (x.order != y.order) return x.order < y.order;
    return std::string_view(x.key->text) < std::string_view(y.key->text);
  };
  auto same = [](const Member& x, const Member& y) {
    return x.key == y.key || (x.order == y.order && x.key->text == y.key->text);
  };
  if (n <= 32) {
    OrderSeen* seen = n >= 3 && large_ ? &SeenFor(first, n) : nullptr;
    if (seen != nullptr && seen->Matches(first, n)) {
      std::copy(seen->order.begin(), seen->order.end(), order_.begin());
    } else {
      // Insertion sort: stable, and no buffer to allocate.
      for (size_t i = 1; i < n; ++i) {
        const uint32_t moving = order_[i];
        size_t j = i;
        for (; j > 0 && less(moving, order_[j - 1]); --j) order_[j] = order_[j - 1];
        order_[j] = moving;
      }
      if (seen != nullptr) seen->Keep(first, n, order_);
    }
  } else {
    std::stable_sort(order_.begin(), order_.end(), less);
  }
  MapData* data = MapData::New(n, pool());
  Access::AdoptMap(out, data);
  for (size_t i = 0; i < n; ++i) {
    Member& m = first[order_[i]];
    if (i + 1 < n && same(first[order_[i + 1]], m)) {
      m.key->Release();
    } else {
      data->AppendUnchecked(m.key, std::move(m.value));
    }
    m.key = nullptr;
  }
  entries_.erase(first, entries_.end());
}

template <bool kPieces>
Error Parser<kPieces>::ParseValue(Value& result) {
  // An explicit stack instead of recursion, so that deep input cannot
  // exhaust the thread's stack.
  Value current;
  for (;;) {
    SkipSpace();
    if (p_ == end_) return Unexpected();
    const unsigned char c = *p_;
    if (c == '[' || c == '{') {
      if (frames_.size() >= static_cast<size_t>(kMaxDepth)) return Fail("nesting too deep");
      ++p_;
      const bool map = c == '{';
      frames_.push_back({map, map ? entries_.size() : values_.size()});
      SkipSpace();
      if (p_ < end_ && *p_ == (map ? '}' : ']')) {
        ++p_;
        frames_.pop_back();
        if (map) {
          Access::AdoptMap(current, MapData::New(0, pool()));
        } else {
          Access::AdoptList(current, ListData::New(0, pool()));
        }
      } else if (map) {
        RETURN_IF_ERROR(ParseKey());
        continue;
      } else {
        continue;
      }
    } else {
      RETURN_IF_ERROR(ParseScalar(current));
    }

    // `current` is complete: hand it to its container, closing containers
    // as long as their last element has been read.
    for (;;) {
      if (frames_.empty()) {
        result = std::move(current);
        return {};
      }
      const Frame frame = frames_.back();
      if (frame.map) {
        Access::Assign(entries_.back().value, std::move(current));
      } else {
        values_.push_back(std::move(current));
      }
      SkipSpace();
      if (p_ == end_) return Unexpected();
      if (*p_ == ',') {
        ++p_;
        if (frame.map) {
          SkipSpace();
          RETURN_IF_ERROR(ParseKey());
        }
        break;  // parse the next element
      }
      if (*p_ != (frame.map ? '}' : ']')) return Unexpected();
      ++p_;
      frames_.pop_back();
      if (frame.map) {
        TakeMembers(frame.start, current);
      } else {
        auto* data = ListData::New(values_.size() - frame.start, pool());
        Access::AdoptList(current, data);
        auto first = values_.begin() + static_cast<std::ptrdiff_t>(frame.start);
        for (auto it = first; it != values_.end(); ++it) data->AppendUnchecked(std::move(*it));
        values_.erase(first, values_.end());
      }
    }
  }
}

// A member's key and its colon, starting at the opening quote; the member is
// added to entries_ for its value to follow.
template <bool kPieces>
Error Parser<kPieces>::ParseKey() {
  if (p_ == end_ || *p_ != '"') return Unexpected();
  ++p_;
  std::string_view key;
  RETURN_IF_ERROR(ReadText(key));
  const TextTable::Found found = texts_.Get(key);
  entries_.emplace_back(found.key, found.order);
  if (p_ == end_ || *p_ != ':') SkipSpace();
  if (p_ == end_ || *p_ != ':') return Unexpected();
  ++p_;
  return {};
}

template <bool kPieces>
Error Parser<kPieces>::ParseScalar(Value& out) {
  switch (*p_) {
    case '"': {
      ++p_;
      std::string_view text;
      RETURN_IF_ERROR(ReadText(text));
      Access::AdoptText(out, text.size() <= kSharedTextLength ? texts_.Get(text).key
                                                              : KeyData::New(std::string(text)));
      return {};
    }
    case 't': return ParseLiteral("true", Value(true), out);
    case 'f': return ParseLiteral("false", Value(false), out);
    case 'n': return ParseLiteral("null", Value(), out);
    default: return ParseNumber(out);
  }
}

template <bool kPieces>
Error Parser<kPieces>::ParseLiteral(std::string_view word, Value value, Value& out) {
  if constexpr (kPieces) {
    if (static_cast<size_t>(end_ - p_) < word.size()) Refill(word.size());
  }
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) {
    return Unexpected();
  }
  p_ += word.size();
  Access::Assign(out, std::move(value));
  return {};
}

// A text's characters, starting just past its opening quote; p_ is then
// past its closing quote. A text of plain bytes is read where it stands in
// the input, any other is made in the scratch; either is valid until the
// next text is read.
template <bool kPieces>
Error Parser<kPieces>::ReadText(std::string_view& out) {
  const unsigned char* start = p_;
  SkipPlain();
  if (p_ < end_ && *p_ == '"') {
    out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    ++p_;
    return {};
  }
  text_.assign(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
  RETURN_IF_ERROR(ParseText(text_));
  out = text_;
  return {};
}

// Appends a text's characters to `out`, starting inside the text; p_ is then
// past its closing quote.
template <bool kPieces>
Error Parser<kPieces>::ParseText(std::string& out) {
  const unsigned char* run = p_;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run)); };
  for (;;) {
    SkipPlain();
    if (p_ == end_) {
      if constexpr (kPieces) {
        flush();
        if (More()) {
          run = p_;
          continue;
        }
      }
      return Fail("unterminated text");
    }
    const unsigned char c = *p_;
    if (c == '"') {
      flush();
      ++p_;
      return {};
    }
    if (c == '\\') {
      flush();
      if constexpr (kPieces) {
        if (static_cast<size_t>(end_ - p_) < kLongestEscape) Refill(kLongestEscape);
      }
      RETURN_IF_ERROR(ParseEscape(out));
      run = p_;
    } else if (c < 0x20) {
      return Fail("control character in text");
    } else if (size_t n = internal::ValidSequenceLength(p_, end_); n != 0) {
      p_ += n;
    } else if (kPieces && end_ - p_ < 4 && !pieces_.ended) {
      // The sequence may go on in the next piece.
      flush();
      Refill(4);
      run = p_;
    } else {
      flush();
      out.append(kReplacement);
      ++p_;
      run = p_;
    }
  }
}

template <bool kPieces>
Error Parser<kPieces>::ParseEscape(std::string& out) {
  ++p_;  // the backslash
  if (p_ == end_) return Fail("unterminated text");
  const unsigned char c = *p_++;
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: --p_; return Fail("invalid escape in text");
  }
  auto hex4 = [&](const unsigned char* q) -> int32_t {
    if (end_ - q < 4) return -1;
    int32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(q[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  const int32_t unit = hex4(p_);
  if (unit < 0) return Fail("invalid \\u escape in text");
  p_ += 4;
  uint32_t cp = static_cast<uint32_t>(unit);
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate counts only with a low one right after it.
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
      const int32_t low = hex4(p_ + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        p_ += 6;
        internal::AppendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00));
        return {};
      }
    }
    cp = 0xFFFD;
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    cp = 0xFFFD;
  }
  internal::AppendUtf8(out, cp);
  return {};
}

template <bool kPieces>
Error Parser<kPieces>::ParseNumber(Value& out) {
  const unsigned char* start = p_;
  const unsigned char* q = p_;
  auto digit = [&](const unsigned char* x) { return x < end_ && *x >= '0' && *x <= '9'; };
  // In pieces, a number that reaches the end of the buffer may go on in the
  // next piece: it is read again once it is held whole.
  auto cut = [&](const unsigned char* x) { return kPieces && x == end_ && !pieces_.ended; };
  const bool negative = q < end_ && *q == '-';
  if (negative) ++q;
  if (!digit(q)) {
    if (cut(q)) return ParseHeldNumber(out);
    p_ = q;
    return Unexpected();
  }
  const unsigned char* int_start = q;
  uint64_t mantissa = 0;
  if (*q == '0') {
    ++q;
  } else {
    while (digit(q)) mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
  }
  const size_t int_digits = static_cast<size_t>(q - int_start);
  const bool int_is_zero = *int_start == '0';
  bool plain = true;
  size_t leading_fraction_zeros = 0;
  if (q < end_ && *q == '.') {
    plain = false;
    ++q;
    if (!digit(q)) {
      if (cut(q)) return ParseHeldNumber(out);
      p_ = q;
      return Unexpected();
    }
    const unsigned char* frac = q;
    while (digit(q)) ++q;
    while (frac < q && *frac == '0') ++frac, ++leading_fraction_zeros;
  }
  int64_t exponent = 0;
  if (q < end_ && (*q == 'e' || *q == 'E')) {
    plain = false;
    ++q;
    bool exp_negative = false;
    if (q < end_ && (*q == '+' || *q == '-')) exp_negative = *q++ == '-';
    if (!digit(q)) {
      if (cut(q)) return ParseHeldNumber(out);
      p_ = q;
      return Unexpected();
    }
    while (digit(q)) {
      if (exponent < 100000) exponent = exponent * 10 + (*q - '0');
      ++q;
    }
    if (exp_negative) exponent = -exponent;
  }
  if (cut(q)) return ParseHeldNumber(out);
  p_ = q;

  if (plain && int_digits <= 18) {
    const int64_t i = negative ? -static_cast<int64_t>(mantissa) : static_cast<int64_t>(mantissa);
    if (options_.keep_integers) {
      Access::Assign(out, Value(i));
      return {};
    }
    if (int_digits <= 15) {  // exact as a double
      Access::Assign(out, Value(negative && mantissa == 0 ? -0.0 : static_cast<double>(i)));
      return {};
    }
  }
  if (plain && options_.keep_integers) {
    int64_t i = 0;
    auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(q), i);
    if (r.ec == std::errc()) {
      Access::Assign(out, Value(i));
      return {};
    }
  }
  double d = 0;
  auto r = std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(q), d);
  if (r.ec == std::errc::result_out_of_range) {
    // Either beyond the double range or too small for it: the decimal
    // magnitude tells which.
    const int64_t magnitude =
        (int_is_zero ? -static_cast<int64_t>(leading_fraction_zeros) : static_cast<int64_t>(int_digits)) + exponent;
    if (magnitude > 0) {
      p_ = start;
      return Fail("number out of range");
    }
    d = negative ? -0.0 : 0.0;
  }
  Access::Assign(out, Value(d));
  return {};
}

}  // namespace

Result<Value> Decode(std::string_view text, const DecodeOptions& options) {
  Parser<false> parser(text, options);
  Value value;
  RETURN_IF_ERROR(parser.ParseValue(value));
  RETURN_IF_ERROR(parser.ExpectEnd());
  return value;
}

namespace {

template <bool kPieces>
Result<FirstValue> DecodeFirstWith(Parser<kPieces>& parser) {
  FirstValue first;
  RETURN_IF_ERROR(parser.ParseValue(first.value));
  first.end = parser.Offset();
  return first;
}

}  // namespace

Result<FirstValue> DecodeFirst(std::string_view text, const DecodeOptions& options) {
  Parser<false> parser(text, options);
  return DecodeFirstWith(parser);
}

Result<FirstValue> DecodeFirst(Reader& input, const StreamDecoding& stream, const DecodeOptions& options) {
  Parser<true> parser(input, stream, options);
  Result<FirstValue> first = DecodeFirstWith(parser);
  // The input that could not be read is what failed, not its JSON.
  if (parser.ReadError()) return std::unexpected(parser.ReadError());
  return first;
}

}  // namespace base::json

/*
 * Checks the binary helpers against byte strings written out by hand, in both directions where a
 * writer exists. Inputs sit on the edges where behaviour changes: encoding lengths, ends of
 * streams and the limit of the content test. Functions that treat buffered and plain readers
 * differently are run on both kinds, with the same expected result.
 */
#include "gitengine/utils/binary/binary.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace gitengine::utils::binary {
namespace {

std::string Bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

// A reader that is no BufferedSource, so the byte-at-a-time paths run.
class PlainReader : public base::Reader {
 public:
  explicit PlainReader(std::string data) : inner_(base::BytesReader::Owning(std::move(data))) {}
  base::Result<size_t> Read(std::span<std::byte> dst) override { return inner_->Read(dst); }

 private:
  std::unique_ptr<base::BytesReader> inner_;
};

TEST(BinaryTest, VariableWidthIntegers) {
  struct Case {
    int64_t value;
    std::string encoded;
  };
  // The values sit where the encoding grows: 127 is the last with one byte, 16511 the last with
  // two. For 0xff 0x7f the reader starts with 127, then (127 + 1) * 128 + 127 gives 16511.
  const Case kCases[] = {
      {0, Bytes({0x00})},
      {127, Bytes({0x7f})},
      {128, Bytes({0x80, 0x00})},
      {256, Bytes({0x81, 0x00})},
      {16511, Bytes({0xff, 0x7f})},
      {16512, Bytes({0x80, 0x80, 0x00})},
      {INT64_MAX, Bytes({0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0xfe, 0x7f})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    base::StringWriter w;
    ASSERT_TRUE(WriteVariableWidthInt(w, c.value).ok());
    EXPECT_EQ(w.str(), c.encoded);
    // The trailing text shows that decoding ends at the first byte without the high bit, not at
    // the end of the input.
    PlainReader r(c.encoded + "rest");
    auto got = ReadVariableWidthInt(r);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.value);
  }
  // The high bit promises another byte. Each byte is a read of its own, so the end is met before a
  // first byte and gives ErrEOF, not ErrUnexpectedEOF.
  PlainReader truncated(Bytes({0x80}));
  auto got = ReadVariableWidthInt(truncated);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
}

TEST(BinaryTest, FixedSizeValuesAreBigEndian) {
  base::StringWriter w;
  std::array<uint8_t, 3> tag = {'a', 'b', 'c'};
  // -2 is written in two's complement, as seven 0xff bytes and 0xfe. The array goes out in its own
  // order, with no byte swapping.
  ASSERT_TRUE(Write(w, uint8_t{1}, uint16_t{0x0203}, uint32_t{0x04050607}, int64_t{-2}, tag).ok());
  ASSERT_TRUE(WriteUint32(w, 0xdeadbeef).ok());
  ASSERT_TRUE(WriteUint64(w, 0x0102030405060708).ok());
  EXPECT_EQ(w.str(), Bytes({1,   2,   3,   4,    5,    6,    7,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                            'a', 'b', 'c', 0xde, 0xad, 0xbe, 0xef, 1,    2,    3,    4,    5,    6,    7,    8}));

  base::BytesReader r(w.str());
  uint8_t a = 0;
  uint16_t b = 0;
  uint32_t c = 0;
  int64_t d = 0;
  std::array<uint8_t, 3> e{};
  // The types of the variables set how many bytes are taken, so they must follow the order used in
  // the write: 1, 2, 4, 8 and 3 bytes.
  ASSERT_TRUE(Read(r, a, b, c, d, e).ok());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(d, -2);
  EXPECT_EQ(e, tag);
  EXPECT_EQ(*ReadUint32(r), 0xdeadbeefu);
  // Takes the first two of the eight bytes written by WriteUint64, which leaves six for the short
  // reads below.
  EXPECT_EQ(*ReadUint16(r), 0x0102);

  // Short reads: the end inside a value, and the end before one.
  auto partial = ReadUint32(r);
  ASSERT_TRUE(partial.has_value()) << "six bytes were left";
  // Four of the six bytes went to the read before, so two are left for a value of four. They are
  // used up in the attempt, and the next read therefore finds a clean end.
  auto short_read = ReadUint32(r);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_TRUE(base::Is(short_read.error(), base::ErrUnexpectedEOF));
  EXPECT_TRUE(base::Is(ReadUint16(r).error(), base::ErrEOF));
}

TEST(BinaryTest, ReadHashIsAllOrNothing) {
  std::string raw(20, '\x11');
  base::BytesReader full(raw);
  // Each byte 0x11 prints as two hex digits, so 20 bytes give 40 ones.
  EXPECT_EQ(ReadHash(full)->String(), std::string(40, '1'));
  base::BytesReader partial(std::string_view(raw).substr(0, 19));
  EXPECT_FALSE(ReadHash(partial).has_value());
}

TEST(BinaryTest, ReadUntilOnBothPaths) {
  struct Case {
    std::string_view name, input;
    std::string want;
    bool eof;
  };
  // An empty result and a failure are distinct: a leading delimiter gives an empty string, while
  // input without one gives an error even if bytes were read.
  const Case kCases[] = {
      {"found", "abc def", "abc", false},
      {"delimiter first", " abc", "", false},
      {"no delimiter", "abc", "", true},
      {"empty", "", "", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::BytesReader buffered(c.input);
    PlainReader plain{std::string(c.input)};
    for (base::Reader* r : {static_cast<base::Reader*>(&buffered), static_cast<base::Reader*>(&plain)}) {
      auto got = ReadUntil(*r, std::byte{' '});
      if (c.eof) {
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(base::Is(got.error(), base::ErrEOF));
        continue;
      }
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, c.want);
    }
  }
  // The delimiter is consumed: the next run follows it.
  base::BytesReader r(std::string_view("a\0b\0", 4));
  EXPECT_EQ(*ReadUntil(r, std::byte{0}), "a");
  EXPECT_EQ(*ReadUntil(r, std::byte{0}), "b");
}

TEST(BinaryTest, IsBinaryLooksAtTheFirst8000Bytes) {
  struct Case {
    std::string_view name;
    std::string input;
    bool want;
  };
  // Positions count from zero, so 7999 is the last byte examined and 8000 the first one ignored.
  const Case kCases[] = {
      {"empty", "", false},
      {"text", "hello\n", false},
      {"zero at 7999", std::string(7999, 'a') + '\0', true},
      {"zero at 8000", std::string(8000, 'a') + '\0', false},
      {"zero first", std::string(1, '\0'), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each reader kind gets a fresh instance, since the test consumes its input. The plain one
    // makes IsBinary set up its own buffer.
    PlainReader plain(c.input);
    EXPECT_EQ(*IsBinary(plain), c.want);
    base::BytesReader buffered(c.input);
    EXPECT_EQ(*IsBinary(buffered), c.want);
  }
}

}  // namespace
}  // namespace gitengine::utils::binary

#include "base/zlib.h"

#include <gtest/gtest.h>

#include "base/text.h"
#include "testutil/testutil.h"

namespace base {
namespace {

TEST(Zlib, InflaterLeavesTheBytesAfterTheStream) {
  // Two streams made by python's zlib, end to end, followed by other bytes, as
  // objects lie in a pack.
  testutil::TempDir dir;
  testutil::MustRun(
      "python3 -c \"import zlib,sys; sys.stdout.buffer.write(zlib.compress(b'first object '*50) + "
      "zlib.compress(b'second') + b'TRAILER')\" > streams",
      dir.path());
  std::string data = testutil::ReadFileOrDie(dir / "streams");

  BytesReader src(data);
  BufferedReader buffered(&src, 7);  // a tiny buffer: stream ends fall inside a fill
  Inflater inflater;
  inflater.Reset(&buffered);
  auto first = ReadAll(inflater);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->size(), 13u * 50);
  inflater.Reset(&buffered);
  auto second = ReadAll(inflater);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "second");
  auto rest = ReadAll(buffered);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "TRAILER");
}

TEST(Zlib, RoundTripAndFailures) {
  std::string text(100000, 'x');
  for (size_t i = 0; i < text.size(); i += 7) text[i] = static_cast<char>('a' + i % 26);
  for (ZFormat format : {ZFormat::kZlib, ZFormat::kRaw}) {
    auto packed = Deflate(AsBytes(text), 6, format);
    ASSERT_TRUE(packed);
    auto back = Inflate(AsBytes(*packed), format);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, text);

    // Truncated: an unexpected end, never partial data as success.
    auto cut = Inflate(AsBytes(*packed).first(packed->size() / 2), format);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(Is(cut.error(), ErrUnexpectedEOF));
  }
  auto corrupt = Inflate(AsBytes(std::string_view("\x78\x9c\xff\xff\xff\xff")));
  ASSERT_FALSE(corrupt);
  EXPECT_TRUE(Is(corrupt.error(), ErrZlibCorrupt));
  EXPECT_EQ(Crc32(0, AsBytes("123456789")), 0xCBF43926u);
}

// Whole buffers come back through zlib's inflater exactly as given, from
// below libdeflate's cut-off for stored blocks to input much larger than
// the window.
TEST(Zlib, BufferDeflaterOutputInflates) {
  std::string json, noise;
  for (int i = 0; json.size() < 500'000; ++i) json += "{\"frame\":{\"x\":" + std::to_string(i % 113) + "}},";
  uint32_t state = 7;
  for (int i = 0; i < 100'000; ++i) noise.push_back(static_cast<char>((state = state * 1103515245 + 12345) >> 24));
  struct Case {
    std::string name, data;
  };
  const Case kCases[] = {
      {"empty", ""}, {"short", "abc"}, {"json", json}, {"noise", noise},
  };
  BufferDeflater deflater(5);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string out(deflater.Bound(c.data.size()), '\0');
    auto n = deflater.Compress(AsBytes(c.data), std::as_writable_bytes(std::span(out.data(), out.size())));
    ASSERT_TRUE(n) << n.error().Message();
    auto back = Inflate(AsBytes(out).first(*n), ZFormat::kRaw);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(*back == c.data);
  }
  std::string small(4, '\0');
  EXPECT_FALSE(deflater.Compress(AsBytes(noise), std::as_writable_bytes(std::span(small.data(), small.size()))));
}

}  // namespace
}  // namespace base

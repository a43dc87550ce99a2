/*
 * Checks the encoder against Python, the decoder by round trip, and the refusal of malformed text.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "testutil/testutil.h"

namespace base {
namespace {

// Python's base64 module is the oracle for every length modulo three.
TEST(Base64, MatchesPythonBothWays) {
  std::string bytes;
  // The values wrap past 255, starting 250, 31, 68, so bytes above 127 occur too.
  for (int i = 0; i < 40; ++i) bytes += static_cast<char>(i * 37 + 250);
  for (size_t n = 0; n <= 7; ++n) {
    // Lengths 0, 5, 10 and so on up to 35 cover every remainder modulo three.
    const std::string sub = bytes.substr(0, n * 5);
    const std::string want =
        testutil::MustRun("python3 -c 'import base64,sys; print(base64.b64encode(bytes.fromhex(sys.argv[1])).decode(), end=\"\")' '" +
                          HexLower(sub) + "'");
    EXPECT_EQ(Base64Encode(sub), want);
    ASSERT_TRUE(Base64Decode(want).has_value());
    EXPECT_EQ(*Base64Decode(want), sub);
  }
}

TEST(Base64, RefusesWhatIsNotStrictBase64) {
  for (std::string_view bad : {"QQ", "QQ=", "Q===", "QQ=A", "QQ==QQ==", "QUJD!A==", "QUJ D"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
  EXPECT_EQ(Base64Decode("QU*D").error().Message(), "illegal base64 data at input byte 2");
  // The explicit length keeps the leading zero byte, which would otherwise end the string.
  EXPECT_EQ(HexLower(std::string("\x00\xff\x1a", 3)), "00ff1a");
}

}  // namespace
}  // namespace base

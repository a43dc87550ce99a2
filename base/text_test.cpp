/*
 * Checks number formatting, UTF-8 decoding, XML escaping and template filling against tables of
 * inputs and exact results.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace base {
namespace {

TEST(TextTest, FormatG) {
  // The rows sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain, 1e6
  // and 0.00001 do not. Comparing text also tells "-0" from "0", which a numeric comparison would
  // not.
  const std::vector<std::pair<double, std::string>> kCases = {
      {134, "134"},        {0.5, "0.5"},     {1e6, "1e+06"},   {123456, "123456"},
      {0.0001, "0.0001"},  {0.00001, "1e-05"}, {1234567, "1.234567e+06"}, {-3, "-3"},
      {0, "0"},            {99.25, "99.25"}, {12.9, "12.9"},   {-0.0, "-0"},
      {1.5e-5, "1.5e-05"}, {1e100, "1e+100"}, {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [number, text] : kCases) EXPECT_EQ(FormatG(number), text) << text;
}

TEST(TextTest, DecodeUtf8) {
  struct Case {
    std::string text;
    size_t len;
    char32_t code_point;
  };
  const Case kCases[] = {
      {"a", 1, 'a'},          {"\xC3\xA9", 2, U'\u00e9'}, {"\xD0\xB6", 2, U'\u0436'},
      {"\xF0\x9F\x98\x80", 4, U'\U0001F600'},
      {"\xC3", 0, 0},         // truncated
      {"\xC0\xAF", 0, 0},     // overlong
      {"\xED\xA0\x80", 0, 0}, // surrogate
      {"\xFF", 0, 0},
  };
  for (const auto& c : kCases) {
    char32_t cp = 0;
    EXPECT_EQ(DecodeUtf8(c.text, 0, &cp), c.len) << c.text;
    // DecodeUtf8 leaves the code point unset for an invalid sequence, so it is compared only when
    // a length is expected.
    if (c.len != 0) {
      EXPECT_EQ(cp, c.code_point) << c.text;
    }
  }
}

TEST(TextTest, XMLEscapeAndFillTemplate) {
  EXPECT_EQ(base::XMLEscape(R"(a&b<c>"d"'e')"), "a&amp;b&lt;c&gt;&quot;d&quot;&apos;e&apos;");
  // The value of B looks like a placeholder itself, which shows whether inserted text is scanned
  // again.
  const std::pair<std::string_view, std::string> fields[] = {{"A", "1"}, {"B", "{{ .A }}"}};
  struct Case {
    std::string_view tmpl, want;
  };
  // The last row has one opening without the required space and one without a closing mark; both
  // must come through unchanged.
  const Case cases[] = {
      {"x{{ .A }}y{{ .A }}", "x1y1"},
      {"{{ .B }}", "{{ .A }}"},  // values are not filled again
      {"{{ .C }}!", "!"},        // a name without a value
      {"{{.A}} {{ .A", "{{.A}} {{ .A"},
  };
  for (const Case& c : cases) EXPECT_EQ(base::FillTemplate(c.tmpl, fields), c.want) << c.tmpl;
}

}  // namespace
}  // namespace base

#include "files/xd/color.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "testutil/testutil.h"

namespace files::xd {
namespace {

namespace json = base::json;

TEST(XdColor, Texts) {
  struct Case {
    color c;
    const char* string;
    const char* hex;
    const char* rgba;  // nullptr: not checked
  };
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  const Case kCases[] = {
      {{255, 0, 128, 1}, "#FF0080", "#ff0080", "RGBA(255, 0, 128, 1.00)"},
      {{255, 0, 128, 0.5}, "#FF0080 (50%)", "#ff0080", "RGBA(255, 0, 128, 0.50)"},
      {{255, 0, 128, 0.125}, "#FF0080 (13%)", "#ff0080", "RGBA(255, 0, 128, 0.12)"},
      {{255, 0, 128, 0.005}, "#FF0080 (1%)", "#ff0080", "RGBA(255, 0, 128, 0.01)"},
      {{255, 0, 128, 0}, "#FF0080 (0%)", "#ff0080", "RGBA(255, 0, 128, 0.00)"},
      {{12.9, 0.5, 254.99, 1}, "#0C00FE", "#0c00fe", "RGBA(12.9, 0.5, 254.99, 1.00)"},
      {{1e6, 1e-05, 0, 1}, "#F42400000", "#f42400000", "RGBA(1e+06, 1e-05, 0, 1.00)"},
      // Outside 0 to 255: the truncated integer unclamped, "-" first.
      {{300, -1, -0.5, 1}, "#12C-100", "#12c-100", "RGBA(300, -1, -0.5, 1.00)"},
      {{0, 0, 0, kNaN}, "#000000 (NaN%)", "#000000", nullptr},  // a NaN alpha is not 1
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.string);
    EXPECT_EQ(c.c.String(), c.string);
    EXPECT_EQ(c.c.Hex(), c.hex);
    if (c.rgba != nullptr) {
      EXPECT_EQ(c.c.RGBA(), c.rgba);
    }
  }
}

TEST(XdColor, NewColor) {
  struct Case {
    const char* object;
    color want;
  };
  const Case kCases[] = {
      {R"({"mode":"RGB","value":{"r":255,"g":0,"b":128},"alpha":0.5})", {255, 0, 128, 0.5}},
      {R"({"value":{"r":1,"g":2,"b":3}})", {1, 2, 3, 1}},
      {R"({"value":{"r":1,"g":2,"b":3,"alpha":0.5}})", {1, 2, 3, 1}},  // alpha inside value is not read
      {R"({"mode":"HSB","value":{"r":"1","g":null},"alpha":"0.5"})", {0, 0, 0, 1}},
      {R"({"value":5})", {0, 0, 0, 1}},
      {R"({})", {0, 0, 0, 1}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.object);
    base::Result<json::Value> v = json::Decode(c.object);
    ASSERT_TRUE(v.has_value());
    const color got = newColor(v->AsMap());
    EXPECT_EQ(got.R, c.want.R);
    EXPECT_EQ(got.G, c.want.G);
    EXPECT_EQ(got.B, c.want.B);
    EXPECT_EQ(got.Alpha, c.want.Alpha);
  }
}

// The oracle script formats each channel in the "%g" layout on its own
// (python's shortest digits) and hashes the texts with hashlib.
TEST(XdColor, SHA1AgainstPython) {
  const std::vector<color> kColors = {
      {255, 0, 128, 1},      {255, 0.5, 12.9, 1e6}, {1e-05, 255, 0.5, 0.5}, {12.9, 12.9, 1e6, 1e-05},
      {0, 0, 0, 0},          {199, 199, 199, 0.5019607843137255},
  };
  json::List list;
  for (const color& c : kColors) list.Append(json::List{c.R, c.G, c.B, c.Alpha});
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "colors.json", json::Encode(list).value());
  const std::string oracle = (testutil::SourceDir() / "files/xd/testdata/xd_oracle.py").string();
  std::istringstream lines(testutil::MustRun("python3 '" + oracle + "' colors colors.json", dir.path()));
  for (const color& c : kColors) {
    std::string text, digest;
    ASSERT_TRUE(lines >> text >> digest);
    SCOPED_TRACE(text);
    EXPECT_EQ(c.SHA1(), digest);
  }
  // The texts run together without separators, so (1, 21, 0) and (12, 1, 0)
  // share one id: the stored swatch ids are made this way.
  EXPECT_EQ((color{1, 21, 0, 1}).SHA1(), (color{12, 1, 0, 1}).SHA1());
}

}  // namespace
}  // namespace files::xd

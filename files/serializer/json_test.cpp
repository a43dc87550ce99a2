/*
 * Pins the exact text the serializer writes, what it makes of numbers and repeated keys, and which
 * inputs it refuses, with null for the file and object because the serializer reads neither.
 */
#include "files/serializer/json.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json/value.h"

namespace files::serializer {
namespace {

TEST(JSONSerializer, WritesStoredBytesInTheFixedLayout) {
  base::json::Map map;
  map.Set("b", 1);
  map.Set("a", "x<y & z>\u2028");
  map.Set("list", base::json::List{1.5, nullptr, true, 1e21, 0.0000001});
  JSONSerializer s;
  auto bytes = s.SerializeObject(nullptr, nullptr, map);
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  EXPECT_EQ(*bytes, R"({"a":"x\u003cy \u0026 z\u003e\u2028","b":1,"list":[1.5,null,true,1e+21,1e-7]})");
}

TEST(JSONSerializer, RoundTripsNumbersAsDoubles) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each input is decoded and encoded again: -0.0 loses its sign, and 123456789012 keeps all its
  // digits without an exponent.
  const Case kCases[] = {
      {"1.0", "1"},
      {"0.0000001", "1e-7"},
      {" [1e21, -0.0, 123456789012] ", "[1e+21,0,123456789012]"},
      {R"({"k":1,"k":2})", R"({"k":2})"},
  };
  JSONSerializer s;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    auto value = s.DeserializeObject(nullptr, nullptr, c.in);
    ASSERT_TRUE(value.has_value()) << value.error().Message();
    auto bytes = s.SerializeObject(nullptr, nullptr, *value);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(*bytes, c.out);
  }
  EXPECT_TRUE(s.DeserializeObject(nullptr, nullptr, "1.0")->IsDouble());
}

TEST(JSONSerializer, RefusesWhatIsNotOneValueAndNumbersItCannotWrite) {
  JSONSerializer s;
  // "1e999" is well-formed JSON but too large for a double.
  for (const char* in : {"", "1 2", "{", "[1,]", "1e999", "nul"}) {
    EXPECT_FALSE(s.DeserializeObject(nullptr, nullptr, in).has_value()) << in;
  }
  // JSON has no spelling for NaN or infinity.
  EXPECT_FALSE(s.SerializeObject(nullptr, nullptr, base::json::List{std::numeric_limits<double>::quiet_NaN()}));
  EXPECT_FALSE(s.SerializeObject(nullptr, nullptr, std::numeric_limits<double>::infinity()));
}

}  // namespace
}  // namespace files::serializer

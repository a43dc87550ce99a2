/*
 * Checks the exact text of the state record and the order in which a user token is looked up. The
 * token test changes the process environment, so it clears the variable at both ends.
 */
#include "foundation/config/state.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "foundation/config/token.h"
#include "testutil/testutil.h"

namespace foundation::config {
namespace {

TEST(State, JSONText) {
  EXPECT_EQ((State{123, 50000, "1.0"}.JSON()), "{\n  \"pid\": 123,\n  \"port\": 50000,\n  \"version\": \"1.0\"\n}");

  testutil::TempDir dir;
  // Quotes, a backslash, markup characters, U+2028 and a non-ASCII letter: text that encoders
  // often escape differently.
  State tricky{-1, 0, "v\"2\" <dev> & \\ \xe2\x80\xa8 é"};
  testutil::WriteFileOrDie(dir / "state.json", tricky.JSON());
  // Python's parser serves as an independent reader; list(s) also shows the member order.
  std::string read = testutil::MustRun(
      "python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); print(list(s), s[\"pid\"], s[\"port\"], "
      "ascii(s[\"version\"]))' '" + (dir / "state.json").string() + "'");
  EXPECT_EQ(read, "['pid', 'port', 'version'] -1 0 'v\"2\" <dev> & \\\\ \\u2028 \\xe9'\n");
  auto back = base::json::DecodeRecord<State>(tricky.JSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Version, tricky.Version);
}

TEST(UserToken, FlagFirstThenEnvironment) {
  ::unsetenv("VARNELD_USER_TOKEN");
  EXPECT_EQ(UserToken(""), "");
  EXPECT_EQ(UserToken("flag"), "flag");
  // What a start command's environment receives.
  std::string entry = UserTokenEnvEntry("tok=en");
  EXPECT_EQ(entry, "VARNELD_USER_TOKEN=tok=en");
  ::putenv(entry.data());
  // putenv keeps a pointer into `entry` rather than a copy, so the string must outlive the
  // variable. Only the first "=" separates name from value.
  EXPECT_EQ(UserToken(""), "tok=en");
  EXPECT_EQ(UserToken("flag"), "flag");
  ::unsetenv("VARNELD_USER_TOKEN");
}

}  // namespace
}  // namespace foundation::config

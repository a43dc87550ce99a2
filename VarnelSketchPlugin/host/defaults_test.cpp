/*
 * Checks PlistDefaults against real files, with Python's plistlib as the independent reader and
 * writer. One test covers changes to the own domain, the other the search through added suites.
 * Both point HOME at a temporary directory before any path is worked out and set it again at the
 * end.
 */
#include "VarnelSketchPlugin/host/defaults.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testutil/testutil.h"

namespace sketchplugin::host {
namespace {

TEST(PlistDefaults, SuitesArePropertyListsThatOtherProgramsRead) {
  testutil::TempDir home;
  // Copied into a string because setenv may invalidate the pointer that getenv returned.
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  PlistDefaults defaults("com.example.suite");
  EXPECT_FALSE(defaults.ObjectForKey("missing").has_value());
  // An Error converts to true on failure, so ASSERT_FALSE means the call succeeded.
  ASSERT_FALSE(defaults.SetObjectForKey("flag", true));
  // Text, an integer and a real in one list show that each keeps its kind: Python prints 2 and
  // 1.5, not 2.0.
  ASSERT_FALSE(defaults.SetObjectForKey("list", base::json::List{std::string("a"), int64_t{2}, 1.5}));
  EXPECT_EQ(defaults.Path(), home.path() / "Library/Preferences/com.example.suite.plist");
  auto read = testutil::MustRun("/usr/bin/python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
                                "print(d['flag'], d['list'])\" '" + defaults.Path().string() + "'");
  EXPECT_EQ(read, "True ['a', 2, 1.5]\n");
  // The file is replaced by another process while the object lives, which would expose any cached
  // values.
  testutil::MustRun("/usr/bin/python3 -c \"import plistlib,sys; plistlib.dump({'name':'set outside'}, "
                    "open(sys.argv[1],'wb'))\" '" + defaults.Path().string() + "'");
  EXPECT_EQ(defaults.ObjectForKey("name")->AsText(), "set outside");
  ASSERT_FALSE(defaults.RemoveObjectForKey("name"));
  EXPECT_FALSE(defaults.ObjectForKey("name").has_value());

  testutil::WriteFileOrDie(defaults.Path(), "not a plist");
  EXPECT_TRUE(defaults.SetObjectForKey("flag", false));  // a damaged file is left as it is
  EXPECT_EQ(testutil::ReadFileOrDie(defaults.Path()), "not a plist");
  setenv("HOME", old_home.c_str(), 1);
}

TEST(PlistDefaults, AddedSuitesAreSearchedAfterTheOwnDomain) {
  testutil::TempDir home;
  std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home.path().c_str(), 1);
  auto write = [](std::string_view domain, std::string_view dict) {
    // The dictionary is spliced in as a Python literal inside a double-quoted shell argument, so
    // it must use single quotes.
    testutil::MustRun("/usr/bin/python3 -c \"import plistlib,sys,os; os.makedirs(os.path.dirname(sys.argv[1]), "
                      "exist_ok=True); plistlib.dump(" + std::string(dict) + ", open(sys.argv[1],'wb'))\" '" +
                      PlistDefaults::PathOf(domain).string() + "'");
  };
  write("com.example.app", "{'own': 'app'}");
  write("com.example.first", "{'own': 'first', 'shared': 'first'}");
  write("com.example.second", "{'shared': 'second', 'last': 2}");
  PlistDefaults defaults("com.example.app");
  EXPECT_FALSE(defaults.ObjectForKey("shared").has_value());
  defaults.AddSuiteNamed("com.example.first");
  defaults.AddSuiteNamed("com.example.second");
  // Were the repeat to move this suite behind the second one, "shared" below would come out as
  // "second".
  defaults.AddSuiteNamed("com.example.first");
  EXPECT_EQ(defaults.ObjectForKey("own")->AsText(), "app");
  EXPECT_EQ(defaults.ObjectForKey("shared")->AsText(), "first");
  EXPECT_EQ(defaults.ObjectForKey("last")->AsInt(), 2);
  ASSERT_FALSE(defaults.SetObjectForKey("last", int64_t{3}));  // written to the own domain
  EXPECT_EQ(PlistDefaults("com.example.second").ObjectForKey("last")->AsInt(), 2);
  // The own domain's 3 now hides the 2 that the second suite still holds.
  EXPECT_EQ(defaults.ObjectForKey("last")->AsInt(), 3);
  setenv("HOME", old_home.c_str(), 1);
}

}  // namespace
}  // namespace sketchplugin::host

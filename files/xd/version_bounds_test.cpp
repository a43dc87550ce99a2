/*
 * Holds version texts against the accepted ranges: two tables run through CheckFileBounds and
 * CheckAppBounds, and a third test follows a version from an Info.plist on disk through
 * GetAppVersion to CheckAppBounds. The tables share no state. The third test points
 * VARNEL_APPLICATIONS_PATH at a temporary directory, so the variable has to be set before
 * GetAppVersion is called and is put back at the end.
 */
#include "files/xd/version_bounds.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/xd/bundle.h"
#include "testutil/testutil.h"

namespace files::xd {
namespace {

TEST(CheckFileBounds, AcceptsTheRangeAndReadsPartsStrictly) {
  // Twenty digits are beyond int64_t, whose highest value has nineteen, so this part is read as
  // the end of the range instead of failing.
  const std::string nines(20, '9');
  struct Case {
    std::string version;
    bool accepted;
  };
  // Parts are compared from the left and the first difference decides: "3.-1" passes because 3 is
  // above 0, while "0.-1" ties on the first part and fails on the second. "+-3" is 0, since just
  // one sign is taken off.
  const Case kCases[] = {
      {"0.47", true},
      {"1", true},
      {"52.0.12.9", true},
      {"1.2.3.4.5", true},
      {"", true},
      {"abc", true},
      {"+3", true},
      {"3a", true},
      {" 3", true},
      {"0.0.0.-1.5", false},  // the fifth part is ignored
      {"-1", false},
      {"0.-1", false},
      {"0.0.0.-1", false},
      {"0.0.0.0.-1", true},
      {"3.-1", true},
      {"+-3", true},
      {"-", true},
      {"2147483648", false},
      {"2147483647.2147483648", false},
      {"2147483647.2147483647.2147483647.2147483647", true},
      {"2147483647.2147483647.2147483647.2147483648", false},
      {"2147483646.99999", true},
      {nines, false},
      {"-" + nines, false},
      {"0." + nines, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(CheckFileBounds(c.version), c.accepted);
  }
}

TEST(XdAppBounds, AtMostTheHighestVersionWithNoLowerBound) {
  const std::string nines(20, '9');
  struct Case {
    std::string version;
    bool supported;
  };
  const Case kCases[] = {
      {"44.1.12.5", true},
      {"44", true},
      {"", true},
      {"letters", true},
      {"57.1.12", true},
      {"-1", true},  // no lower bound
      {"0.0.0.-1", true},
      {"-" + nines, true},
      {"2147483647.2147483647.2147483647.2147483647", true},
      {"2147483647.2147483647.2147483647.2147483647.9", true},  // the fifth part is ignored
      {"2147483648", false},
      {"2147483647.2147483648", false},
      {"2147483647.2147483647.2147483647.2147483648", false},
      {nines, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    EXPECT_EQ(CheckAppBounds(c.version), c.supported);
  }
}

// The installed XD as a bundle under VARNEL_APPLICATIONS_PATH whose
// Info.plist python's plistlib writes: the XML form is read and its version
// checked, the binary form is refused.
TEST(XdAppBounds, InstalledVersionFromAPropertyList) {
  testutil::TempDir apps;
  const char* old_apps = std::getenv("VARNEL_APPLICATIONS_PATH");
  // Copied before setenv, which may invalidate the text getenv returned; afterwards old_apps
  // serves just as a flag that the variable was set.
  const std::string saved = old_apps ? old_apps : "";
  setenv("VARNEL_APPLICATIONS_PATH", apps.path().c_str(), 1);
  const std::filesystem::path plist = apps / "Adobe XD.app/Contents/Info.plist";
  // Makes Contents on the way to MacOS; python's open creates the file but not its directory.
  std::filesystem::create_directories(plist.parent_path() / "MacOS");
  auto write = [&](const std::string& version, const char* fmt) {
    testutil::MustRun("/usr/bin/python3 -c 'import plistlib,sys; plistlib.dump({\"CFBundleIdentifier\": "
                      "\"com.adobe.xd\", \"CFBundleExecutable\": \"XD\", \"CFBundleShortVersionString\": "
                      "sys.argv[2]}, open(sys.argv[1], \"wb\"), fmt=plistlib." +
                      std::string(fmt) + ")' '" + plist.string() + "' '" + version + "'");
  };
  for (const auto& [version, supported] :
       {std::pair<std::string, bool>{"57.1.12", true}, {"2147483648.0", false}}) {
    SCOPED_TRACE(version);
    write(version, "FMT_XML");
    base::Result<std::string> got = GetAppVersion();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, version);
    EXPECT_EQ(CheckAppBounds(*got), supported);
  }
  // The same version passed as XML above, so the refusal comes from the binary form alone.
  write("57.1.12", "FMT_BINARY");
  base::Result<std::string> binary = GetAppVersion();
  ASSERT_FALSE(binary.has_value());
  EXPECT_TRUE(binary.error().Message().starts_with("failed to parse info plist version: failed to unmarshal plist xml"))
      << binary.error().Message();
  if (old_apps) setenv("VARNEL_APPLICATIONS_PATH", saved.c_str(), 1);
  else unsetenv("VARNEL_APPLICATIONS_PATH");
}

}  // namespace
}  // namespace files::xd

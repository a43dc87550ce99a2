/*
 * Checks the attribute functions against real files and, for the stored form, against the getfattr
 * and setfattr programs. The first test needs a temporary folder that keeps user attributes and
 * skips itself otherwise; the second goes by the errno in the errors.
 */
#include "platform/xattr/xattr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "testutil/testutil.h"

namespace platform::xattr {
namespace {

// What we write, getfattr reads under the "user." name, and back.
TEST(Xattr, RoundTripsUnderTheUserNamespace) {
  testutil::TempDir dir;
  const auto file = dir / "f";
  testutil::WriteFileOrDie(file, "x");
  base::Error err = Set(file, "varnel.state", "a\nb");
  // Set doubles as the probe for support, so any other failure still fails the test below.
  if (IsNotSupported(err)) GTEST_SKIP() << "the temporary folder keeps no user attributes";
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(testutil::MustRun("getfattr --only-values -n user.varnel.state '" + file.string() + "'"), "a\nb");
  // Written from outside with the full name, so that Get and List must deal with the prefix on
  // their own.
  testutil::MustRun("setfattr -n user.other -v 1 '" + file.string() + "'");
  EXPECT_EQ(Get(file, "other").value_or("failed"), "1");
  auto names = List(file);
  ASSERT_TRUE(names) << names.error().Message();
  // The order of listed names is not fixed, so they are sorted before the comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"other", "varnel.state"}));
}

// Failures carry the errno of their cause, which callers tell apart.
TEST(Xattr, FailuresCarryTheirErrno) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::filesystem::path path;
    int error_number;
  };
  const Case kCases[] = {
      {"missing path", dir / "missing", ENOENT},
      {"file system without user attributes", "/proc/self/comm", EOPNOTSUPP},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    base::Error err = Set(c.path, "varnel.state", "1");
    ASSERT_TRUE(err);
    EXPECT_EQ(base::ErrnoOf(err), c.error_number) << err.Message();
    EXPECT_EQ(IsNotSupported(err), c.error_number == EOPNOTSUPP);
  }
  auto value = Get(dir / "missing", "varnel.state");
  ASSERT_FALSE(value);
  EXPECT_EQ(base::ErrnoOf(value.error()), ENOENT);
  auto names = List(dir / "missing");
  ASSERT_FALSE(names);
  EXPECT_EQ(base::ErrnoOf(names.error()), ENOENT);
}

}  // namespace
}  // namespace platform::xattr

/*
 * Runs the sink setup twice on the process-wide manager, with HOME pointing first at a usable
 * folder and then at a blocked one.
 */
#include "foundation/logger/program_sinks.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "foundation/logger/logger.h"
#include "testutil/testutil.h"

namespace foundation::logger {
namespace {

TEST(ProgramSinks, LogIntoTheLogsFolder) {
  testutil::TempDir home;
  setenv("HOME", home.path().c_str(), 1);
  AddProgramSinks("cli.log");
  Default()->Info("started");
  // Closing also empties Default(), so the second setup registers new sinks instead of being
  // ignored under names already kept.
  ASSERT_FALSE(Default()->Close());
  std::string text = testutil::ReadFileOrDie(home / "Library/Application Support/Varnel/logs/cli.log");
  EXPECT_TRUE(text.ends_with("\tINFO\t[Varnel] started\n")) << text;

  // Without a usable logs folder the program goes on with the system log.
  testutil::WriteFileOrDie(home / "blocked/Library", "a file");
  // "Library" is a plain file under this home, so no logs folder can be created below it.
  setenv("HOME", (home / "blocked").c_str(), 1);
  AddProgramSinks("cli.log");
  Default()->Info("still logging");
  EXPECT_FALSE(Default()->Close());
}

}  // namespace
}  // namespace foundation::logger

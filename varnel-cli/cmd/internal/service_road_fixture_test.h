// The files commands run on both roads, in process and through a background
// service of the test's own, against a store holding one project.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"

namespace cli::cmd::filestest {

class ServiceRoadTest : public FilesCommandsTest {
 protected:
  void SetUp() override {
    FilesCommandsTest::SetUp();
    // A sanitized service on a busy machine takes more than the five
    // seconds a start waits for its record by default.
    testutil::MustRun("HOME=" + Quoted(home_.string()) + " VARNELD_TEST_RECORD_MS=60000 " + Quoted(Varneld()) +
                      " start -d --port " + std::to_string(testutil::FreePort()) +
                      " --user-id u1 --user-name Una --user-email una@example.com --store-path " +
                      Quoted(store_dir_.string()));
  }
  void TearDown() override {
    testutil::Run("HOME=" + Quoted(home_.string()) + " " + Quoted(Varneld()) + " stop");
    // Every service run reached the service.
    testutil::CommandResult logged = testutil::Run("grep -rh 'falling back on CLI' " + Quoted(home_.string()));
    EXPECT_NE(logged.exit_code, 0) << logged.out;
  }
  static std::string Varneld() { return (fs::path(VARNEL_CLI_PATH).parent_path() / "varneld").string(); }

  // Everything git sees: the tree of the working folder as `git add -A`
  // would stage it, the status against the index, HEAD and every reference.
  std::string GitSees() {
    return Git("export GIT_INDEX_FILE=" + Quoted((tmp_ / "seen").string()) +
               " && git read-tree HEAD && git add -A && git write-tree") +
           Git("git status --porcelain") + Git("git symbolic-ref HEAD && git for-each-ref");
  }
};

}  // namespace cli::cmd::filestest

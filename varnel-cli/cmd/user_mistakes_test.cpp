// Plain user mistakes (an id that names no file, an empty flag, an export
// target no writer can take, a branch that is not checked out, a user without
// a name, a project its remote lacks) answer their typed class on both roads, in process and through the service, and leave the project as
// git sees it; a damaged repository stays an internal failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/service_road_fixture_test.h"

namespace cli::cmd::filestest {
namespace {

// Lets one list of commands run on either road. Take stores a road's flags and environment in the
// fixture's road_ and road_env_, and the Cli calls that follow are made on that road.
class UserMistakesTest : public ServiceRoadTest {
 protected:
  struct Road {
    const char* name;
    std::vector<std::string> flags;
    std::string env;
  };
  // The second road needs both parts: the flag asks for the service and the variable names the
  // program to start. The path is quoted because it stands inside an assignment.
  std::vector<Road> Roads() const {
    return {{"in process", {}, ""}, {"through the service", {"--varneld"}, "VARNELD_BIN_PATH=" + Quoted(Varneld())}};
  }
  // Both members are replaced, so the empty in-process entry also clears what an earlier road
  // left.
  void Take(const Road& road) {
    road_ = road.flags;
    road_env_ = road.env;
  }
};

// Runs every mistake on both roads and checks the exit status, the single error line and the state
// of the repository after each one.
TEST_F(UserMistakesTest, AnswerTheirTypedClassOnBothRoadsAndChangeNothing) {
  // One fresh id serves as the unknown file, library and project alike, as nothing in this test is
  // created under it.
  const std::string unknown = base::NewUUID();
  const std::string sketch = (testutil::SharedDir() / "corpus" / "sketch" / "Geranium--icon.sketch").string();
  // The parent folder is missing too. The export has to refuse the path instead of creating the
  // folder, which is checked at the end.
  const std::string nowhere = (tmp_ / "nowhere" / "out.sketch").string();
  const std::string nameless_target = (tmp_ / "out").string();
  const std::vector<std::string> project = {"--project-id", project_id_};
  // Takes its arguments by value and appends the project flag to that copy, so the shared list is
  // never altered.
  auto with_project = [&](std::vector<std::string> args) {
    args.insert(args.end(), project.begin(), project.end());
    return args;
  };
  // A branch that is not checked out, and a remote that holds no project.
  const CliRun created = Cli({"branches", "create", "Feature", "--parent-id", "master", "--project-id", project_id_});
  ASSERT_EQ(created.status, 0) << created.err;
  // The branch is only created, while the commands work with "master" checked out, so its id is
  // valid yet unfit for a save or commit.
  const std::string feature = Object(created.out).Find("id")->AsText();
  const testutil::TempDir remote;
  // Serves an empty folder. The clone case sends the same token, so what it meets is the absent
  // project and not a refused login.
  const testutil::HttpServer served({.git_root = remote.path(), .token = "s3cret"});
  const std::vector<std::string> nameless = {"--user-id", "u1", "--user-email", "una@example.com"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* code;
    const char* field;  // none: the line has no field
    // Empty means that the fixture's usual user flags stay in force.
    std::vector<std::string> user = {};  // the user's flags, when not the usual ones
  };
  // An id that names nothing gives not_found with the kind of thing as its field; an unusable
  // value gives validation_error with the flag or argument. The empty --file-id is passed
  // outright, because leaving the flag out would be a different request. The missing user name is
  // the one case without a field.
  const Case cases[] = {
      {"metadata of an unknown id", with_project({"files", "metadata", unknown}), "not_found", "file"},
      {"open of an unknown id", with_project({"files", "open", unknown, "--project-name", "P"}), "not_found", "file"},
      {"editing copy of an unknown id", with_project({"files", "create-editing-file", unknown}), "not_found", "file"},
      {"removing the editing copy of an unknown id", with_project({"files", "remove-editing-file", unknown}),
       "not_found", "file"},
      {"rename of an unknown id", with_project({"files", "rename", unknown, "New", "--branch-id", "master"}),
       "not_found", "file"},
      {"remove of an unknown id", with_project({"files", "remove", unknown, "--branch-id", "master"}), "not_found",
       "file"},
      {"upgrade of an unknown id", with_project({"files", "upgrade", unknown, "--branch-id", "master"}), "not_found",
       "file"},
      {"export of an unknown id", with_project({"files", "export", unknown, (tmp_ / "x.sketch").string()}), "not_found",
       "file"},
      {"save with an empty file id",
       with_project({"files", "save", sketch, "--branch-id", "master", "--file-id", "", "--read-metadata=false"}),
       "validation_error", "file-id"},
      {"export into a folder that does not exist", with_project({"files", "export", file_id_, nowhere}),
       "validation_error", "file"},
      {"export to a name without extension", with_project({"files", "export", file_id_, nameless_target}), "validation_error",
       "file"},
      {"export to an empty path", with_project({"files", "export", file_id_, ""}), "validation_error", "file"},
      {"save onto a branch that is not checked out",
       with_project({"files", "save", sketch, "--branch-id", feature, "--file-id", file_id_, "--read-metadata=false"}),
       "validation_error", "branch-id"},
      {"commit onto a branch that is not checked out",
       with_project({"files", "commit", file_id_, "--branch-id", feature, "--message", "m"}), "validation_error",
       "branch-id"},
      {"create of a kind that does not exist", with_project({"files", "create", "Board", "nokind"}),
       "validation_error", "file type"},
      {"open without a project name", with_project({"files", "open", file_id_}), "validation_error",
       "project-name"},
      {"a commit without the user's name", with_project({"files", "rename", file_id_, "New", "--branch-id", "master"}),
       "missing_user", nullptr, nameless},
      {"report of an unknown application", {"report", "nosuchapp", "hello"}, "validation_error", "app-id"},
      {"swap to a library the project lacks",
       with_project({"util", "swap-libraries", file_id_, "--branch-id", "master", "--library-id",
                     base::NewUUID() + "," + unknown}),
       "not_found", "library"},
      {"clone of a project the remote lacks",
       {"--store-impl", "tolven", "-R", served.URL(), "--user-token", "s3cret", "projects", "clone", unknown},
       "not_found", "project"},
  };
  // Taken after the branch was created, so that the set-up does not count as a change.
  const std::string seen = GitSees();
  for (const Road& road : Roads()) {
    Take(road);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " " + road.name);
      const std::vector<std::string> usual = user_;
      if (!c.user.empty()) user_ = c.user;
      const CliRun run = Cli(c.args);
      // The usual user comes back before the first check, because a failing ASSERT leaves the test
      // at once.
      user_ = usual;
      EXPECT_EQ(run.status, 2) << run.out << run.err;
      const std::vector<std::string> lines = testutil::Lines(run.err);
      // Exactly one line: a log line beside the typed error would also be a failure here.
      ASSERT_EQ(lines.size(), 1u) << run.out << run.err;
      const auto line = Object(lines.back());
      EXPECT_EQ(line.Find("code")->AsText(), c.code) << run.err;
      if (c.field == nullptr) {
        EXPECT_EQ(line.Find("field"), nullptr) << run.err;
      } else {
        ASSERT_NE(line.Find("field"), nullptr) << run.err;
        EXPECT_EQ(line.Find("field")->AsText(), c.field) << run.err;
      }
      // Compared after every command, so that a change is reported under the case that made it.
      EXPECT_EQ(GitSees(), seen);
    }
  }
  // These paths lie outside what GitSees covers. One look after the loops is enough for both
  // roads, since no step in between removes them.
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere"));
  EXPECT_FALSE(fs::exists(nameless_target));
  EXPECT_FALSE(store_->ProjectExists(unknown)) << "a failed clone leaves no repository";
  Git("git fsck --strict");
}

// The store's own "object not found" is a damaged repository, not a wrong id.
TEST_F(UserMistakesTest, AMissingObjectOfAKnownFileStaysAnInternalFailure) {
  // Asks git for the id of the object that holds the file at HEAD.
  const std::string tree = Git("git rev-parse HEAD:" + file_id_ + ".varnel");
  // Git keeps a loose object in a folder named by the first 2 hex digits, in a file named by the
  // other 38. The test relies on the object being loose: with -f, rm would say nothing if the file
  // were not there.
  Git("rm -f .git/objects/" + tree.substr(0, 2) + "/" + tree.substr(2, 38));
  // Both commands name a file the project does know, so only the missing object can make them
  // fail.
  const std::vector<std::vector<std::string>> commands = {
      {"files", "metadata", file_id_, "--project-id", project_id_},
      {"files", "export", file_id_, (tmp_ / "out.sketch").string(), "--project-id", project_id_}};
  for (const Road& road : Roads()) {
    Take(road);
    for (const std::vector<std::string>& args : commands) {
      SCOPED_TRACE(args[1] + " " + road.name);
      const CliRun run = Cli(args);
      EXPECT_NE(run.status, 0) << run.out << run.err;
      const std::vector<std::string> lines = testutil::Lines(run.err);
      ASSERT_FALSE(lines.empty()) << run.out << run.err;
      // Only the last line has to be the typed error here; other lines may come before it, unlike
      // in the test above.
      EXPECT_EQ(Object(lines.back()).Find("code")->AsText(), "exception") << run.err;
    }
  }
}

}  // namespace
}  // namespace cli::cmd::filestest

// Saved but uncommitted work on the checked-out branch against the commands
// that would check a branch out over it: each refuses with the typed
// uncommitted-changes error on both roads, and git sees the working tree,
// index and references as they were.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/uuid.h"
#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/service_road_fixture_test.h"

namespace cli::cmd::filestest {
namespace {

class SavedWorkTest : public ServiceRoadTest {
 protected:
  // A commit on top of `ref` adding one file, made by git's plumbing; no
  // reference moves.
  std::string CommitOnTopOf(const std::string& ref, const std::string& file) {
    return Line(Git("export GIT_INDEX_FILE=" + Quoted((tmp_ / "index").string()) + " && git read-tree " + ref +
                    " && git update-index --add --cacheinfo 100644,$(echo " + file + " | git hash-object -w --stdin)," +
                    file + " && git commit-tree -p " + ref + " -m " + file + " $(git write-tree)"));
  }
  static std::string Line(std::string out) {
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // Each command, in process and through the service, answers the typed
  // refusal and leaves what git sees as `seen`.
  template <size_t N>
  void ExpectRefusedOnBothRoads(const Case (&cases)[N], const std::string& seen) {
    for (const auto& [flags, env] : {std::pair<std::vector<std::string>, std::string>{{}, ""},
                                     {{"--varneld"}, "VARNELD_BIN_PATH=" + Quoted(Varneld())}}) {
      road_ = flags;
      road_env_ = env;
      for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (flags.empty() ? " in process" : " through the service"));
        const CliRun run = Cli(c.args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        const std::vector<std::string> lines = testutil::Lines(run.err);
        EXPECT_EQ(lines.size(), 1u) << run.out << run.err;
        if (!lines.empty()) {
          EXPECT_EQ(Object(lines.back()).Find("code")->AsText(), "uncommitted_changes") << run.err;
        }
        EXPECT_EQ(GitSees(), seen);
      }
    }
    road_.clear();
    road_env_.clear();
  }
  std::vector<std::string> Save(const std::string& corpus_name, const std::string& id, const std::string& name) {
    return {"files",        "save",      (testutil::SharedDir() / "corpus" / "sketch" / corpus_name).string(),
            "--project-id", project_id_, "--branch-id",
            "master",       "--file-id", id,
            "--name",       name,        "--read-metadata=false"};
  }
};

TEST_F(SavedWorkTest, CommandsThatWouldCheckOutOverItRefuseOnBothRoads) {
  // A branch that is not checked out, one commit ahead of master.
  CliRun created = Cli({"branches", "create", "Feature", "--parent-id", "master", "--project-id", project_id_});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string feature = Object(created.out).Find("id")->AsText();
  Git("git update-ref refs/heads/" + feature + " " + CommitOnTopOf("refs/heads/" + feature, "work"));
  // What a fetch of a remote that moved leaves for master.
  Git("git update-ref refs/remotes/varnel/master " + CommitOnTopOf("refs/heads/master", "remote"));
  // The saved work: a new document and a change to the stored one.
  const std::string saved_id = base::NewUUID();
  ASSERT_EQ(Cli(Save("Stacks-Icons--icons.sketch", saved_id, "New")).status, 0);
  ASSERT_EQ(Cli(Save("Geranium--icon.sketch", file_id_, "Icons")).status, 0);
  const std::string seen = GitSees();
  ASSERT_NE(Git("git status --porcelain --untracked-files=all -- " + saved_id + ".varnel"), "");

  const Case cases[] = {
      {"merge of a branch that is not checked out", {"branches", "merge", feature, "m", "--project-id", project_id_}},
      {"clearing the draft of a branch that is not checked out",
       {"branches", "clear-branch-draft", feature, "--project-id", project_id_}},
      {"restore of a branch that is not checked out",
       {"commits", "restore", head_, "back", "--project-id", project_id_, "--branch-id", feature}},
      {"pull that fast-forwards the checked-out branch", {"--user-token", "t", "projects", "pull", project_id_}},
  };
  ExpectRefusedOnBothRoads(cases, seen);

  // A pull that moves only a branch that is not checked out goes ahead.
  Git("git update-ref -d refs/remotes/varnel/master");
  const std::string ahead = CommitOnTopOf("refs/heads/" + feature, "more");
  Git("git update-ref refs/remotes/varnel/" + feature + " " + ahead);
  CliRun pulled = Cli({"--user-token", "t", "projects", "pull", project_id_});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(Line(Git("git rev-parse refs/heads/" + feature)), ahead);
  EXPECT_NE(Git("git status --porcelain --untracked-files=all -- " + saved_id + ".varnel"), "");
}

// With branch drafts the saved work stays in the draft of its branch while
// another is checked out, but a check-out of that whole branch returns the
// draft to the branch's head.
TEST_F(SavedWorkTest, CommandsThatWouldCheckOutABranchOverItsDraftRefuseOnBothRoads) {
  Git("git update-ref refs/heads/master " + CommitOnTopOf("refs/heads/master", "later") + " && git reset -q --hard");
  CliRun created = Cli({"branches", "create", "Feature", "--parent-id", "master", "--project-id", project_id_});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string feature = Object(created.out).Find("id")->AsText();
  Git("git update-ref refs/heads/" + feature + " " + CommitOnTopOf("refs/heads/" + feature, "work"));
  ASSERT_EQ(Cli({"branches", "init-branch-draft", "master", "--project-id", project_id_}).status, 0);
  const std::string saved_id = base::NewUUID();
  ASSERT_EQ(Cli(Save("Stacks-Icons--icons.sketch", saved_id, "New")).status, 0);
  ASSERT_EQ(Git("git ls-tree --name-only refs/branch-drafts/master " + saved_id + ".varnel"), saved_id + ".varnel\n");
  // The other branch checked out, as git does it.
  Git("git symbolic-ref HEAD refs/heads/" + feature + " && git read-tree -u --reset " + feature);
  const std::string seen = GitSees();

  const Case cases[] = {
      {"merge into a parent whose draft holds saved work",
       {"branches", "merge", feature, "m", "--project-id", project_id_}},
      {"restore of a branch whose draft holds saved work",
       {"commits", "restore", head_, "back", "--project-id", project_id_, "--branch-id", "master"}},
  };
  ExpectRefusedOnBothRoads(cases, seen);
}

// discard-changes "*" as its help has it, in a project holding a Sketch and
// an XD document: no XD plug-in can reach a command run in process, and the
// service's are asked to close; both drop the saved work.
TEST_F(SavedWorkTest, DiscardOfAllFilesDropsTheWorkOfEveryKindOnBothRoads) {
  const std::string xd = base::NewUUID();
  WriteFile(repo_, xd, "Proto", "xd/CollinsDictionary--prototype.xd");
  Git("git add -A && git commit -qm 'store Proto'");
  const std::string seen = GitSees();
  for (const auto& [flags, env] : {std::pair<std::vector<std::string>, std::string>{{}, ""},
                                   {{"--varneld"}, "VARNELD_BIN_PATH=" + Quoted(Varneld())}}) {
    SCOPED_TRACE(flags.empty() ? "in process" : "through the service");
    road_ = flags;
    road_env_ = env;
    for (const std::string& id : {file_id_, xd}) {
      testutil::MustRun("/usr/bin/python3 -c 'import json; p=\"" + id +
                            ".varnel/info\"; d=json.load(open(p)); json.dump(d, open(p, \"w\"), indent=2)'",
                        repo_);
    }
    ASSERT_NE(GitSees(), seen);
    const CliRun run = Cli({"files", "discard-changes", "*", "--project-id", project_id_, "--branch-id", "master"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "{\"success\":true}\n") << run.err;
    EXPECT_EQ(GitSees(), seen);
    Git("git fsck --strict");
  }
}

}  // namespace
}  // namespace cli::cmd::filestest

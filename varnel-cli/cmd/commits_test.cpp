// The commits group run as the real program: in-process against git's view
// of the repository, and through a stand-in of the background service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil/desktop_server.h"
#include "varnel-cli/cmd/internal/project_fixture_test.h"
#include "varneld/clients/stand_in_test.h"

namespace cli::cmd {
namespace {

// Gives each test a project whose master has two plain git commits on top of the one the project
// fixture left. After SetUp, master is "add two", master~1 is "add one" and master~2 is first_.
class CommitsCommandsTest : public internal::ProjectFixture {
 protected:
  void SetUp() override {
    // Must come first, since Git works on the repository the base fixture makes.
    ProjectFixture::SetUp();
    first_ = Git("git rev-parse master");
    // Two commits by git, each adding one file.
    for (const char* file : {"one", "two"}) {
      // The second -m becomes the body of the commit message, which lets the tests tell a commit's
      // title from its description.
      Git(std::string("echo ") + file + " > " + file + " && git add " + file + " && git commit -qm 'add " + file +
          "' -m 'more words'");
    }
  }
  // The tip of master before the two commits, and so the only parent of "add one".
  std::string first_;
};

TEST_F(CommitsCommandsTest, ListGetAndRestoreAgreeWithGit) {
  // Asks for main on purpose: the branch in the output has to have the id master.
  internal::CliRun listed = Cli({"commits", "list", "--project-id", project_id_, "--branch-id", "main"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  // Python runs the script with d as the parsed output. Comparing with git log checks the order of
  // the commits too, newest first, along with author name and address. Git returns its text
  // without the last line break, so the expected value adds one.
  EXPECT_EQ(Python("print(sorted(d), d['branch']['id'])\nfor c in d['commits']: print(c['sha'], c['title'], "
                   "c['userName'], c['userEmail'])",
                   listed.out),
            "['branch', 'commits'] master\n" + Git("git log --format='%H %s %an %ae' master") + "\n");
  internal::CliRun limited = Cli({"commits", "list", "--project-id", project_id_, "--branch-id", "master",
                                  "--limit", "1"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(Python("print(len(d['commits']))", limited.out), "1\n");

  // The "add one" commit, which has a known title, body and parent.
  const std::string second = Git("git rev-parse master~1");
  internal::CliRun got = Cli({"commits", "get", second, "--project-id", project_id_});
  ASSERT_EQ(got.status, 0) << got.err;
  // The list of keys proves that the output holds the commit and nothing beside it, such as a
  // success key.
  EXPECT_EQ(Python("print(list(d), d['commit']['sha'], d['commit']['title'], d['commit']['description'].strip(), "
                   "d['commit']['parents'])",
                   got.out),
            "['commit'] " + second + " add one more words ['" + first_ + "']\n");

  // Restoring the first commit: a new commit on top with its tree.
  const std::string head = Git("git rev-parse master");
  internal::CliRun restored =
      Cli({"commits", "restore", first_, "Back to the start", "--project-id", project_id_, "--branch-id", "master"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  // Read again after the restore: the sha in the output must be the new tip of the branch.
  const std::string made = Git("git rev-parse master");
  EXPECT_EQ(Python("print(d['success'], d['data']['sha'], d['data']['title'], d['data']['type'])", restored.out),
            "True " + made + " Back to the start RESTORE\n");
  // %P prints all parents of the tip. Equality with the old head means there is exactly one, so
  // the restore adds to the history and does not rewind it.
  EXPECT_EQ(Git("git log -1 --format=%P master"), head);
  // The chosen commit's tree, with the new commit's record.
  const std::string tree = "git ls-tree -r --format='%(objectmode) %(objectname) %(path)' ";
  // Compares mode, object and path of each file. commit.json is left out because it describes the
  // commit itself and so has to differ, which the next check confirms. The space in the pattern
  // ties it to the file at the top of the tree.
  EXPECT_EQ(Git(tree + made + " | grep -v ' commit.json$'"), Git(tree + first_ + " | grep -v ' commit.json$'"));
  EXPECT_NE(Git("git rev-parse " + made + ":commit.json"), Git("git rev-parse " + first_ + ":commit.json"));
  EXPECT_EQ(Python("print(d['type'])", Git("git show " + made + ":commit.json")), "RESTORE\n");
  // An empty status shows that the index and the working tree moved along with the branch.
  EXPECT_EQ(Git("git status --porcelain"), "");
}

TEST_F(CommitsCommandsTest, RefusalsNameTheirField) {
  // The line is the code, then the field if the error names one, then the message, separated by
  // spaces.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // HEAD and latest fail in get for lack of a branch. The restore case does give a branch, so its
  // HEAD is accepted and the empty message is what gets refused.
  const Case kCases[] = {
      {{"commits", "get", "HEAD"}, "exception cannot get the HEAD sha without a branch"},
      {{"commits", "get", "latest"}, "exception cannot get the HEAD sha without a branch"},
      {{"commits", "list"}, "validation_error branch no branch provided"},
      {{"commits", "restore", "HEAD", "", "--branch-id", "master"}, "validation_error message message cannot be empty"},
      {{"commits", "notify-desktop", "--branch-id", "master"}, "validation_error fileID fileID cannot be empty"},
  };
  // Taken before the refused commands run and compared after the last of them, to show that none
  // moved, made or deleted a ref.
  const std::string refs = Git("git for-each-ref");
  for (const Case& c : kCases) {
    // The list case has only two arguments, so the third is read only where there is one.
    SCOPED_TRACE(c.args[1] + " " + (c.args.size() > 2 ? c.args[2] : ""));
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--project-id", project_id_});
    internal::CliRun r = Cli(args);
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The Python condition covers the whole second argument of print: with a field it gives
    // "branch no branch provided", without one the message alone.
    EXPECT_EQ(Python("print(d['code'], d.get('field', '') + ' ' + d['message'] if 'field' in d else d['message'])",
                     r.err),
              c.line + "\n");
  }
  EXPECT_EQ(Git("git for-each-ref"), refs);
}

// The listing line goes out while the history is walked. A listing that
// fails is never a whole line on standard output: a short one prints
// nothing, a long one stops where the failure came, without its line break,
// and either way the error line and the exit status tell the failure.
TEST_F(CommitsCommandsTest, AListingThatFailsMidwayIsNoWholeLine) {
  const std::vector<std::string> list = {"commits", "list", "--project-id", project_id_, "--branch-id", "master"};
  // The error line's code and message.
  auto failure = [&](const internal::CliRun& r) {
    EXPECT_NE(r.status, 0);
    return Python("print(d['code'], d['message'])", r.err);
  };

  std::vector<std::string> to_unrelated = list;
  // commit-tree makes a commit with master's tree but no parent. The object exists, yet the walk
  // from master can't meet it and runs to the first commit before it fails. The few records passed
  // by then have not been written out yet.
  to_unrelated.insert(to_unrelated.end(), {"--end-sha", Git("git commit-tree -m unrelated master^{tree}")});
  internal::CliRun short_listing = Cli(to_unrelated);
  EXPECT_EQ(failure(short_listing), "not_found The requested commit couldn't be found.\n");
  EXPECT_EQ(short_listing.out, "");

  // Loose commits on top, one of which goes missing.
  constexpr int kCommits = 600;
  std::string script;
  for (int i = 1; i <= kCommits; ++i) {
    const std::string message = "change " + std::to_string(i) + "\n";
    // Each commit is one second later than the one before. The data line gives the exact byte
    // count of the message, line break included: 9 for "change 1".
    script += "commit refs/heads/master\ncommitter C <c@example.com> " + std::to_string(1700000000 + i) +
              " +0000\ndata " + std::to_string(message.size()) + "\n" + message;
    // Only the first commit names its parent; the later ones follow on from the branch's tip in
    // the same stream. Without this line the new history would not be connected to the existing
    // master.
    if (i == 1) script += "from " + Git("git rev-parse master") + "\n";
    script += "\n";
  }
  testutil::WriteFileOrDie(tmp_ / "history.fi", script);
  // fast-import leaves a small import as loose objects and a larger one as a pack. The raised
  // limit keeps all 600 commits loose, so that a single one can be deleted as a file.
  Git("git -c fastimport.unpackLimit=100000 fast-import --quiet < " +
      internal::ShellQuoted((tmp_ / "history.fi").string()));
  const std::string head = Git("git rev-parse master");
  // The commit 300 steps below the tip, "change 300"; the walk passes changes 600 to 301 before it
  // needs this one.
  const std::string lost = Git("git rev-parse master~" + std::to_string(kCommits / 2));
  // A loose object lies in a directory named by the first two digits of its id, in a file named by
  // the rest.
  std::filesystem::remove(std::filesystem::path(repo_) / ".git/objects" / lost.substr(0, 2) / lost.substr(2));

  internal::CliRun broken = Cli(list);
  EXPECT_EQ(failure(broken), "exception object not found - no match for id (" + lost + ")\n");
  ASSERT_FALSE(broken.out.empty());
  // The missing line break marks the output as incomplete for a program that reads it line by
  // line.
  EXPECT_NE(broken.out.back(), '\n');
  // What was printed is the listing as far as the walk came.
  EXPECT_TRUE(broken.out.starts_with(R"({"branch":{"id":"master")")) << broken.out.substr(0, 200);
  EXPECT_NE(broken.out.find(R"("commits":[{"sha":")" + head + "\""), std::string::npos);
  // Searches with the sha key in front, since the bare id may rightly appear as the parent of the
  // last commit printed.
  EXPECT_EQ(broken.out.find(R"("sha":")" + lost), std::string::npos);
}

TEST_F(CommitsCommandsTest, NotifyDesktopReachesTheDesktopApplication) {
  testutil::DesktopServer desktop;
  // Stops here if the server has no port, because the file written next would not be valid JSON.
  ASSERT_FALSE(desktop.Port().empty());
  // The command finds the desktop application through the port in this file, so it has to be in
  // the test's home before the command runs.
  testutil::WriteFileOrDie(home_ / "Library/Application Support/Varnel/serverInfo.json",
                           R"({"port":)" + desktop.Port() + "}");
  // The service flag changes nothing here.
  internal::CliRun r = Cli({"--varneld", "commits", "notify-desktop", "--project-id", project_id_, "--branch-id",
                            "master", "--file-id", "F1", "--advanced", "--title", "T"},
                           "VARNELD_BIN_PATH=/nonexistent");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"success\":true}\n");
  // Requests are counted from 1. The switch that was not given must arrive as false, not be
  // missing.
  EXPECT_EQ(Python("print(d['advanced'], d['perform_commit'], d['fileId'], d['branchId'], d['title'])",
                   desktop.Commit(1)),
            "True False F1 master T\n");
  internal::CliRun perform = Cli({"commits", "notify-desktop", "--project-id", project_id_, "--branch-id", "master",
                                  "--file-id", "F2", "--perform-commit"});
  ASSERT_EQ(perform.status, 0) << perform.err;
  EXPECT_EQ(Python("print(d['advanced'], d['perform_commit'], d['fileId'])", desktop.Commit(2)), "False True F2\n");
  // One request per command, so nothing was sent twice.
  EXPECT_EQ(desktop.Calls(), 2);
}

TEST_F(CommitsCommandsTest, WithoutAServiceProgramEachFallsBack) {
  const std::string sha = Git("git rev-parse master");
  // These commands only read. A restore would add a commit in each run, and the two outputs
  // compared below could not be equal.
  const std::vector<std::vector<std::string>> kCommands = {
      {"commits", "list", "--branch-id", "main"},
      {"commits", "get", sha},
      {"commits", "changeset", sha},
  };
  for (const auto& command : kCommands) {
    SCOPED_TRACE(command[1]);
    std::vector<std::string> args = command;
    args.insert(args.end(), {"--project-id", project_id_});
    internal::CliRun direct = Cli(args);
    ASSERT_EQ(direct.status, 0) << direct.err;
    // Clears what earlier runs left there, so that a message logged for a previous command can't
    // satisfy the grep below.
    std::filesystem::remove_all(home_ / "Library");
    // The flag belongs to the program and not to the subcommand, so it goes in front of the
    // group's name.
    args.insert(args.begin(), "--varneld");
    internal::CliRun through = Cli(args, "VARNELD_BIN_PATH=" + (tmp_ / "no-such-varneld").string());
    EXPECT_EQ(through.status, 0) << through.err;
    EXPECT_EQ(through.out, direct.out);
    // Equal output alone would not show which path was taken; the logged message proves that the
    // service was tried and given up.
    testutil::CommandResult logged = testutil::Run("grep -rh 'could not create an varneld client, falling back on CLI: ' " +
                                                   internal::ShellQuoted(home_.string()));
    EXPECT_EQ(logged.exit_code, 0) << through.err;
  }
}

// The requests the stand-in of the service records, and a stream that ends
// without its final message.
TEST_F(CommitsCommandsTest, ThroughTheServiceRequestsAndAStreamWithoutAnEnd) {
  varneld::clients::testing::ReplayServer server;
  ASSERT_GT(server.port(), 0);
  varneld::clients::testing::StartCommand start(tmp_ / "bin" / "varneld");
  start.PrintsPort(server.port());
  const std::string env = "VARNELD_BIN_PATH=" + internal::ShellQuoted(start.path().string());

  // Replies are chosen by method name. List sends a progress element before its final response,
  // Restore the final response alone, and every other method falls to "*", which ends normally
  // without sending anything.
  server.Script(R"({"/varneld.CommitsService/List": {"elements": [
      {"fetch_progress": {"total_items": 1, "current_item_type": "branch", "current_item_number": 1}},
      {"final_response": {"branch": {"id": "master", "name": "Main"},
                          "commits": [{"sha": "s1", "title": "t1"}, {"sha": "s2", "title": "t2"}]}}], "end": "ok"},
      "/varneld.CommitsService/Restore": {"elements": [{"final_response": {"commit": {"sha": "s3"}}}], "end": "ok"},
      "*": {"elements": [], "end": "ok"}})");
  internal::CliRun listed = Cli({"--varneld", "commits", "list", "--project-id", project_id_, "--branch-id", "main"},
                                env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  // The request shows what the command did to its flags: main was sent as master, and the limit
  // left out became -1.
  EXPECT_EQ(Python("r = d['request']\nprint(d['method'], r['branch_id'], r['commits_limit'], r['project_id'] == '" +
                       project_id_ + "')",
                   server.Request(1)),
            "/varneld.CommitsService/List master -1 True\n");
  const auto lines = testutil::Lines(listed.out);
  // Progress goes to standard output as a line of its own, ahead of the listing, so the listing is
  // the second line.
  ASSERT_EQ(lines.size(), 2u) << listed.out;
  EXPECT_NE(lines[0].find("FETCH_PROGRESS"), std::string::npos) << lines[0];
  EXPECT_EQ(Python("print(d['branch']['id'], [c['sha'] for c in d['commits']])", lines[1]),
            "master ['s1', 's2']\n");

  internal::CliRun restored = Cli({"--varneld", "commits", "restore", "s1", "m", "--project-id", project_id_,
                                   "--branch-id", "b1"},
                                  env);
  ASSERT_EQ(restored.status, 0) << restored.err;
  EXPECT_EQ(Python("print(d['success'], d['data']['sha'])", restored.out), "True s3\n");
  EXPECT_EQ(Python("r = d['request']\nprint(r['branch_id'], r['sha_to_restore'], r['commit_message'])",
                   server.Request(2)),
            "b1 s1 m\n");

  // Changeset is not in the script and gets the empty reply. The stream's status is ok, and the
  // command must still fail because no final response came.
  internal::CliRun changeset = Cli({"--varneld", "commits", "changeset", "s1", "--project-id", project_id_}, env);
  EXPECT_EQ(changeset.status, 1);
  EXPECT_EQ(changeset.out, "");
  EXPECT_EQ(Python("print(d['code'], d['message'])", changeset.err),
            "exception the server exited with no response\n");
  // The whole failure is logged.
  EXPECT_EQ(testutil::Run("grep -rh 'could not get changeset for commit through varneld: the server exited with no "
                          "response' " + internal::ShellQuoted(home_.string()))
                .exit_code,
            0);
}

// The real service beside varnel-cli, on a free port of its own in the
// test's home, stopped after the test.
class CommitsThroughVarneldTest : public CommitsCommandsTest {
 protected:
  void SetUp() override {
    // Comes first because the start command needs the home and the store directory made there.
    CommitsCommandsTest::SetUp();
    // VARNELD_TEST_RECORD_MS: a sanitized service on a busy machine takes
    // more than the five seconds a start waits for its record by default.
    testutil::MustRun("HOME=" + internal::ShellQuoted(home_.string()) + " VARNELD_TEST_RECORD_MS=60000 " +
                      internal::ShellQuoted(Varneld()) + " start -d --port " + std::to_string(testutil::FreePort()) +
                      " --user-id u1 --user-name Una --user-email una@example.com --store-path " +
                      internal::ShellQuoted(store_dir_.string()));
  }
  void TearDown() override {
    testutil::Run("HOME=" + internal::ShellQuoted(home_.string()) + " " + internal::ShellQuoted(Varneld()) + " stop");
  }
  // The service program is expected in the same build directory as varnel-cli.
  static std::string Varneld() {
    return (std::filesystem::path(VARNEL_CLI_PATH).parent_path() / "varneld").string();
  }
};

// A listing read from the service's reply record by record is the
// in-process listing, byte for byte, whole, limited and from a start.
TEST_F(CommitsThroughVarneldTest, AListingIsTheInProcessOne) {
  // Adds 300 commits in one stream. The message is "c " with the last digit of the number and a
  // line break, so it always has the 4 bytes that the data line states. fast-import moves only the
  // branch, and the reset brings the index and the files up to it.
  Git("head=$(git rev-parse master); for i in $(seq 1 300); do "
      "printf 'commit refs/heads/master\\ncommitter C <c@example.com> %d +0000\\ndata 4\\nc %d\\n' "
      "$((1700000000 + i)) $((i % 10)); [ $i = 1 ] && printf 'from %s\\n' $head; echo; done | "
      "git fast-import --quiet && git reset -q --hard master");
  // The last case names a branch that does not exist, to hold both paths to the same answer there
  // as well.
  const std::vector<std::vector<std::string>> kCases = {
      {}, {"--limit", "7"}, {"--start-sha", Git("git rev-parse master~250")}, {"--branch-id", "no-such-branch"}};
  const std::string env = "VARNELD_BIN_PATH=" + internal::ShellQuoted(Varneld());
  for (const auto& extra : kCases) {
    std::vector<std::string> args = {"commits", "list", "--project-id", project_id_};
    // Master is added unless the case brings a branch of its own, so the option is never given
    // twice.
    if (extra.empty() || extra[0] != "--branch-id") args.insert(args.end(), {"--branch-id", "master"});
    args.insert(args.end(), extra.begin(), extra.end());
    SCOPED_TRACE(extra.empty() ? "whole" : extra[0]);
    internal::CliRun in_process = Cli(args);
    args.insert(args.begin(), "--varneld");
    internal::CliRun through = Cli(args, env);
    // Compared with the in-process status and not with zero, so a case that both paths refuse
    // counts as agreement.
    EXPECT_EQ(through.status, in_process.status) << through.err;
    EXPECT_EQ(through.out, in_process.out);
  }
  // Checks the whole listing against git's own count, since two equal listings could both be
  // short.
  EXPECT_EQ(Python("print(len(d['commits']))",
                   Cli({"commits", "list", "--project-id", project_id_, "--branch-id", "master"}).out),
            Git("git rev-list --count master") + "\n");
  // Every listing went through the service: none fell back in-process.
  EXPECT_NE(testutil::Run("grep -rqs 'falling back on CLI' " + internal::ShellQuoted(home_.string())).exit_code, 0);
}

}  // namespace
}  // namespace cli::cmd

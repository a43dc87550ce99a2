// The command line as a user meets it, run as the real program: usage lines
// and help, list flags beside positional arguments, switches, "--", paths
// relative to the caller's folder through the service, and the default SHA.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "varnel-cli/cmd/internal/files_fixture_test.h"
#include "varneld/clients/stand_in_test.h"

namespace cli::cmd::filestest {
namespace {

class CommandLineTest : public FilesCommandsTest {
 protected:
  // A stand-in service that answers every call with an empty final
  // response and records the requests, and the start command naming it.
  struct Service {
    // Members are set up in the order of their declaration: server, start, then env, which needs
    // start's path. The body runs last and hands the server's port to the start command.
    explicit Service(const fs::path& dir) : start(dir / "bin" / "varneld") {
      start.PrintsPort(server.port());
      server.Script(R"({"*": {"elements": [{"final_response": {}}], "end": "ok"}})");
    }
    varneld::clients::testing::ReplayServer server;
    varneld::clients::testing::StartCommand start;
    const std::string env = "VARNELD_BIN_PATH=" + Quoted(start.path().string());
  };

  // varnel-cli in `dir`, with no --store of the fixture's: `args` give it.
  CliRun CliIn(const fs::path& dir, const std::vector<std::string>& args, const std::string& env = "") {
    // The variables are exported before the semicolon so that the program inherits them; env joins
    // the same export, so it must be written as NAME=value words. Id, name and email are given but
    // no token.
    std::string cmd = "export HOME=" + Quoted(home_.string()) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= " + env +
                      "; " + Quoted(VARNEL_CLI_PATH) + " --user-id u1 --user-name Una --user-email una@example.com";
    for (const auto& a : args) cmd += " " + Quoted(a);
    cmd += " 2> " + Quoted((tmp_ / "err").string());
    testutil::CommandResult r = testutil::Run(cmd, dir);
    return {r.exit_code, r.out, testutil::ReadFileOrDie(tmp_ / "err")};
  }

  // The names a help text lists under "Subcommands:".
  static std::vector<std::string> Subcommands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    bool listing = false;
    for (std::string line; std::getline(lines, line);) {
      // The heading itself is skipped; the list then ends at the first empty or unindented line.
      // Without the heading the result is empty, which the first test uses to tell a single
      // command from a family.
      if (line.rfind("Subcommands:", 0) == 0) {
        listing = true;
        continue;
      }
      if (!listing) continue;
      if (line.empty() || line[0] != ' ') break;
      std::istringstream words(line);
      std::string name;
      words >> name;
      if (!name.empty() && name.back() == ',') name.pop_back();  // "info, meta": a name and its alias
      if (!name.empty()) names.push_back(name);
    }
    return names;
  }

  static std::string UsageLine(const std::string& help) {
    size_t at = help.find("Usage: ");
    if (at == std::string::npos) return "";
    // In a text that ends without a newline the count comes out very large, and substr cuts it at
    // the end.
    return help.substr(at, help.find('\n', at) - at);
  }

  // One field of the n-th request the stand-in recorded, through python3.
  std::string Recorded(varneld::clients::testing::ReplayServer& server, int n, const std::string& expr) {
    // The callers count n from 1. A missing request comes back as readable text, so the caller's
    // comparison fails with the reason in its message.
    const std::string request = server.Request(n);
    if (request.empty()) return "(no request " + std::to_string(n) + ")";
    testutil::WriteFileOrDie(tmp_ / "r.json", request);
    // expr is placed inside single quotes for the shell, so it must use double quotes. r is the
    // whole record and q its request; print adds the newline that callers append to what they
    // expect.
    return testutil::MustRun(
        "/usr/bin/python3 -c 'import json\nr=json.load(open(\"r.json\"))\nq=r[\"request\"]\nprint(" + expr + ")'",
        tmp_.path());
  }
};

// Walks the real listings instead of a fixed table: the root's help gives the families, a family's
// help gives its commands, and each of these is asked for its own help. A command added to a
// listing is thus checked without a change here.
TEST_F(CommandLineTest, EveryCommandsUsageNamesItsArgumentsAndItsHelpTheGlobalFlags) {
  CliRun root = Cli({"--help"});
  ASSERT_EQ(root.status, 0) << root.err;
  EXPECT_EQ(UsageLine(root.out), "Usage: varnel-cli [OPTIONS] [command]");
  const std::vector<std::string> groups = Subcommands(root.out);
  // The loop below would pass on an empty list, so a lower bound makes sure the listing was really
  // read.
  ASSERT_GE(groups.size(), 12u) << root.out;
  int commands = 0;
  for (const std::string& group : groups) {
    if (group == "help") continue;
    CliRun listing = Cli({group, "--help"});
    ASSERT_EQ(listing.status, 0) << group << listing.err;
    std::vector<std::string> leaves = Subcommands(listing.out);
    if (leaves.empty()) leaves.push_back("");  // report is a command of its own
    for (const std::string& leaf : leaves) {
      std::vector<std::string> args = {group};
      if (!leaf.empty()) args.push_back(leaf);
      const std::string path = "varnel-cli " + group + (leaf.empty() ? "" : " " + leaf);
      SCOPED_TRACE(path);
      args.push_back("--help");
      CliRun help = Cli(args);
      EXPECT_EQ(help.status, 0) << help.err;
      const std::string usage = UsageLine(help.out);
      // rfind with position 0 is a prefix test, so what follows [OPTIONS], such as placeholders,
      // is left open here.
      EXPECT_EQ(usage.rfind("Usage: " + path + " [OPTIONS]", 0), 0u) << usage;
      // The parser's own names of the positional list never show.
      EXPECT_EQ(usage.find("args"), std::string::npos) << usage;
      // TEXT is the type name CLI11 prints for string values; it belongs in the option lists, not
      // in the usage line.
      EXPECT_EQ(usage.find("TEXT"), std::string::npos) << usage;
      EXPECT_NE(help.out.find("Global Flags:"), std::string::npos);
      EXPECT_NE(help.out.find("--store TEXT=" + (home_ / "Library/Application Support/Varnel").string()),
                std::string::npos)
          << help.out;
      EXPECT_NE(help.out.find("--store-impl TEXT=g2g"), std::string::npos);
      ++commands;
    }
  }
  // Guards against families whose listings were read as empty and so counted as one command each.
  EXPECT_GE(commands, 80);

  struct Case {
    std::vector<std::string> args;
    std::string usage;
  };
  const Case kCases[] = {
      {{"branches", "merge"}, "Usage: varnel-cli branches merge [OPTIONS] BRANCH_ID COMMIT_MESSAGE"},
      {{"files", "save"}, "Usage: varnel-cli files save [OPTIONS] FILE"},
      {{"files", "import"}, "Usage: varnel-cli files import [OPTIONS] FILE_IMPORT_REF..."},
      {{"files", "export"}, "Usage: varnel-cli files export [OPTIONS] FILE_ID OUT_FILE"},
      {{"commits", "get"}, "Usage: varnel-cli commits get [OPTIONS] SHA"},
      {{"projects", "notify-has-changes"},
       "Usage: varnel-cli projects notify-has-changes [OPTIONS] PROJECT_ID HAS_CHANGES"},
      {{"report"}, "Usage: varnel-cli report [OPTIONS] APP_ID MESSAGE"},
      {{"files"}, "Usage: varnel-cli files [OPTIONS] [command]"},
      {{}, "Usage: varnel-cli [OPTIONS] [command]"},  // "help" alone: the root's help
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.usage);
    std::vector<std::string> asked = c.args;
    asked.push_back("--help");
    CliRun flag = Cli(asked);
    EXPECT_EQ(UsageLine(flag.out), c.usage);
    // "help" and the words of a command print the same text.
    std::vector<std::string> words = {"help"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    CliRun command = Cli(words);
    EXPECT_EQ(command.status, 0) << command.err;
    EXPECT_EQ(command.out, flag.out);
  }
  // A family's name as a global flag's value names no command: the root's
  // listing stays whole.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--trace", "files", "--help"}, {"help", "--trace", "files"}, {"-a", "files"}}) {
    // In "--trace files --help" files is taken as the value of --trace, so no family is chosen.
    // "-a files" asks for no help at all, but a command without a run step prints its help, and so
    // does the root.
    EXPECT_EQ(Cli(args).out, root.out) << args[0];
  }
  // So does a member's name for its family's listing.
  const std::string files_listing = Cli({"files", "--help"}).out;
  ASSERT_GE(Subcommands(files_listing).size(), 20u) << files_listing;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"files", "--trace", "list", "--help"}, {"files", "-a", "list"}}) {
    EXPECT_EQ(Cli(args).out, files_listing) << args[1];
  }
  CliRun unknown = Cli({"help", "files", "nosuch"});
  EXPECT_NE(unknown.status, 0);
  // The message is matched with backslashes before its quotes, as it stands inside a JSON string.
  EXPECT_NE(unknown.err.find("unknown command \\\"nosuch\\\" for \\\"varnel-cli files\\\""), std::string::npos)
      << unknown.err;
}

TEST_F(CommandLineTest, ListFlagsStopAtTheNextArgumentInEveryForm) {
  Service service(tmp_.path());
  ASSERT_GT(service.server.port(), 0);
  varneld::clients::testing::ReplayServer& server = service.server;
  const std::string& env = service.env;
  const std::string p = project_id_;

  struct Case {
    std::vector<std::string> args;
    std::string recorded;  // method, project id, the list
  };
  // A request is expected as one line of text: for push with -b master,b2 it is the method, the
  // project id and ['master', 'b2'], in the way Python prints a list.
  const std::string push = "ProjectsService/Push " + p + " ";
  const std::string fetch = "ProjectsService/Fetch " + p + " ";
  const std::string notify = "ProjectsService/NotifyHasChanges " + p + " ";
  // The flag stands before and after the project id, with '=' and as two words, comma-separated
  // and repeated. In "-b master ID" a list that took two words would swallow the id. The push case
  // with only "--" names no branch and still expects master.
  const Case kCases[] = {
      {{"projects", "push", "-b", "master", p}, push + "['master']"},
      {{"projects", "push", p, "-b", "master"}, push + "['master']"},
      {{"projects", "push", "--branchID=master", p}, push + "['master']"},
      {{"projects", "push", "--branchID", "master", p}, push + "['master']"},
      {{"projects", "push", "-b", "master,b2", p}, push + "['master', 'b2']"},
      {{"projects", "push", "-b", "master", "--branchID=b2", p}, push + "['master', 'b2']"},
      {{"projects", "push", "--", p}, push + "['master']"},
      {{"projects", "fetch", "--shas", "a", p}, fetch + "['a']"},
      {{"projects", "fetch", p, "--shas=a,b"}, fetch + "['a', 'b']"},
      {{"projects", "notify-has-changes", "--file-ids", "x", p, "true"}, notify + "['x'] True"},
      {{"projects", "notify-has-changes", p, "--file-ids", "x", "true"}, notify + "['x'] True"},
      {{"projects", "notify-has-changes", p, "true", "--file-ids=x,y"}, notify + "['x', 'y'] True"},
      {{"projects", "notify-has-changes", "--file-ids", "x", "--", p, "false"}, notify + "['x'] False"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> args = {"--varneld", "--store-impl", "tolven", "--user-token", "t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun run = Cli(args, env);
    EXPECT_EQ(run.err.find("Arg error"), std::string::npos) << run.err;
    // The nested get calls pick the list the request carries: branch_ids, shas or file_ids.
    // has_changes is added only for NotifyHasChanges, and a record without that field reads as
    // False.
    EXPECT_EQ(Recorded(server, ++n,
                       "r[\"method\"].split(\".\")[-1], q.get(\"project_id\"), "
                       "q.get(\"branch_ids\", q.get(\"shas\", q.get(\"file_ids\"))), "
                       "*([q.get(\"has_changes\", False)] if \"NotifyHasChanges\" in r[\"method\"] else [])"),
              c.recorded + "\n");
  }
}

TEST_F(CommandLineTest, SwitchesTakeAValueOrTheirNegation) {
  struct Case {
    std::vector<std::string> flags;
    bool pretty;
  };
  // With both forms given the later word decides, in either order, and --pretty=false after
  // --pretty counts as a later word too.
  const Case kCases[] = {
      {{}, false},
      {{"--pretty"}, true},
      {{"--pretty=true"}, true},
      {{"--pretty=false"}, false},
      {{"--no-pretty"}, false},
      {{"--pretty", "--no-pretty"}, false},  // the last one holds
      {{"--no-pretty", "--pretty"}, true},
      {{"--pretty", "--pretty=false"}, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.flags.empty() ? "(none)" : c.flags.front() + (c.flags.size() > 1 ? " " + c.flags.back() : ""));
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"branches", "current", "--project-id", project_id_});
    CliRun run = Cli(args);
    ASSERT_EQ(run.status, 0) << run.err;
    // Compact output is one line with one newline, so more than one newline means it was indented.
    const size_t lines = std::count(run.out.begin(), run.out.end(), '\n');
    EXPECT_EQ(lines > 1, c.pretty) << run.out;
    EXPECT_NE(run.out.find("master"), std::string::npos);
  }
}

TEST_F(CommandLineTest, PathsGoToTheServiceAbsoluteAgainstTheCallersFolder) {
  Service service(tmp_.path());
  ASSERT_GT(service.server.port(), 0);
  varneld::clients::testing::ReplayServer& server = service.server;
  const std::string& env = service.env;
  const fs::path work = tmp_ / "work";
  fs::create_directories(work / "sub");
  const std::string here = work.string() + "/";

  struct Case {
    std::vector<std::string> args;
    std::string field;  // of the request
    std::string path;
  };
  const std::vector<std::string> target = {"--project-id", project_id_, "--branch-id", "master"};
  // Paths are given relative and expected absolute: from work, "sub/../out.sketch" becomes
  // out.sketch directly in work, with the dots resolved. In the preview format %@ also reaches the
  // service as %s.
  const Case kCases[] = {
      {{"files", "save", "in.sketch", "--file-id", file_id_}, "q[\"file_path\"]", here + "in.sketch"},
      {{"files", "export", file_id_, "sub/../out.sketch"}, "q[\"output_file_path\"]", here + "out.sketch"},
      {{"files", "import", "path:in.sketch,name:In"}, "q[\"params\"][0][\"path\"]", here + "in.sketch"},
      {{"files", "replace", file_id_, "--file-path", "./in.sketch"}, "q[\"file_path\"]", here + "in.sketch"},
      {{"files", "generate-previews", file_id_, "L1", "--output-fmt", "prev/%@.png"},
       "q[\"output_path_format\"]",
       here + "prev/%s.png"},
  };
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args[1]);
    // The store is relative as well: from work, ../store is the folder store beside it, which the
    // request must name in full.
    std::vector<std::string> args = {"--store", "../store", "--varneld"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), target.begin(), target.end());
    // The stand-in's empty answers are not the point: what reached it is.
    CliRun run = CliIn(work, args, env);
    EXPECT_EQ(run.err.find("Arg error"), std::string::npos) << run.err;
    ++n;
    // Both reads use the same n, because one run sends one request that holds the path and the
    // store config.
    EXPECT_EQ(Recorded(server, n, c.field), c.path + "\n");
    EXPECT_EQ(Recorded(server, n, "q[\"config\"][\"store_path\"]"), store_dir_.string() + "\n");
  }
  // The service is started with the same store.
  EXPECT_NE(service.start.Read("args").find("[--store-path]\n[" + store_dir_.string() + "]\n"), std::string::npos)
      << service.start.Read("args");
  // Nothing was written into the caller's folder or beside it.
  EXPECT_FALSE(fs::exists(work / "out.sketch"));
  EXPECT_FALSE(fs::exists(tmp_ / "store" / "store"));
}

TEST_F(CommandLineTest, LatestIsTheHeadOfTheCurrentBranchOrOfTheNamedOne) {
  const std::vector<std::string> base = {"layers",    "list",   "--project-id",           project_id_,
                                         "--file-id", file_id_, "--skip-network-read-ops"};
  auto list = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = base;
    args.insert(args.end(), extra.begin(), extra.end());
    return Cli(args);
  };
  CliRun by_sha = list({"--sha", head_});
  ASSERT_EQ(by_sha.status, 0) << by_sha.err;
  // Makes sure the reference run printed layers, so that equal output below means something.
  ASSERT_NE(by_sha.out.find("\"layers\""), std::string::npos) << by_sha.out;
  // Five ways to mean the same commit: no flag, latest, HEAD, and the branch named as master or as
  // main. Their output must match that of the explicit sha exactly.
  const std::vector<std::vector<std::string>> kSame = {{},
                                                       {"--sha", "latest"},
                                                       {"--sha", "HEAD"},
                                                       {"--branch-id", "master"},
                                                       {"--branch-id", "main", "--sha", "latest"}};
  for (const auto& extra : kSame) {
    SCOPED_TRACE(extra.empty() ? "(default)" : extra.front() + " " + extra[1]);
    CliRun run = list(extra);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, by_sha.out);
  }
  // layers info has the same default.
  CliRun info = Cli(
      {"layers", "info", "nosuchlayer", "--project-id", project_id_, "--file-id", file_id_, "--skip-network-read-ops"});
  // The layer name is made up, so the run's status is not compared; the check is just that it does
  // not fail for want of a branch to take the commit from.
  EXPECT_EQ(info.err.find("cannot get the HEAD sha without a branch"), std::string::npos) << info.err;
}

}  // namespace
}  // namespace cli::cmd::filestest

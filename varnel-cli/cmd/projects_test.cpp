// The projects group run as the real program against a project served by git
// http-backend behind the token-checking server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json/decode.h"
#include "base/text.h"
#include "plugin/client/internal/test_peer.h"
#include "store/tolven/internal/served_project_test.h"
#include "testutil/git_daemon.h"
#include "testutil/http_server.h"
#include "testutil/testutil.h"

namespace cli::cmd {
namespace {

namespace fs = std::filesystem;
using store::tolven::testing::kBranchA;
using store::tolven::testing::kBranchB;
using store::tolven::testing::kProjectID;
using store::tolven::testing::kToken;

// Stands both as the bundle identifier in the fake application's Info.plist and as the name of the
// directory that holds the plug-in's socket, so the two must stay equal.
constexpr const char* kSketch = "com.bohemiancoding.sketch3";
constexpr const char* kFile1 = "3f2a1b4c-5d6e-4f70-8a9b-0c1d2e3f4a5b";
constexpr const char* kFile2 = "4a3b2c1d-6e5f-4a81-9b0c-1d2e3f4a5b6c";

// Wraps a string in single quotes for the shell. A quote inside closes the string, adds an escaped
// quote and opens it again, so it's becomes 'it'\''s'. An empty string becomes '', which keeps it
// as an argument of its own; the has-changes test with an empty project id depends on that.
std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Strips newlines and spaces from the end alone; tabs and leading blanks stay. It makes a hash
// printed by git comparable with the bare hash that Listed returns.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// One finished command. The two streams are kept apart because the tests also check which of them
// an answer or an error lands on.
struct CliRun {
  int status;
  std::string out;
  std::string err;
};

// Every line of the output read by python3's json; prints, per line, the
// result of the expression `e` over the decoded line `l`.
std::string PerLine(const std::string& out, const std::string& e) {
  // The heredoc's quoted EOF keeps the shell from expanding anything in the output. `out` must be
  // empty or end in a newline, or the closing EOF would be glued to its last line; callers that
  // pass a single line taken from Lines add the newline back. `e` sits inside a single-quoted
  // shell argument, so it may hold double quotes but no single ones. Empty output prints nothing
  // and gives "".
  return testutil::MustRun(
      "/usr/bin/python3 -c 'import json,sys\nfor t in sys.stdin.read().splitlines():\n"
      " l=json.loads(t)\n print(" +
      e + ")' <<'EOF'\n" + out + "EOF\n");
}

// The two roads of one command.
enum class Road { kInProcess, kService };
// Tests that loop over this array use the enum's number, 0 or 1, in directory names, so that the
// second road starts from a store the first one has not touched.
const Road kRoads[] = {Road::kInProcess, Road::kService};
const char* Name(Road road) { return road == Road::kService ? "through varneld" : "in-process"; }

// Gives each test a remote, a home and a store of its own. Cli runs a command in-process; On picks
// the road and starts the service when one is first needed. The Git helpers then look at the
// repositories from outside, so the checks rest on git and not on the program under test.
class ProjectsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(home_); }
  // The service that the commands started runs in the test's own home.
  void TearDown() override { testutil::Run("HOME=" + Quoted(home_.string()) + " " + Quoted(VarneldPath()) + " stop"); }

  // The service binary is expected in the same directory as varnel-cli.
  static std::string VarneldPath() { return (fs::path(VARNEL_CLI_PATH).parent_path() / "varneld").string(); }

  // The command on the road: through the real service beside varnel-cli.
  CliRun On(Road road, std::vector<std::string> args, const std::string& env = "", const fs::path& store = {},
            const std::string& impl = "") {
    // The flag goes in front of the command group, as a global option. The service starts once per
    // test, with the `env` of the first call on this road; a later call's `env` reaches the
    // command but not the running service. The service itself is started with kToken and
    // store_dir_, whatever token or store the command names.
    if (road == Road::kService) {
      args.insert(args.begin(), "--varneld");
      if (!service_started_) StartService(env);
    }
    // The path of the real service is set first, so an `env` that names VARNELD_BIN_PATH again
    // would win, the later assignment in an export being the one that holds.
    return Cli(args, "VARNELD_BIN_PATH=" + Quoted(VarneldPath()) + " " + env, impl, store);
  }
  // The service on a free port of its own, so that tests running at once
  // never meet on the default one; the commands' clients find it serving.
  void StartService(const std::string& env) {
    // VARNELD_TEST_RECORD_MS: a sanitized service on a busy machine takes
    // more than the five seconds a start waits for its record by default.
    testutil::MustRun("HOME=" + Quoted(home_.string()) + " " + env + " VARNELD_TEST_RECORD_MS=60000 VARNELD_USER_TOKEN=" + kToken + " " +
                      Quoted(VarneldPath()) + " start -d --port " + std::to_string(testutil::FreePort()) +
                      " --user-id u1 --user-name Una --user-email una@example.com --store-path " +
                      Quoted(store_dir_.string()));
    // Set after MustRun, so later commands of the test reuse this instance instead of asking for a
    // second one.
    service_started_ = true;
  }
  // The running service's process id, as a new start reports it.
  int ServicePid() {
    // Uses the same home as the commands, which is how the running instance is found. The answer
    // is a JSON map with the pid in it; any other output fails the test and gives 0, which callers
    // must not hand to kill.
    std::string record = testutil::MustRun("HOME=" + Quoted(home_.string()) + " " + Quoted(VarneldPath()) +
                                           " start -d --user-id u1 --user-name Una --user-email una@example.com");
    auto v = base::json::Decode(record);
    EXPECT_TRUE(v && v->IsMap()) << record;
    return v && v->IsMap() ? static_cast<int>(v->AsMap().Find("pid")->AsNumber()) : 0;
  }

  // varnel-cli as the user with the remote's token, on the built-in engine
  // unless `impl` says otherwise.
  CliRun Cli(const std::vector<std::string>& args, const std::string& env = "", std::string impl = "",
             const fs::path& store = {}) {
    // Standard error goes to one fixed file that each run overwrites and that is read back right
    // after the command ends. Two Cli calls of one test must therefore not overlap; anything done
    // while a command runs on another thread has to avoid Cli, as ServicePid does.
    const std::string cmd = CliCommand(args, env, std::move(impl), store) + " 2> " + Quoted((tmp_ / "err").string());
    testutil::CommandResult r = testutil::Run(cmd, tmp_.path());
    return {r.exit_code, r.out, testutil::ReadFileOrDie(tmp_ / "err")};
  }
  // Builds the shell line without running it, so a test can also start it as a child process and
  // kill it. The exec replaces the shell with varnel-cli, so that the signal hits the program and
  // not a shell around it. The arguments come last, which lets a caller append redirections.
  std::string CliCommand(const std::vector<std::string>& args, const std::string& env = "", std::string impl = "",
                         const fs::path& store = {}) {
    // An empty `impl` means the fixture's impl_, which a test may change for all its later
    // commands.
    if (impl.empty()) impl = impl_;
    // The reporting and environment variables are emptied so that values from the machine running
    // the tests are not inherited. `env` follows them and can set them again; it must be a list of
    // shell assignments separated by spaces, with the values already quoted.
    std::string cmd =
        "export HOME=" + Quoted(home_.string()) + " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST= " + env + "; exec " +
        Quoted(VARNEL_CLI_PATH) + " --store " + Quoted((store.empty() ? store_dir_ : store).string()) +
        " --user-id u1 --user-name Una --user-email una@example.com --user-token " + Quoted(token_) + " --remote-url " +
        (remote_url_.empty() ? remote_.RemoteURL() : remote_url_) + " --store-impl " + impl;
    // Each argument is quoted on its own, so blanks, a * or an empty string reach the program
    // unchanged.
    for (const auto& a : args) cmd += " " + Quoted(a);
    return cmd;
  }

  // An empty `store` stands for the fixture's own store, as it does in CliCommand.
  fs::path Repo(const fs::path& store = {}) const {
    return (store.empty() ? store_dir_ : store) / "repos" / kProjectID;
  }
  std::string Git(const std::string& command, const fs::path& dir) {
    // Git's global and system configuration are shut out so that the machine's settings cannot
    // change results, and fixed names let commit-tree work without a configured user. The
    // variables are exported ahead of a semicolon, so they hold for every part of a compound
    // command, including a $(...) inside it.
    return testutil::MustRun(
        "export GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 GIT_AUTHOR_NAME=A "
        "GIT_AUTHOR_EMAIL=a@example.com GIT_COMMITTER_NAME=C GIT_COMMITTER_EMAIL=c@example.com; " +
            command,
        dir);
  }
  // The remote with the token in it, for git itself.
  std::string AuthURL() const {
    // The user name is left empty and the token takes the place of the password.
    return "http://:" + std::string(kToken) + "@127.0.0.1:" + std::to_string(remote_.http.Port()) + "/" + kProjectID;
  }
  // What the remote's branch names, as git ls-remote lists it.
  std::string Listed(const std::string& branch) {
    // ls-remote prints the hash, a tab and the ref name, and the text up to the tab is kept. A
    // branch the remote lacks gives no line and so an empty string.
    std::string line = Trim(testutil::MustRun("git ls-remote '" + AuthURL() + "' refs/heads/" + branch));
    return line.substr(0, line.find('\t'));
  }
  // A new commit on the remote's branch, made with plain git.
  void MoveRemote(const std::string& branch) {
    // Appending makes the content differ on each call, so there is always something to commit. The
    // push goes to the bare repository by its path, past the HTTP server, and so adds nothing to
    // the requests recorded there. The final checkout puts the source back on master, where the
    // next call and the tests expect it.
    remote_.src.Git("git checkout -q " + branch +
                    " && echo moved >> moved.json && git add -A && git commit -qm moved && "
                    "git push -q '" +
                    remote_.Bare().string() + "' " + branch + " && git checkout -q master");
  }
  // Clones in-process with the built-in engine, whatever impl_ says. A failed ASSERT returns from
  // this helper alone, so callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop the test as
  // well.
  void CloneOrDie(const fs::path& store, const std::string& type = "full") {
    CliRun r = Cli({"projects", "clone", kProjectID, "--type", type}, "", "tolven", store);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  int Packs(const fs::path& dir) {
    std::string v = Git("git count-objects -v", dir);
    size_t at = v.find("packs: ");
    // The label is seven characters long and stoi stops at the end of the line, so "packs: 4"
    // gives 4.
    return std::stoi(v.substr(at + 7));
  }

  store::tolven::testing::Remote remote_;
  // What the commands send as the user's token; tests empty it to see what is refused. The service
  // has its own copy of kToken from its start and does not follow changes made here.
  std::string token_ = kToken;
  std::string remote_url_;  // empty: the remote's
  bool service_started_ = false;
  // The store implementation when a command names none.
  std::string impl_ = "tolven";
  // Must stay declared ahead of the paths below: members are initialised in order of declaration,
  // and those paths are built from this one.
  testutil::TempDir tmp_;
  fs::path home_ = tmp_ / "home";
  fs::path store_dir_ = tmp_ / "store";
};

// Compares each clone with one that git itself makes of the same repository, ref by ref, for each
// clone type on each road. The output is checked for its shape and labels, while the number of
// progress lines is left open.
TEST_F(ProjectsCommandsTest, ClonesHoldTheRefsOfGitCloneAndPrintTheLabelsOfTheirRoad) {
  struct Case {
    const char* type;
    const char* git_flags;  // of the oracle clone
  };
  // Each type is paired with the git flags that should give the same refs. The upper-case entry
  // shows that the type's case does not matter.
  const Case cases[] = {
      {"full", ""},
      {"selective", "--single-branch -b master"},
      {"partial", "--depth 1 -b master"},
      {"FULL", ""},
  };
  testutil::GitDaemon daemon(remote_.root.path());
  for (Road road : kRoads) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.type) + " " + Name(road));
      const fs::path store = tmp_ / (std::string("store-") + c.type + std::to_string(static_cast<int>(road)));
      CliRun r = On(road, {"projects", "clone", kProjectID, "--type", c.type}, "", store);
      ASSERT_EQ(r.status, 0) << r.err;
      std::vector<std::string> lines = testutil::Lines(r.out);
      // At least one progress line and the closing result.
      ASSERT_GE(lines.size(), 2u) << r.out;
      EXPECT_EQ(lines.back(), "{\"success\":true}");
      lines.pop_back();
      std::string progress;
      for (const std::string& l : lines) progress += l + "\n";
      std::string expected;
      if (road == Road::kInProcess) {
        // One expected line is built per line received, so the comparison fixes what each line
        // says but not how many there are.
        for (size_t i = 0; i < lines.size(); ++i) expected += "CLONE_PROGRESS project 1 1\n";
        EXPECT_EQ(PerLine(progress, "l[\"type\"], l[\"entityType\"], l[\"currentItem\"], l[\"totalItems\"]"), expected);
      } else {
        // Each message twice: first as a clone line, then as a fetch line.
        ASSERT_EQ(lines.size() % 2, 0u) << r.out;
        // One expected line stands for two received ones: four lines of output make the pairs
        // (0,1) and (2,3) and two lines of expectation. The script takes the type out of both
        // halves first, so the final True means that all their other fields are equal.
        for (size_t i = 0; i < lines.size(); i += 2) expected += "CLONE_PROGRESS FETCH_PROGRESS True\n";
        const std::string pairs = testutil::MustRun(
            "/usr/bin/python3 -c 'import json,sys\nls=[json.loads(t) for t in sys.stdin.read().splitlines()]\n"
            "for a,b in zip(ls[0::2],ls[1::2]):\n"
            " print(a.pop(\"type\"), b.pop(\"type\"), a==b)' <<'EOF'\n" +
            progress + "EOF\n");
        EXPECT_EQ(pairs, expected) << r.out;
      }

      const fs::path oracle = tmp_ / (std::string("oracle-") + c.type + std::to_string(static_cast<int>(road)));
      // The oracle clones the same repository from git daemon.
      testutil::MustRun("git clone -q -o varnel " + std::string(c.git_flags) + " '" + daemon.URL(kProjectID) + "' '" +
                        oracle.string() + "'");
      // The objects are checked first, since equal refs alone would not show that what they point
      // to is complete.
      Git("git fsck --full", Repo(store));
      // The remote-tracking refs are git's (which also names the remote's
      // HEAD, a ref the store's repositories lack), each with its local branch.
      const std::string tracking =
          "git for-each-ref --format='%(objectname) %(refname:lstrip=3)' refs/remotes/varnel | grep -v ' HEAD$'";
      // Stripping three parts turns refs/remotes/varnel/master into master, and stripping two does
      // the same for refs/heads/master. This lets one listing of the oracle serve for both checks
      // below. The oracle was cloned with the remote named varnel so that its refs lie under the
      // same prefix.
      const std::string theirs = Git(tracking, oracle);
      EXPECT_EQ(Git(tracking, Repo(store)), theirs);
      // The local branches are held against the oracle's tracking refs and not its own branches,
      // since git clone creates just one local branch.
      EXPECT_EQ(Git("git for-each-ref --format='%(objectname) %(refname:lstrip=2)' refs/heads", Repo(store)), theirs);
      // A partial clone starts at depth 1; the clone's own fetch of master
      // then brings its history, so no shallow boundary is left (the engine
      // may leave the emptied shallow file behind).
      const fs::path shallow = Repo(store) / ".git/shallow";
      // A missing file and an empty one both count as no boundary.
      EXPECT_EQ(fs::exists(shallow) ? testutil::ReadFileOrDie(shallow) : "", "");
      // Equal counts show that the whole history of master arrived, also for the clone that began
      // at depth 1.
      EXPECT_EQ(Git("git rev-list --count master", Repo(store)), Git("git rev-list --count master", remote_.Bare()));
    }
  }
}

// A remote whose transport takes no credentials needs no token: clone, fetch
// and push over git:// run with the token set or empty, and the token goes
// nowhere. A plain http remote on another machine is refused with a typed
// error before anything is sent.
TEST_F(ProjectsCommandsTest, TheRemotesCommandsTakeTheTokenOnlyWhereItsTransportDoes) {
  testutil::GitDaemon daemon(remote_.root.path(), true);
  remote_url_ = "git://127.0.0.1:" + std::to_string(daemon.Port());
  // The second pass runs against the remote as the first one left it, with the commits already
  // pushed and moved. Each pass clones anew and makes its own changes, so neither depends on the
  // other's result.
  for (const std::string& token : {std::string(kToken), std::string()}) {
    SCOPED_TRACE(token.empty() ? "without a token" : "with a token");
    token_ = token;
    // The token's length tells the two stores apart; the pass without a token gets store-git0.
    const fs::path store = tmp_ / ("store-git" + std::to_string(token.size()));
    CliRun cloned = Cli({"projects", "clone", kProjectID}, "", "tolven", store);
    ASSERT_EQ(cloned.status, 0) << cloned.err;
    // Without a new commit on the remote the fetch would have nothing to bring, and the comparison
    // below would hold even if it did nothing.
    MoveRemote(kBranchB);
    CliRun fetched = Cli({"projects", "fetch", kProjectID}, "", "tolven", store);
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(Git(std::string("git rev-parse refs/remotes/varnel/") + kBranchB, Repo(store)),
              remote_.InBare(std::string("git rev-parse ") + kBranchB));
    // Makes a local commit without a working tree: commit-tree reuses the branch's own tree with
    // its tip as parent, and update-ref moves the branch there. The branch ends up exactly one
    // commit ahead of the remote, so the push is a fast-forward.
    Git(std::string("c=$(git commit-tree -p refs/heads/") + kBranchA + " -m local refs/heads/" + kBranchA +
            "^{tree}) && git update-ref refs/heads/" + kBranchA + " $c",
        Repo(store));
    CliRun pushed = Cli({"projects", "push", kProjectID, "-b", kBranchA}, "", "tolven", store);
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    // The result is the last line of the output; progress may come before it.
    EXPECT_EQ(testutil::Lines(pushed.out).back(), std::string("{\"pushed\":[\"") + kBranchA + "\"],\"errors\":{}}");
    EXPECT_EQ(remote_.InBare(std::string("git rev-parse ") + kBranchA),
              Git(std::string("git rev-parse refs/heads/") + kBranchA, Repo(store)));
    Git("git fsck --strict --no-progress", Repo(store));
    Git("git fsck --strict --no-progress", remote_.Bare());
  }

  // Through a proxy that is the recording server, so that whatever went out
  // would be seen.
  const size_t before = remote_.http.Requests().size();
  // The loop above ended with an empty token. It is set again so that the refusal below is due to
  // the URL and not to a missing token.
  token_ = kToken;
  remote_url_ = "http://varnel-made-up.example";
  // NO_PROXY is emptied so that an inherited exclusion cannot send the request past the recording
  // proxy, where the check on the count would miss it.
  CliRun refused = Cli({"projects", "clone", kProjectID}, "HTTP_PROXY=" + remote_.http.URL() + " NO_PROXY=",
                       "tolven", tmp_ / "store-http");
  EXPECT_EQ(refused.status, 2) << refused.err;
  EXPECT_EQ(PerLine(refused.err, "l[\"code\"], l[\"field\"], \"use an https URL\" in l[\"message\"]"),
            "validation_error remote-url True\n")
      << refused.err;
  // The count is compared with the one taken before, because the server may have recorded requests
  // earlier.
  EXPECT_EQ(remote_.http.Requests().size(), before) << "nothing is sent";
  EXPECT_FALSE(fs::exists(Repo(tmp_ / "store-http")));
  // Where the transport takes the token, it is still required.
  token_ = "";
  // remote_url_ is still the plain http one. That the missing token is what gets reported shows
  // that the user is checked ahead of the URL.
  CliRun tokenless = Cli({"projects", "clone", kProjectID}, "", "tolven", tmp_ / "store-http");
  EXPECT_EQ(tokenless.err, "{\"code\":\"missing_user\",\"message\":\"Valid user required. Missing: token\"}\n");
}

TEST_F(ProjectsCommandsTest, TheLibgit2BindingIsRefusedOnBothRoads) {
  // The refusal comes first: not even the service is needed.
  const std::string no_service = "VARNELD_BIN_PATH=" + Quoted((tmp_ / "no-varneld").string());
  // Each command is run with and without the service flag and must give the same error both times.
  // VARNELD_BIN_PATH names a file that does not exist, so a command that reached for the service
  // before checking the store would fail with another message.
  for (const char* op : {"clone", "fetch"}) {
    for (bool varneld : {false, true}) {
      SCOPED_TRACE(std::string(op) + (varneld ? " --varneld" : ""));
      std::vector<std::string> args = {"projects", op, kProjectID};
      if (varneld) args.insert(args.begin(), "--varneld");
      // Cli and not On, because On would start a real service and point the command at it.
      CliRun r = Cli(args, no_service, "g2g");
      EXPECT_EQ(r.status, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(PerLine(r.err, "l[\"code\"], l[\"field\"], l[\"message\"]"),
                std::string("validation_error store-impl the libgit2 binding is not supported for ") + op + "\n");
      EXPECT_FALSE(fs::exists(Repo()));
    }
  }
}

// Sends two branches at once, one that can go forward and one that has diverged, and checks that
// the good one arrives while the other is reported by name. The same store then serves for a push
// without a branch and for one that is refused entirely.
TEST_F(ProjectsCommandsTest, PushReportsTheRefusedBranchWithTheKeysOfItsRoad) {
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    const fs::path store = tmp_ / ("store" + std::to_string(static_cast<int>(road)));
    ASSERT_NO_FATAL_FAILURE(CloneOrDie(store));
    // Each branch gets one local commit on top of the tip it was cloned with, keeping its tree.
    for (const char* branch : {kBranchA, kBranchB}) {
      Git(std::string("c=$(git commit-tree -p refs/heads/") + branch + " -m local refs/heads/" + branch +
              "^{tree}) && git update-ref refs/heads/" + branch + " $c",
          Repo(store));
    }
    // The remote's branch now has a commit that the local one lacks, and the local one has a
    // commit of its own, so pushing it cannot be a fast-forward. The other branch is merely ahead.
    MoveRemote(kBranchB);
    const std::string b_remote = Listed(kBranchB);

    CliRun r = On(road, {"projects", "push", kProjectID, "-b", std::string(kBranchA) + "," + kBranchB}, "", store);
    // A refused branch does not change the exit status; the refusal is told in the result alone.
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = testutil::Lines(r.out);
    ASSERT_FALSE(lines.empty());
    const std::string result = lines.back();
    lines.pop_back();
    std::string progress;
    for (const std::string& l : lines) progress += l + "\n";
    // Push progress lines have exactly their type and a fraction.
    EXPECT_EQ(PerLine(progress, "sorted(l), l[\"type\"], 0 <= l[\"progress\"] <= 1"), [&] {
      std::string s;
      for (size_t i = 0; i < lines.size(); ++i) s += "['progress', 'type'] PUSH_PROGRESS True\n";
      return s;
    }());
    // The same error carries the branch under a different key on each road. Looking it up by the
    // wrong key would end the script with an error.
    const std::string keys = road == Road::kService ? "[\"branch_id\"]" : "[\"branchId\"]";
    // list(l) gives the keys in the order they were printed, so this also fixes that "pushed"
    // comes before "errors".
    EXPECT_EQ(PerLine(result + "\n", "list(l), l[\"pushed\"], list(l[\"errors\"]), l[\"errors\"][\"" +
                                         std::string(kBranchB) + "\"][\"code\"], l[\"errors\"][\"" + kBranchB + "\"]" +
                                         keys + ", l[\"errors\"][\"" + kBranchB + "\"][\"message\"] != \"\""),
              std::string("['pushed', 'errors'] ['") + kBranchA + "'] ['" + kBranchB + "'] 2 " + kBranchB + " True\n");
    EXPECT_EQ(Listed(kBranchA), Trim(Git(std::string("git rev-parse refs/heads/") + kBranchA, Repo(store))));
    // The refused branch must still be at the commit that MoveRemote put there.
    EXPECT_EQ(Listed(kBranchB), b_remote);

    // Without the flag only master goes.
    Git("c=$(git commit-tree -p refs/heads/master -m local refs/heads/master^{tree}) && git update-ref "
        "refs/heads/master $c && "
        "c=$(git commit-tree -p refs/heads/" +
            std::string(kBranchA) + " -m again refs/heads/" + kBranchA + "^{tree}) && git update-ref refs/heads/" +
            kBranchA + " $c",
        Repo(store));
    // The local branch is one commit ahead again, so if the push without the flag took it along,
    // this recorded hash would no longer match.
    const std::string a_remote = Listed(kBranchA);
    CliRun master = On(road, {"projects", "push", kProjectID}, "", store);
    ASSERT_EQ(master.status, 0) << master.err;
    EXPECT_EQ(testutil::Lines(master.out).back(), "{\"pushed\":[\"master\"],\"errors\":{}}");
    EXPECT_EQ(Listed("master"), Trim(Git("git rev-parse refs/heads/master", Repo(store))));
    EXPECT_EQ(Listed(kBranchA), a_remote);
    // Nothing pushed: null in-process, an empty list through the service.
    CliRun refused = On(road, {"projects", "push", kProjectID, "--branchID", kBranchB}, "", store);
    // Exit status 0 here too, although no branch at all was accepted.
    ASSERT_EQ(refused.status, 0) << refused.err;
    EXPECT_EQ(PerLine(testutil::Lines(refused.out).back() + "\n", "l[\"pushed\"], list(l[\"errors\"])"),
              std::string(road == Road::kService ? "[]" : "None") + " ['" + kBranchB + "']\n");
  }
}

// Follows one repository through a fetch with the drafts flag, a fetch without it and a pull, and
// checks the git configuration, the refs and the printed list after each.
TEST_F(ProjectsCommandsTest, FetchSwitchesBranchDraftsAndPullPrintsBranchViews) {
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    const fs::path store = tmp_ / ("store" + std::to_string(static_cast<int>(road)));
    // A selective clone leaves the other branches out, so the fetch below has to bring a branch
    // that the repository does not yet have.
    ASSERT_NO_FATAL_FAILURE(CloneOrDie(store, "selective"));
    // Run and not MustRun: git config exits with an error when the key is missing, which is the
    // expected state after the second fetch.
    const auto drafts = [&] { return testutil::Run("git config --get flags.drafts", Repo(store)); };

    CliRun on = On(road, {"projects", "fetch", kProjectID, "--branch-id", kBranchA, "--branch-drafts"}, "", store);
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_EQ(testutil::Lines(on.out).back(), "{\"success\":true}");
    EXPECT_EQ(Trim(drafts().out), "true");
    // What git fetch of the same branch gives.
    const fs::path oracle = tmp_ / ("oracle" + std::to_string(static_cast<int>(road)));
    // The refspec names the tracking ref outright, because a single-branch clone is configured to
    // follow master alone.
    testutil::MustRun("git clone -q -o varnel --single-branch -b master '" + AuthURL() + "' '" + oracle.string() +
                      "' && cd '" + oracle.string() + "' && git fetch -q varnel " + kBranchA + ":refs/remotes/varnel/" +
                      kBranchA);
    const std::string ref = std::string("refs/remotes/varnel/") + kBranchA;
    EXPECT_EQ(Git("git rev-parse " + ref, Repo(store)), Git("git rev-parse " + ref, oracle));
    Git("git fsck --full", Repo(store));

    MoveRemote("master");
    CliRun off = On(road, {"projects", "fetch", kProjectID}, "", store);
    ASSERT_EQ(off.status, 0) << off.err;
    // A fetch without the flag removes the key; it does not merely set it to false, or git config
    // would still find it.
    EXPECT_NE(drafts().exit_code, 0) << drafts().out;
    if (road == Road::kInProcess) {
      std::vector<std::string> lines = testutil::Lines(off.out);
      // Drops the closing result, so that just the progress lines are compared.
      lines.pop_back();
      std::string progress;
      for (const std::string& l : lines) progress += l + "\n";
      EXPECT_EQ(PerLine(progress, "l[\"type\"], l[\"entityType\"], l[\"currentItem\"], l[\"totalItems\"]"), [&] {
        std::string s;
        for (size_t i = 0; i < lines.size(); ++i) s += "FETCH_PROGRESS branch 1 1\n";
        return s;
      }());
    }

    // Merging into the working tree is libgit2's.
    CliRun pulled = On(road, {"projects", "pull", kProjectID}, "", store, "g2g");
    ASSERT_EQ(pulled.status, 0) << pulled.err;
    const std::string master = Listed("master");
    EXPECT_EQ(Git("git rev-parse refs/heads/master", Repo(store)), master + "\n");
    const std::string last = testutil::Lines(pulled.out).back();
    // The comprehension keeps the heads of the entries whose id is master. The expected list has
    // one element, so a missing or doubled entry fails as well.
    EXPECT_EQ(PerLine(last + "\n", "type(l).__name__, [b[\"head\"] for b in l if b[\"id\"] == \"master\"]"),
              "list ['" + master + "']\n");
  }
}

// A pull killed while it writes the remote's files into the working tree
// leaves the branch moved and the files behind it: the next write finishes
// the checkout.
TEST_F(ProjectsCommandsTest, APullKilledMidCheckoutIsFinishedByTheNextWrite) {
  ASSERT_NO_FATAL_FAILURE(CloneOrDie(store_dir_));
  // Done before the remote gains the large file, so that the file showing up in the working tree
  // later is the work of the pull.
  ASSERT_EQ(Cli({"branches", "checkout", "master", "--project-id", kProjectID}, "", "g2g").status, 0);
  // A file large enough that writing it out takes a while.
  remote_.src.Git("head -c 64000000 /dev/urandom > big.bin && git add big.bin && git commit -qm big && "
                  "git push -q '" + remote_.Bare().string() + "' master");
  // Leaves the new commit in the tracking ref, which the check after the kill compares with the
  // local branch.
  ASSERT_EQ(Cli({"projects", "fetch", kProjectID}).status, 0);
  const fs::path big = Repo() / "big.bin";
  {
    // Lives in a scope of its own because its destructor is what kills the pull.
    plugin::client::internal::ChildProcess pull(CliCommand({"projects", "pull", kProjectID}, "", "g2g") +
                                                " >/dev/null 2>&1");
    // Looks every half millisecond, at most 120000 times, so for about a minute, and stops as soon
    // as the file exists. That is the moment when the file has been created but is most likely
    // still being written.
    for (int i = 0; i < 120000 && !fs::exists(big); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
  }  // killed here
  ASSERT_TRUE(fs::exists(big));
  // Shows that the kill fell where the test needs it: the branch has moved already. Had it come
  // earlier, the next pull would simply do all the work and the recovery would go untested.
  EXPECT_EQ(Git("git rev-parse master", Repo()), Git("git rev-parse refs/remotes/varnel/master", Repo()));

  CliRun next = Cli({"projects", "pull", kProjectID}, "", "g2g");
  ASSERT_EQ(next.status, 0) << next.err;
  // Empty output means that HEAD, the index and the working tree agree and that no stray file was
  // left.
  EXPECT_EQ(Git("git status --porcelain --untracked-files=all", Repo()), "");
  // write-tree turns the index into a tree, so equal hashes mean that the index holds exactly what
  // HEAD does.
  EXPECT_EQ(Git("git write-tree", Repo()), Git("git rev-parse HEAD^{tree}", Repo()));
  // Hashes the file's bytes again. git status may trust the size and times stored in the index, so
  // a file cut short is checked here by its content.
  EXPECT_EQ(Git("git hash-object big.bin", Repo()), Git("git rev-parse HEAD:big.bin", Repo()));
  // The marker of an unfinished checkout must be gone, or a later write would take the checkout
  // for still pending.
  EXPECT_FALSE(fs::exists(Repo() / ".git" / "varnel-checkout-pending"));
}

TEST_F(ProjectsCommandsTest, RepacksLeaveSoundRepositoriesWithFewerPacks) {
  // The default store's backend cannot repack: the built-in engine does it
  // on the same repository, in process and through the service alike.
  int n = 0;
  // Two implementations on two roads make four runs, each on a store of its own, store0 to store3.
  for (const char* impl : {"g2g", "tolven"}) {
    for (Road road : kRoads) {
      SCOPED_TRACE(std::string(impl) + " " + Name(road));
      const fs::path store = tmp_ / ("store" + std::to_string(n++));
      ASSERT_NO_FATAL_FAILURE(CloneOrDie(store));
      // One pack more per fetch.
      for (int i = 0; i < 3; ++i) {
        MoveRemote("master");
        ASSERT_EQ(Cli({"projects", "fetch", kProjectID}, "", "tolven", store).status, 0);
      }
      // Hash, type and size of each object, sorted. The same listing is compared at the end, so an
      // object lost or added by either repack shows up.
      const std::string objects = Git("git cat-file --batch-all-objects --batch-check | sort", Repo(store));
      const int before = Packs(Repo(store));
      // With fewer packs than this to start from, the drop checked below would say little.
      ASSERT_GE(before, 3);

      CliRun partial = On(road, {"projects", "partial-repack", kProjectID}, "", store, impl);
      ASSERT_EQ(partial.status, 0) << partial.err;
      EXPECT_EQ(partial.out, "{\"success\":true}\n");
      const int after_partial = Packs(Repo(store));
      // The partial repack has to lower the number but need not reach one; that is asked of the
      // full repack alone.
      EXPECT_LT(after_partial, before);
      Git("git fsck --full --strict", Repo(store));

      CliRun full = On(road, {"projects", "repack", kProjectID, "--safe"}, "", store, impl);
      ASSERT_EQ(full.status, 0) << full.err;
      EXPECT_EQ(full.out, "{\"success\":true}\n");
      // One pack, nothing loose, and no pack without objects.
      const std::string counts = Git("git count-objects -v | grep -E '^(count|packs):'", Repo(store));
      EXPECT_EQ(counts, "count: 0\npacks: 1\n");
      Git("git fsck --full --strict", Repo(store));
      for (const std::string& pack : testutil::Lines(Git("ls .git/objects/pack/*.pack", Repo(store)))) {
        int entries = 0;
        for (const std::string& line : testutil::Lines(Git("git verify-pack -v " + pack, Repo(store)))) {
          // Counts the lines that describe an object: forty hex digits and then a space. The
          // summary lines do not match; "chain length = 1: 2 objects", for instance, leaves the
          // hex digits at its second character. The comparison yields 0 or 1, which is added up.
          entries += line.size() > 41 && line[40] == ' ' && line.find_first_not_of("0123456789abcdef") == 40;
        }
        EXPECT_GT(entries, 0) << pack;
      }
      EXPECT_EQ(Git("git cat-file --batch-all-objects --batch-check | sort", Repo(store)), objects);
    }
  }
}

// Walks one project through its life, from creation to removal, so the order of the steps matters:
// each expects the state that the one before it left.
TEST_F(ProjectsCommandsTest, LocalStateCommandsAnswerAsTheProjectStands) {
  const std::string id = kProjectID;
  // The working tree is libgit2's.
  impl_ = "g2g";
  token_.clear();
  CliRun tokenless = Cli({"projects", "init", id});
  // Both the error's code and the name of the missing part must be in the message, wherever they
  // stand in it.
  EXPECT_EQ(tokenless.status, 2) << tokenless.err;
  EXPECT_NE(tokenless.err.find("token"), std::string::npos) << tokenless.err;
  EXPECT_NE(tokenless.err.find("missing_user"), std::string::npos) << tokenless.err;
  token_ = kToken;

  // New repositories are libgit2's.
  CliRun init = Cli({"projects", "init", id});
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, "{\"success\":true}\n");
  // The first commit made by init. The count is taken again after the refused second init, which
  // must not add another.
  EXPECT_EQ(Git("git rev-list --count master", Repo()), "1\n");
  Git("git fsck --full", Repo());
  // A project that exists is not created again.
  CliRun again = Cli({"projects", "init", id});
  EXPECT_EQ(again.status, 2) << again.err;
  EXPECT_EQ(PerLine(again.err, "l[\"code\"], l[\"field\"]"), "validation_error project\n");
  EXPECT_EQ(Git("git rev-list --count master", Repo()), "1\n");
  CliRun bad = Cli({"projects", "init", "not-a-project"});
  EXPECT_NE(bad.status, 0);
  EXPECT_EQ(PerLine(bad.err, "l[\"code\"], l[\"field\"]"), "validation_error project\n");

  // A project without libraries answers with an empty map and not with null.
  EXPECT_EQ(Cli({"projects", "library-meta", id}).out, "{\"success\":true,\"data\":{\"libraries\":{}}}\n");
  EXPECT_EQ(
      PerLine(
          Cli({"projects", "changeset", id}).out,
          "list(l), l[\"changeset\"][\"projectId\"], l[\"changeset\"][\"branchId\"], l[\"changeset\"][\"changes\"]"),
      "['changeset'] " + id + " master []\n");
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    // Run before any file is added, so both roads must answer false for the same untouched
    // project.
    EXPECT_EQ(On(road, {"projects", "has-changes", id}).out,
              "{\"projectId\":\"" + id + "\",\"branchId\":\"master\",\"hasChanges\":false}\n");
    // Cleanup ignores extra arguments; nothing here is removable.
    EXPECT_EQ(On(road, {"projects", "cleanup", "extra"}).out,
              "{\"success\":true,\"data\":{\"removed\":{\"projects\":[],\"branches\":[]}}}\n");
  }
  // A file that git does not track yet is enough to count as a change.
  testutil::WriteFileOrDie(Repo() / "new.json", "{}\n");
  EXPECT_EQ(Cli({"projects", "has-changes", id}).out,
            "{\"projectId\":\"" + id + "\",\"branchId\":\"master\",\"hasChanges\":true}\n");

  CliRun no_id = Cli({"projects", "has-changes", ""});
  // A missing id ends with status 1, unlike the typed validation errors above, which end with 2.
  EXPECT_EQ(no_id.status, 1);
  EXPECT_EQ(PerLine(no_id.err, "l[\"message\"]"), "projectID is required\n");

  // Without master: an empty branch, no changes, no file key.
  Git("git branch -m master other", Repo());
  CliRun masterless = Cli({"projects", "has-changes", id});
  EXPECT_EQ(masterless.status, 0) << masterless.err;
  EXPECT_EQ(masterless.out, "{\"projectId\":\"" + id + "\",\"branchId\":\"\",\"hasChanges\":false}\n");
  // The file's key appears in the answer because -f was given; the answer above, without the flag,
  // has none.
  EXPECT_EQ(Cli({"projects", "has-changes", id, "-f", "f1"}).out,
            "{\"projectId\":\"" + id + "\",\"branchId\":\"\",\"fileId\":\"f1\",\"hasChanges\":false}\n");
  EXPECT_EQ(Cli({"projects", "fetch", id}, "", "tolven").out, "{\"success\":true}\n");
  // With no branch to pull into, the answer is an empty list and not an error.
  EXPECT_EQ(Cli({"projects", "pull", id}).out, "[]\n");

  // rm needs no user; an unknown project counts as removed.
  token_.clear();
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    // A well-formed id that no project here has. The malformed one given to init above is refused
    // instead.
    CliRun unknown = On(road, {"projects", "rm", "0e2f3a4b-5c6d-4e7f-8a9b-0c1d2e3f4a5b"});
    EXPECT_EQ(unknown.out, "{\"success\":true}\n") << unknown.err;
  }
  CliRun removed = Cli({"projects", "rm", id});
  EXPECT_EQ(removed.out, "{\"success\":true}\n") << removed.err;
  EXPECT_FALSE(fs::exists(Repo()));
}

// Until the service installs a notifier for XD's inbound plug-in clients,
// its notifications also report that XD could not be reached; Sketch hears
// them either way.
bool AnsweredOrXDUnreachable(const CliRun& r, const std::string& ok) {
  // The text is looked for on both streams, as a failed notification may be told on either. Any
  // other answer than `ok` without this text counts as a failure.
  const std::string xd = "could not get plugin manager for bundleID com.adobe.xd: ";
  return r.out == ok || r.out.find(xd) != std::string::npos || r.err.find(xd) != std::string::npos;
}

// Sketch as a running application with the plug-in's socket served by the
// messaging tests' peer, which records what it hears.
class ProjectsNotifyTest : public ProjectsCommandsTest {
 protected:
  // The base class must set up first, since it creates the home. The application's bundle and the
  // listening peer are put in place here, but the application is not started, so a test can first
  // see what happens while it is not running.
  void SetUp() override {
    ProjectsCommandsTest::SetUp();
    const fs::path app = tmp_ / "apps/Sketch.app";
    testutil::WriteFileOrDie(app / "Contents/Info.plist",
                             "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                             "<key>CFBundleIdentifier</key><string>" +
                                 std::string(kSketch) +
                                 "</string>\n"
                                 "<key>CFBundleExecutable</key><string>Sketch</string>\n</dict>\n</plist>\n");
    // It has to do nothing but stay alive, so that it is seen as a running process.
    testutil::WriteFileOrDie(app / "Contents/MacOS/Sketch", "#!/bin/sh\nwhile :; do sleep 1; done\n");
    chmod((app / "Contents/MacOS/Sketch").c_str(), 0755);
    // Makes the commands look for applications under the test's directory. It works per command,
    // so each call that should find this Sketch has to pass env_.
    env_ = "VARNEL_APPLICATIONS_PATH=" + Quoted((tmp_ / "apps").string());
    const fs::path socket = home_ / ".varnel" / kSketch / "sketch.sock";
    fs::create_directories(socket.parent_path());
    peer_ = std::make_unique<plugin::client::internal::ChildProcess>(
        "exec /usr/bin/python3 " + Quoted((testutil::SourceDir() / "plugin/client/testdata/peer.py").string()) + " " +
        Quoted(socket.string()) + " finish-with:{} " + Quoted(record_.string()));
    // The peer creates its socket after starting up. Without this wait an early command could find
    // nobody listening, and its notification would be lost.
    ASSERT_TRUE(plugin::client::internal::WaitForFile(socket, std::chrono::seconds(30)));
  }
  // Started from its path inside the bundle, which ties the process to the application that env_
  // points to.
  void RunSketch() {
    sketch_ = std::make_unique<plugin::client::internal::ChildProcess>(
        "exec " + Quoted((tmp_ / "apps/Sketch.app/Contents/MacOS/Sketch").string()));
  }
  // The requests of the type the peer heard, their fields but the envelope's.
  std::string Heard(const std::string& type) {
    // No record yet means that nothing was heard. Otherwise there is one line per recorded
    // request: the chosen fields as sorted Python pairs, or "-" for a request of another type. A
    // comparison with one full line therefore also checks that exactly one request came and no
    // other.
    if (!fs::exists(record_)) return "";
    return PerLine(testutil::ReadFileOrDie(record_),
                   "sorted((k, v) for k, v in l.items() if k in (\"projectId\", \"branchId\", \"status\", "
                   "\"fileIds\", \"hasChanges\")) if l[\"_type\"] == \"" +
                       type + "\" else \"-\"");
  }
  // The same once the peer has heard a request of that type: notifications
  // go out without waiting for the plug-in's answer, so a command can end
  // before the peer has written down what it heard.
  std::string HeardOnceSent(const std::string& type) {
    (void)testutil::Eventually([&] { return Heard(type).find_first_not_of("-\n") != std::string::npos; });
    // Reads once more whatever the wait came to, so a request that did not arrive shows up as a
    // mismatch in the caller's check. The wait looks for something besides dashes and newlines,
    // because requests of other types fill the record with those.
    return Heard(type);
  }

  std::string env_;
  fs::path record_ = tmp_ / "heard";
  // Kept for the whole test: destroying a ChildProcess kills it. They go after TearDown has
  // stopped the service and before the base class's temporary directory is removed.
  std::unique_ptr<plugin::client::internal::ChildProcess> peer_, sketch_;
};

TEST_F(ProjectsNotifyTest, NotifyCommitReachesThePlugInOnBothRoads) {
  // Sketch is not running: nothing is delivered and that is fine.
  CliRun quiet = Cli({"projects", "notify-commit", kProjectID, "finished", "f1"}, env_);
  EXPECT_EQ(quiet.out, "{\"success\":true}\n") << quiet.err;
  // Heard and not HeardOnceSent, since there is nothing to wait for.
  EXPECT_EQ(Heard("notify-commit"), "");

  RunSketch();
  for (Road road : kRoads) {
    SCOPED_TRACE(Name(road));
    // Starts the record afresh, so that what is read below belongs to this command alone.
    fs::remove(record_);
    CliRun r =
        On(road, {"projects", "notify-commit", kProjectID, "finished", kFile1, kFile2, "--branch-id", "b1"}, env_);
    if (road == Road::kInProcess) {
      EXPECT_EQ(r.out, "{\"success\":true}\n") << r.err;
    }
    if (road == Road::kService) {
      EXPECT_TRUE(AnsweredOrXDUnreachable(r, "{\"success\":true}\n")) << r.out << r.err;
    }
    // The order of the file ids must be that of the command line; sorting applies to the fields
    // and not to the values in them.
    EXPECT_EQ(HeardOnceSent("notify-commit"), std::string("[('branchId', 'b1'), ('fileIds', ['") + kFile1 + "', '" +
                                                  kFile2 + "']), ('projectId', '" + kProjectID +
                                                  "'), ('status', 'finished')]\n");
  }
  fs::remove(record_);
  EXPECT_EQ(Cli({"projects", "notify-commit", kProjectID, "committing", "*"}, env_).out, "{\"success\":true}\n");
  // The star is passed on as it is, and a missing branch goes out as an empty string, not as null.
  EXPECT_EQ(HeardOnceSent("notify-commit"), std::string("[('branchId', ''), ('fileIds', ['*']), ('projectId', '") +
                                                kProjectID + "'), ('status', 'committing')]\n");
  fs::remove(record_);
  EXPECT_EQ(Cli({"projects", "notify-commit", kProjectID, "committing"}, env_).out, "{\"success\":true}\n");
  // Without file ids an empty list is sent. The has-changes notification below differs: there a
  // missing list is None.
  EXPECT_EQ(HeardOnceSent("notify-commit"), std::string("[('branchId', ''), ('fileIds', []), ('projectId', '") +
                                                kProjectID + "'), ('status', 'committing')]\n");

  // Argument checks come before anything is sent.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"projects", "notify-commit", kProjectID},
                                             {"projects", "notify-commit", "", "finished"},
                                             {"projects", "notify-commit", kProjectID, ""}}) {
    fs::remove(record_);
    CliRun r = Cli(args, env_);
    EXPECT_EQ(r.status, 2) << r.err;
    // Status missing, project empty and status empty are all the same kind of error.
    EXPECT_EQ(PerLine(r.err, "l[\"code\"]"), "args\n");
    EXPECT_FALSE(fs::exists(record_));
  }
}

TEST_F(ProjectsNotifyTest, HasChangesNotifiesThroughTheServiceOnly) {
  impl_ = "g2g";
  RunSketch();
  ASSERT_EQ(Cli({"projects", "init", kProjectID}, env_).status, 0);
  testutil::WriteFileOrDie(Repo() / "new.json", "{}\n");
  const std::string line =
      std::string("{\"projectId\":\"") + kProjectID + "\",\"branchId\":\"master\",\"hasChanges\":true}\n";
  // In-process the same answer is printed as through the service, but the plug-in hears nothing.
  EXPECT_EQ(Cli({"projects", "has-changes", kProjectID}, env_).out, line);
  EXPECT_EQ(Heard("notify-has-changes"), "");
  // Compared exactly, without the allowance for XD: the notification is a side effect here and
  // must not show in the query's answer.
  EXPECT_EQ(On(Road::kService, {"projects", "has-changes", kProjectID}, env_).out, line);
  EXPECT_EQ(HeardOnceSent("notify-has-changes"),
            std::string("[('branchId', 'master'), ('fileIds', None), ('hasChanges', True), "
                        "('projectId', '") +
                kProjectID + "')]\n");
  // A query that fails notifies nobody, though the notification's client
  // was being made while it ran.
  fs::remove(record_);
  // The id is well formed but belongs to no project, so the failure comes from the query itself
  // and not from the argument check.
  const CliRun failed = On(Road::kService, {"projects", "has-changes", "6f1c1a52-0000-4000-8000-0000000000ff"}, env_);
  EXPECT_EQ(failed.out, "");
  EXPECT_NE(failed.err.find("\"code\":\"not_found\""), std::string::npos) << failed.err;
  EXPECT_EQ(Heard("notify-has-changes"), "");

  struct Case {
    const char* name;
    Road road;
    std::vector<std::string> args;
    std::string out;
  };
  // The case that delivers a notification must stay last. The record is removed before each case,
  // and the check after the loop reads what the last one left.
  const Case cases[] = {
      {"no service",
       Road::kInProcess,
       {"True"},
       "{\"success\":false,\"error\":{\"message\":\"varneld is required\"}}\n"},
      {"not a boolean",
       Road::kService,
       {"yes"},
       "{\"success\":false,\"error\":{\"message\":\"status is not valid: parsing \\\"yes\\\": invalid syntax\"}}\n"},
      {"through the service",
       Road::kService,
       {"F", "--branch-id", "b2", "--file-ids", std::string(kFile1) + "," + kFile2},
       "{\"success\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(record_);
    std::vector<std::string> args = {"projects", "notify-has-changes", kProjectID};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = On(c.road, args, env_);
    // These failures are reported in the JSON on standard output, with exit status 0, unlike the
    // argument errors of notify-commit.
    EXPECT_EQ(r.status, 0) << r.err;
    // F is taken as the boolean false, which the check after the loop confirms with hasChanges
    // False, whereas yes is not accepted as a boolean.
    if (c.args[0] == "F") {
      EXPECT_TRUE(AnsweredOrXDUnreachable(r, c.out)) << r.out;
    } else {
      EXPECT_EQ(r.out, c.out);
    }
  }
  EXPECT_EQ(HeardOnceSent("notify-has-changes"),
            std::string("[('branchId', 'b2'), ('fileIds', ['" + std::string(kFile1) + "', '" + kFile2 +
                        "']), ('hasChanges', False), ('projectId', '") +
                kProjectID + "')]\n");
}

// With the service asked for but impossible to start, each command must fail and not fall back to
// working in-process. The project made first is the proof: it must come through the whole list
// unchanged, including rm and the repacks.
TEST_F(ProjectsCommandsTest, WithAServiceThatCannotStartNothingRunsInProcess) {
  ASSERT_EQ(Cli({"projects", "init", kProjectID}, "", "g2g").status, 0);
  const std::string head = Git("git rev-parse HEAD", Repo());
  // Handed to Cli directly. On would put the real service's path in the environment and start it.
  const std::string env = "VARNELD_BIN_PATH=" + Quoted((tmp_ / "no-varneld").string());
  const std::string id = kProjectID;
  struct Case {
    std::vector<std::string> args;
    std::string phrase;
  };
  const std::string plain = "could not create varneld client: ";
  const std::string notify = "could not create an varneld client.: ";
  // The two notification commands log their failure with another phrase than the rest; what is
  // printed to the user is the same for all.
  const Case cases[] = {
      {{"clone", id}, plain},
      {{"fetch", id}, plain},
      {{"push", id}, plain},
      {{"pull", id}, plain},
      {{"rm", id}, plain},
      {{"has-changes", id}, plain},
      {{"repack", id}, plain},
      {{"partial-repack", id}, plain},
      {{"cleanup"}, plain},
      {{"notify-commit", id, "finished"}, notify},
      {{"notify-has-changes", id, "true"}, notify},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const fs::path log = home_ / "Library/Application Support/Varnel/logs/cli.log";
    // The log of the previous command is removed, so that the phrase found below was written by
    // this one.
    fs::remove(log);
    std::vector<std::string> args = {"--varneld", "projects"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CliRun r = Cli(args, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    // The line names the cause; the log has the whole failure.
    EXPECT_EQ(PerLine(r.err, "l[\"code\"], l[\"message\"]"),
              "exception fork/exec " + (tmp_ / "no-varneld").string() + ": No such file or directory\n");
    // -F takes the phrase literally, so its dots and slash have no special meaning. grep ends with
    // 0 when it finds a match and with an error when the phrase or the whole file is missing.
    EXPECT_EQ(testutil::Run("grep -F " + Quoted("Message: " + c.phrase + "varneld failed to re/start") + " " +
                            Quoted(log.string()))
                  .exit_code,
              0);
  }
  // The project is as it was.
  EXPECT_EQ(Git("git rev-parse HEAD", Repo()), head);
  // Status 1 is git's answer for a missing key, so the fetch did not get as far as writing its
  // drafts flag.
  EXPECT_EQ(testutil::Run("git config --get flags.drafts", Repo()).exit_code, 1);
}

TEST_F(ProjectsCommandsTest, AServiceKilledMidCloneFailsCleanlyAndIsTakenOver) {
  // The remote holds the first pack request until told to go on.
  const fs::path upload = tmp_ / "upload", release = tmp_ / "release";
  // The handler marks the arrival of a pack request with the upload file and then looks for the
  // release file up to 2400 times, 0.05 seconds apart, so for about 120 seconds. Returning None
  // leaves the answer to the server itself. Once the release file exists requests are no longer
  // held, which lets the second clone below pass through.
  testutil::HttpServer throttled({.git_root = remote_.root.path(),
                                  .token = kToken,
                                  .handler = "import os, time\n"
                                             "def handle(req):\n"
                                             "    if req.method == 'POST' and req.path.endswith('/git-upload-pack'):\n"
                                             "        open(" +
                                             base::Quote(upload.string()) +
                                             ", 'w').close()\n"
                                             "        for _ in range(2400):\n"
                                             "            if os.path.exists(" +
                                             base::Quote(release.string()) +
                                             "):\n"
                                             "                break\n"
                                             "            time.sleep(0.05)\n"
                                             "    return None\n"});
  remote_url_ = throttled.URL();
  CliRun cut{};
  // The command blocks until the clone ends, so it needs a thread of its own while this one kills
  // the service. `cut` is written there and must not be read before the join.
  std::thread clone([&] { cut = On(Road::kService, {"projects", "clone", kProjectID}); });
  // The mark shows that the service is in the middle of the clone, which is when the kill is
  // wanted.
  const bool held = plugin::client::internal::WaitForFile(upload, std::chrono::seconds(120));
  const int pid = held ? ServicePid() : 0;
  // The check on pid matters: kill with 0 would signal the test's own process group.
  if (pid > 0) ::kill(pid, SIGKILL);
  // Released and joined before any ASSERT. An early return would destroy a thread that can still
  // be joined, which ends the whole program, and the held request would keep waiting.
  testutil::WriteFileOrDie(release, "");
  clone.join();
  ASSERT_TRUE(held) << cut.out << cut.err;
  ASSERT_GT(pid, 0);

  EXPECT_EQ(cut.status, 1) << cut.out;
  // No success line may have been printed before the connection broke.
  EXPECT_EQ(cut.out.find("\"success\""), std::string::npos) << cut.out;
  // One line of error, so the broken call is reported once and without a trace of the retry or
  // clean-up around it.
  ASSERT_EQ(testutil::Lines(cut.err).size(), 1u) << cut.err;
  EXPECT_EQ(PerLine(cut.err, "l[\"code\"], l[\"message\"].startswith(\"rpc error: code = \")"), "exception True\n")
      << cut.err;
  // The project is absent or sound.
  if (fs::exists(Repo())) Git("git fsck --full", Repo());

  // The next command takes the dead instance over.
  CliRun again = On(Road::kService, {"projects", "clone", kProjectID});
  // service_started_ is still true, so On starts nothing here; it is the command that has to
  // notice the dead instance and replace it.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(testutil::Lines(again.out).back(), "{\"success\":true}");
  Git("git fsck --full", Repo());
  // A different process id shows that a new instance is serving and that the killed one's record
  // is no longer believed.
  EXPECT_NE(ServicePid(), pid);
}

}  // namespace
}  // namespace cli::cmd

// The real program as a child: its lines, statuses, signals and limits.
#include <fcntl.h>
#include <sys/resource.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json/value.h"
#include "testutil/capture_server.h"
#include "testutil/testutil.h"

extern char** environ;

namespace cli {
namespace {

namespace fs = std::filesystem;
using base::json::Map;
using base::json::Value;

std::string Quoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One run of varnel-cli in a home of its own; standard output and error go
// to files so that nothing blocks.
class Child {
 public:
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
        const std::string& prefix = "") {
    std::string cmd = "cd " + Quoted(dir_.path().string()) + " && export HOME=" + Quoted((dir_ / "home").string()) +
                      " RAVEN_DSN= APP_ENV= JAEGER_AGENT_HOST=";
    for (const auto& e : env) {
      size_t eq = e.find('=');
      cmd += " " + e.substr(0, eq) + "=" + Quoted(e.substr(eq + 1));
    }
    cmd += " && exec " + prefix + " " + Quoted(VARNEL_CLI_PATH);
    for (const auto& a : args) cmd += " " + Quoted(a);
    cmd += " > out 2> err";
    fs::create_directories(dir_ / "home");
    const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  pid_t Pid() const { return pid_; }
  // The exit status (128 + signal for a signal).
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::string Out() const { return testutil::ReadFileOrDie(dir_ / "out"); }
  std::string Err() const { return testutil::ReadFileOrDie(dir_ / "err"); }
  const testutil::TempDir& Dir() const { return dir_; }

 private:
  testutil::TempDir dir_;
  pid_t pid_ = 0;
};

struct Outcome {
  int status;
  std::string out, err;
};
Outcome RunCli(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  Child c(args, env);
  int status = c.Wait();
  return {status, c.Out(), c.Err()};
}

// python3's json module reads every line of the text; returns each object
// it read, re-encoded with sorted keys.
std::vector<std::string> PythonLines(const std::string& text) {
  testutil::TempDir dir;
  testutil::WriteFileOrDie(dir / "in", text);
  std::string out = testutil::MustRun(
      "python3 -c 'import json,sys\nfor l in open(\"in\").read().splitlines(): "
      "print(json.dumps(json.loads(l), sort_keys=True, separators=(\",\",\":\")))'",
      dir.path());
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(Cli, VersionHelpAndParseFailures) {
  Outcome v = RunCli({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, std::string("varnel-cli version ") + VARNEL_VERSION + "\n");
  EXPECT_EQ(RunCli({"-v"}).out, v.out);

  Outcome root = RunCli({});
  EXPECT_EQ(root.status, 0);
  EXPECT_NE(root.out.find("varnel-cli"), std::string::npos);
  EXPECT_EQ(root.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string line;  // as python3 re-encodes it
    int status;
  };
  const Case kCases[] = {
      {{"system", "app-path"}, R"({"code":"args","message":"Arg error: accepts 1 arg(s), received 0"})", 2},
      {{"report", "x"}, R"({"code":"args","message":"Arg error: accepts 2 arg(s), received 1"})", 2},
      // A mistaken command line is the user's, not an internal failure.
      {{"system", "app-path", "a", "--nope=1"}, R"({"code":"args","message":"Arg error: unknown flag: --nope"})", 2},
      {{"--debug", "system", "app-path", "a", "-q"},
       R"({"code":"args","message":"Arg error: unknown shorthand flag: \"q\" in -q"})", 2},
      {{"system", "bogus"},
       R"({"code":"args","message":"Arg error: unknown command \"bogus\" for \"varnel-cli system\""})", 2},
      {{"report", "a", "b", "--store"}, R"({"code":"args","message":"Arg error: flag needs an argument: --store"})", 2},
  };
  std::string errors;
  std::vector<std::string> want;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    Outcome r = RunCli(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, "");
    errors += r.err;
    want.push_back(c.line);
  }
  EXPECT_EQ(PythonLines(errors), want);

  // The raw --pretty indents even a line of a command line that did not parse.
  Outcome pretty = RunCli({"--pretty", "--nope"});
  EXPECT_EQ(pretty.err, "{\n\t\"code\": \"args\",\n\t\"message\": \"Arg error: unknown flag: --nope\"\n}\n");
}

// The user's token reaches varnel-cli, and the service it starts, in the
// environment: the started program's argument list, which every local user
// can read, never holds it. --user-token is still taken, and wins.
TEST(Cli, TokenTravelsInTheEnvironment) {
  EXPECT_NE(RunCli({"--help"}).out.find("VARNELD_USER_TOKEN"), std::string::npos);

  // A stand-in service that notes its own argument list and its token.
  testutil::TempDir bin;
  const fs::path varneld = bin / "varneld";
  testutil::WriteFileOrDie(varneld, R"(#!/bin/sh
d=$(dirname "$0")
tr '\0' ' ' < /proc/$$/cmdline > "$d/cmdline"
printf '%s' "${VARNELD_USER_TOKEN-(unset)}" > "$d/token"
exit 1
)");
  fs::permissions(varneld, fs::perms::owner_all);
  struct Case {
    const char* name;
    std::vector<std::string> flags, env;
    std::string token;  // what the service gets
  };
  const Case kCases[] = {
      {"environment", {}, {"VARNELD_USER_TOKEN=s3cret-env"}, "s3cret-env"},
      {"flag", {"--user-token", "s3cret-flag"}, {}, "s3cret-flag"},
      {"flag and environment", {"--user-token", "s3cret-flag"}, {"VARNELD_USER_TOKEN=s3cret-env"}, "s3cret-flag"},
      {"neither", {}, {}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    fs::remove(bin / "token");
    std::vector<std::string> env = c.env;
    env.push_back("VARNELD_BIN_PATH=" + varneld.string());
    std::vector<std::string> args = {"--varneld", "--user-id", "u1", "--user-name", "Una"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.insert(args.end(), {"projects", "push", "0c9a3d2e-4b5f-4e61-9a7b-8c9d0e1f2a3b"});
    Outcome r = RunCli(args, env);
    if (c.token.empty()) {
      // Without a token the command stops before it starts anything.
      EXPECT_NE(r.err.find("Valid user required. Missing: token"), std::string::npos) << r.err;
      EXPECT_FALSE(fs::exists(bin / "token"));
      continue;
    }
    ASSERT_TRUE(fs::exists(bin / "token")) << r.err;
    EXPECT_EQ(testutil::ReadFileOrDie(bin / "token"), c.token);
    const std::string cmdline = testutil::ReadFileOrDie(bin / "cmdline");
    EXPECT_NE(cmdline.find(" start -d "), std::string::npos) << cmdline;
    EXPECT_EQ(cmdline.find("s3cret"), std::string::npos) << cmdline;
  }
}

// What every run pays for before main: the libraries that only some
// commands need (the PDF reader's qpdf and GnuTLS, Kerberos under GSSAPI,
// libcurl, librnp) are opened when first used, not loaded at start; outside
// the sanitizer builds the C++ library, and fmt with it, is linked in.
TEST(Cli, StartsWithoutTheLibrariesOfFewCommands) {
  const std::string loaded = testutil::MustRun("ldd " + Quoted(VARNEL_CLI_PATH));
  std::vector<std::string> absent = {"libqpdf", "libgnutls", "libgssapi_krb5", "libkrb5", "libcurl", "librnp", "libgit2"};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  absent.insert(absent.end(), {"libstdc++", "libgcc_s", "libfmt", "libspdlog"});
#endif
  for (const std::string& lib : absent) {
    EXPECT_EQ(loaded.find(lib), std::string::npos) << lib << " in\n" << loaded;
  }
}

TEST(Cli, AppPathFindsStandInBundles) {
  testutil::TempDir apps;
  testutil::WriteFileOrDie(apps / "Tool.app/Contents/Info.plist",
                           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
                           "<key>CFBundleIdentifier</key><string>com.example.tool</string>\n</dict>\n</plist>\n");
  const std::string env = "VARNEL_APPLICATIONS_PATH=" + apps.path().string();

  Outcome found = RunCli({"system", "app-path", "com.example.tool"}, {env});
  EXPECT_EQ(found.status, 0);

  // Switches take =false; global flags come after the subcommand too.
  Outcome indented = RunCli({"system", "app-path", "com.example.tool", "--pretty", "--pretty-indent", "\\u0020\\u0020"},
                        {env});
  EXPECT_EQ(indented.out, "{\n  \"path\": \"" + (apps / "Tool.app").string() + "\"\n}\n");
  Outcome backslash = RunCli({"system", "app-path", "com.example.tool", "--pretty", "--pretty-indent", "\\"}, {env});
  EXPECT_EQ(backslash.out, "{\n\t\"path\": \"" + (apps / "Tool.app").string() + "\"\n}\n");
  EXPECT_EQ(RunCli({"system", "app-path", "com.example.tool", "--pretty=false"}, {env}).out, found.out);

  Outcome missing = RunCli({"system", "app-path", "com.example.absent"}, {env});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(PythonLines(found.out + missing.err),
            (std::vector<std::string>{"{\"path\":\"" + (apps / "Tool.app").string() + "\"}",
                                      R"({"code":"not_found","message":"The requested resource couldn't be found."})"}));
}

// An application id that names no reporter is the caller's mistake, not a
// crash to report.
TEST(Cli, ReportUnknownAppIsAValidationError) {
  testutil::CaptureServer server;
  Outcome r = RunCli({"report", "other", "m"}, {"RAVEN_DSN=" + server.Dsn()});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(PythonLines(r.err),
            std::vector<std::string>{R"({"code":"validation_error","field":"app-id","message":"unknown app"})"});
  EXPECT_EQ(server.Count(), 0);
}

TEST(Cli, ReportReachesTheSketchPluginProject) {
  testutil::CaptureServer server;
  Outcome r = RunCli({"report", "varnel-sketch-plugin", "boom", "--level", "warn", "-u", R"({"id":"u1"})", "--context",
                  R"({"env":"beta","release":"1.2","fingerprint":"a,b","os":"14"})", "--user-id", "cli-user"},
                 {"VARNEL_SKETCH_PLUGIN_DSN=" + server.Dsn()});
  EXPECT_EQ(r.status, 0) << r.err;
  auto [request, event] = server.Event(1);
  Value e(event);
  auto text = [&](std::initializer_list<std::string_view> path) {
    const Value* v = e.FindPath(path);
    return v && v->IsText() ? v->AsText() : std::string("<missing>");
  };
  EXPECT_EQ(text({"level"}), "warning");
  EXPECT_EQ(text({"message"}), "boom");
  EXPECT_EQ(text({"user", "id"}), "u1");
  EXPECT_EQ(text({"environment"}), "beta");
  EXPECT_EQ(text({"release"}), "1.2");
  EXPECT_EQ(text({"contexts", "os", "os"}), "14");
  const Value* fp = e.FindPath({"fingerprint"});
  ASSERT_TRUE(fp && fp->IsList());
  EXPECT_EQ(fp->AsList(), (base::json::List{"a", "b"}));
  EXPECT_NE(text({"extra", "command"}), "<missing>") << "the process-wide scope completes the event";
  EXPECT_EQ(PythonLines(r.out), std::vector<std::string>{"{\"reportId\":\"" + text({"event_id"}) + "\"}"});

  // A flag that is not a JSON object is an unexpected failure.
  Outcome bad = RunCli({"report", "varnel-sketch-plugin", "m", "-u", "{"}, {"VARNEL_SKETCH_PLUGIN_DSN=" + server.Dsn()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("\"code\":\"exception\""), std::string::npos) << bad.err;
}

// Waits until the child has the file open in the given state, reading /proc.
std::string ReadProc(pid_t pid, const char* what) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + what);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Cli, SignalEndsAHangingReportAtOnceAndLimitIsRaised) {
  testutil::CaptureServer silent(/*silent=*/true);
  rlimit hard{};
  getrlimit(RLIMIT_NOFILE, &hard);
  const bool can_raise = hard.rlim_max >= 10240;
  Child c({"report", "varnel-sketch-plugin", "m"}, {"VARNEL_SKETCH_PLUGIN_DSN=" + silent.Dsn()},
          "prlimit --nofile=256:" + std::to_string(hard.rlim_max));
  // Wait until the program itself runs (not the shell or prlimit before it
  // exec) and has raised its limit: a sanitized build on a busy machine takes
  // seconds to get there.
  std::string limits;
  for (int i = 0; i < 1200; ++i) {
    std::string exe;
    std::error_code ec;
    exe = fs::read_symlink("/proc/" + std::to_string(c.Pid()) + "/exe", ec).string();
    if (exe == fs::path(VARNEL_CLI_PATH).string()) {
      limits = ReadProc(c.Pid(), "limits");
      if (limits.find("Max open files            10240") != std::string::npos) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (can_raise) {
    EXPECT_NE(limits.find("Max open files            10240"), std::string::npos) << limits;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the report is on its way
  kill(c.Pid(), SIGTERM);
  kill(c.Pid(), SIGTERM);
  EXPECT_EQ(c.Wait(), 1);
  EXPECT_EQ(c.Out(), "");
  EXPECT_EQ(c.Err(), "");
}

}  // namespace
}  // namespace cli

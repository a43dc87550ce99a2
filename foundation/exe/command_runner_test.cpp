/*
 * Runs real shell commands through the default runner and checks outputs, error texts and
 * payloads. Beyond plain results it covers argument passing, environment replacement, start
 * failures, outputs larger than a pipe, and cancellation with a grandchild still alive.
 */
#include "foundation/exe/command_runner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "testutil/testutil.h"

namespace foundation::exe {
namespace {

TEST(CommandRunner, OutputsAndExitStatuses) {
  struct Case {
    std::string name, script;
    std::string output, error_output;
    std::string exec_error;  // "" for success
    std::string run_error;
    // Compared only when the run failed; -1 marks death by a signal.
    int exit_code;
  };
  // The first two rows show that a single line feed is cut: "ok\n\n" comes back as "ok\n". The two
  // failure rows show when Run prefers the program's own words to the exit status.
  const Case kCases[] = {
      {"ok", "printf 'ok\\n'", "ok", "", "", "", 0},
      {"two line feeds", "printf 'ok\\n\\n'", "ok\n", "", "", "", 0},
      {"carriage return stays", "printf 'ok \\r\\n'", "ok \r", "", "", "", 0},
      {"failure with words", "echo 'bad thing' >&2; exit 1", "", "bad thing", "exit status 1", "bad thing", 1},
      {"failure without words", "echo partial; exit 3", "partial", "", "exit status 3", "exit status 3", 3},
      {"success with words", "echo warn >&2; echo done", "done", "warn", "", "", 0},
      {"killed by a signal", "kill -TERM $$", "", "", "signal: terminated", "signal: terminated", -1},
  };
  DefaultCommandRunner runner;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ExecResult r = runner.Exec("sh", {"-c", c.script});
    EXPECT_EQ(r.output, c.output);
    EXPECT_EQ(r.error_output, c.error_output);
    EXPECT_EQ(r.error ? r.error.Message() : "", c.exec_error);
    if (r.error) {
      const ExitStatus* status = base::As<ExitStatus>(r.error);
      // Stops the test before a null payload would be read on the next line.
      ASSERT_NE(status, nullptr);
      EXPECT_EQ(status->exit_code, c.exit_code);
    }
    auto run = runner.Run("sh", {"-c", c.script});
    EXPECT_EQ(run ? "" : run.error().Message(), c.run_error);
    if (run) {
      EXPECT_EQ(*run, c.output);
    }
  }
}

TEST(CommandRunner, ArgumentsReachTheProgramUnchanged) {
  DefaultCommandRunner runner;
  // printf repeats its format for each further argument, so the five after "%s|" each come back
  // followed by a bar. A shell in between would have expanded $HOME, run the echo, or lost the
  // empty argument.
  std::vector<std::string> args = {"%s|", "a b", "$HOME", "; echo no", "", "'q'"};
  auto out = runner.Run("printf", args);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "a b|$HOME|; echo no||'q'|");
}

TEST(CommandRunner, EnvironmentOption) {
  DefaultCommandRunner runner;
  ::setenv("VARNEL_RUNNER_TEST_KEEP", "kept", 1);
  ::setenv("VARNEL_RUNNER_TEST_SWAP", "old", 1);
  // grep counts the entries named VARNEL_RUNNER_TEST_SWAP in the child's environment; a count of 2
  // would mean that the inherited one was kept beside the new one.
  auto out = runner.RunWithOptions({}, "sh",
                                   {"-c",
                                    "printf '%s|%s|%s|' \"$VARNEL_RUNNER_TEST_KEEP\" \"$VARNEL_RUNNER_TEST_SWAP\" "
                                    "\"$VARNEL_RUNNER_TEST_NEW\"; env | grep -c '^VARNEL_RUNNER_TEST_SWAP='"},
                                   {.Env = {"VARNEL_RUNNER_TEST_SWAP=new", "VARNEL_RUNNER_TEST_NEW=a=b c"}});
  ASSERT_TRUE(out) << out.error().Message();
  // Replaced, not doubled; a value may hold "=" and blanks.
  EXPECT_EQ(*out, "kept|new|a=b c|1");
  // Without the option the inherited environment is used as it is.
  auto plain = runner.RunWithOptions({}, "sh", {"-c", "printf %s \"$VARNEL_RUNNER_TEST_SWAP\""}, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "old");
  ::unsetenv("VARNEL_RUNNER_TEST_KEEP");
  ::unsetenv("VARNEL_RUNNER_TEST_SWAP");
}

TEST(CommandRunner, StartFailures) {
  DefaultCommandRunner runner;
  // Without a slash the name goes through the PATH search and fails there, before anything is
  // spawned.
  ExecResult missing = runner.Exec("no-such-program-varnel", {});
  EXPECT_EQ(missing.error.Message(), "exec: \"no-such-program-varnel\": executable file not found in $PATH");
  // With a slash the path is not checked beforehand, so the failure comes from the spawn itself.
  // The message names the path only and leaves the arguments out.
  ExecResult bad_path = runner.Exec("/nonexistent/prog", {"--user-token", "secret"});
  EXPECT_EQ(bad_path.error.Message(), "fork/exec /nonexistent/prog: No such file or directory");
  EXPECT_TRUE(bad_path.output.empty() && bad_path.error_output.empty());
}

TEST(CommandRunner, FullPipesNeverStall) {
  // More than a pipe holds on standard output while standard error is still
  // open, then the same on standard error.
  DefaultCommandRunner runner;
  // Both amounts exceed the usual 65536 bytes of a Linux pipe. A runner that drained standard
  // error first would stall on the first part, and one that drained standard output first would
  // stall on the second.
  ExecResult r =
      runner.Exec("sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' a; head -c 200000 /dev/zero | tr '\\0' b >&2"});
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(r.output, std::string(300000, 'a'));
  EXPECT_EQ(r.error_output, std::string(200000, 'b'));
}

TEST(CommandRunner, CancelKillsTheChild) {
  DefaultCommandRunner runner;
  testutil::TempDir dir;
  // A grandchild keeps the pipes open: the call still ends with the child.
  std::string script = "echo started > '" + (dir / "mark").string() + "'; sleep 60 & sleep 60";
  // The cancelling thread waits for the mark file, so the context ends while the shell is running
  // and not before it starts.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::jthread canceler([&, cancel = cancel] {
    while (!std::filesystem::exists(dir / "mark")) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel();
  });
  // The background sleep inherits both pipes and outlives the shell, so end of file would take up
  // to a minute. The call returns sooner because the loop stops once the killed child is gone.
  auto r = runner.RunWithContext(ctx, "sh", {"-c", script});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "signal: killed");

  // The same context has ended already, so the result is its own error, not "signal: killed", and
  // the echo never runs.
  auto already = runner.ExecWithContext(ctx, "sh", {"-c", "echo never"});
  EXPECT_TRUE(base::Is(already.error, base::ErrCanceled));
  EXPECT_TRUE(already.output.empty());
}

}  // namespace
}  // namespace foundation::exe

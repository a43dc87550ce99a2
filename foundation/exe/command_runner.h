// Runs one external program to its end and returns what it printed.
//
// The program is looked up on PATH when its name holds no "/"; the arguments
// reach it one by one with no shell in between; it inherits the environment
// and working folder, reads from the null device, and both outputs are
// collected concurrently. One trailing line feed is removed from each output.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace foundation::exe {

inline const base::Error ErrNotFound = base::Error::New("executable file not found in $PATH");

// The program's path: a name without "/" is looked up in the folders of
// PATH (the first executable regular file wins); any other is given back
// unchanged. Failure: "exec: %q: executable file not found in $PATH"
// (ErrNotFound).
base::Result<std::string> LookPath(const std::string& program);

// posix_spawn of `path`, the child starting with default signal handling
// and no signal blocked whatever this process's threads block or handle;
// 0 or the error number.
int Spawn(pid_t* pid, const std::string& path, const posix_spawn_file_actions_t* actions, char* const argv[],
          char* const envp[]);

// What Exec gives: both outputs (less one trailing line feed each) and the
// failure of starting, reading or waiting, or an ExitStatus failure.
struct ExecResult {
  std::string output;        // standard output
  std::string error_output;  // standard error
  base::Error error;
};

// The payload of a program that did not exit with status 0: "exit status 3"
// (exit_code 3, signal 0) or "signal: killed" (exit_code -1, signal 9).
struct ExitStatus {
  int exit_code;
  int signal;
};

// Extra settings of one run.
struct ExecOptions {
  // "NAME=value" entries added to the inherited environment, each replacing
  // an inherited entry of its name. Values that must not show in the argument
  // list (which any local user reads) travel this way.
  std::vector<std::string> Env;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  virtual ExecResult Exec(const std::string& program, const std::vector<std::string>& args) = 0;
  // As Exec; the program is killed when the context ends, and the result is
  // then the killed program's report ("signal: killed").
  virtual ExecResult ExecWithContext(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) = 0;
  // The standard output; a failed program that printed on its standard error
  // fails with exactly that text, else with Exec's failure.
  virtual base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) = 0;
  virtual base::Result<std::string> RunWithContext(const base::Context& ctx, const std::string& program,
                                                   const std::vector<std::string>& args) = 0;
  // ExecWithContext and RunWithContext with the extra settings.
  virtual ExecResult ExecWithOptions(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args, const ExecOptions& options) = 0;
  virtual base::Result<std::string> RunWithOptions(const base::Context& ctx, const std::string& program,
                                                   const std::vector<std::string>& args,
                                                   const ExecOptions& options) = 0;
};

class DefaultCommandRunner final : public CommandRunner {
 public:
  ExecResult Exec(const std::string& program, const std::vector<std::string>& args) override;
  ExecResult ExecWithContext(const base::Context& ctx, const std::string& program,
                             const std::vector<std::string>& args) override;
  base::Result<std::string> Run(const std::string& program, const std::vector<std::string>& args) override;
  base::Result<std::string> RunWithContext(const base::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args) override;
  ExecResult ExecWithOptions(const base::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                             const ExecOptions& options) override;
  base::Result<std::string> RunWithOptions(const base::Context& ctx, const std::string& program,
                                           const std::vector<std::string>& args, const ExecOptions& options) override;
};

// The runner that the services use when they are given none.
CommandRunner& Default();

}  // namespace foundation::exe

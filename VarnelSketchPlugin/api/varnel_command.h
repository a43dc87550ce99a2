// One run of varnel-cli as a child process: an argument vector (never a shell
// line), both outputs drained at once, a time limit, and the JSON the program
// printed: its error object on standard error, else its result on standard
// output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace foundation::exe {
class CommandRunner;
}
namespace sketchplugin::hostapi {
class Host;
}

namespace sketchplugin::api {

inline constexpr std::chrono::milliseconds kDefaultCommandTimeLimit = std::chrono::seconds(600);

// A run that passed its time limit; the child was killed.
inline const base::Error ErrCommandTimedOut = base::Error::New("varnel-cli did not finish in time and was stopped");
// A run that exited non-zero without a JSON error object; the text names the status.
inline const base::Error ErrCommandFailed = base::Error::New("varnel-cli failed");

// Where and how a run happens.
struct CommandEnvironment {
  hostapi::Host* host = nullptr;  // shows the missing-program alert; none shows nothing
  std::string cli_path;
  std::chrono::milliseconds time_limit = kDefaultCommandTimeLimit;
  foundation::exe::CommandRunner* runner = nullptr;  // the default runner when none
};

class VarnelCommand {
 public:
  static VarnelCommand CommandWithArgs(std::string command, std::vector<std::string> args);

  // The decoded error object of standard error when there is one, else the
  // decoded result of standard output (a single document, or the last JSON
  // line after progress lines); none when the program is missing (an alert
  // is shown) or standard output holds no JSON. Fails with ErrCommandTimedOut
  // past the time limit, with "varnel-cli exited with status N" for a
  // non-zero exit without an error object, and with the runner's failure
  // when the program could not be started.
  base::Result<std::optional<base::json::Value>> Run(const CommandEnvironment& env);

  const std::string& Command() const { return command_; }
  const std::vector<std::string>& Args() const { return args_; }
  // The complete outputs of the child.
  const std::string& Stdout() const { return stdout_; }
  const std::string& Stderr() const { return stderr_; }
  const std::optional<base::json::Value>& SuccessResponse() const { return success_response_; }
  const std::optional<base::json::Value>& ErrorResponse() const { return error_response_; }

 private:
  VarnelCommand(std::string command, std::vector<std::string> args)
      : command_(std::move(command)), args_(std::move(args)) {}

  std::string command_;
  std::vector<std::string> args_;
  std::string stdout_, stderr_;
  std::optional<base::json::Value> success_response_, error_response_;
};

// One JSON document (an object or an array at the top), or else the last
// line that is one; none when there is neither.
std::optional<base::json::Value> DecodeCommandOutput(std::string_view output);

}  // namespace sketchplugin::api

/*
 * Runs the command-line program once and turns its two output streams into one JSON answer. Run
 * checks that the program exists, executes it under a deadline, stores both streams, then judges
 * them in a fixed order: timeout, failure to start, JSON on standard error, exit status, JSON on
 * standard output. The first match decides what the caller gets. DecodeCommandOutput serves both
 * streams, and the stored output and responses stay readable on the command object afterwards.
 */
#include "VarnelSketchPlugin/api/varnel_command.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include <filesystem>

#include "VarnelSketchPlugin/hostapi/host.h"
#include "VarnelSketchPlugin/hostapi/queue.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "base/context.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "foundation/exe/command_runner.h"

namespace sketchplugin::api {
namespace {

std::optional<base::json::Value> DecodeDocument(std::string_view text) {
  auto value = base::json::Decode(text, {.keep_integers = true});
  // A bare number, string or boolean is valid JSON but is rejected here, so a progress line such
  // as 42 cannot pass for a result.
  if (!value || !(value->IsMap() || value->IsList())) return std::nullopt;
  return std::move(*value);
}

std::string Describe(const base::json::Value& value) {
  auto text = base::json::Encode(value);
  return text ? *text : std::string();
}

void ShowMissingProgramAlert(hostapi::Host& host) {
  // The alert is queued and Run returns without waiting for it. The task holds a reference, so the
  // host must outlive the queued work.
  host.Queues().MainQueue().Async([&host] {
    host.RunModalAlert({.message_text = "Could not find Varnel. Please ensure it is installed in your Applications folder.",
                        .informative_text = "",
                        .buttons = {"Okay"}});
  });
}

}  // namespace

std::optional<base::json::Value> DecodeCommandOutput(std::string_view output) {
  if (auto whole = DecodeDocument(output)) return whole;
  // Progress lines come ahead of the result: the result is the last line.
  size_t end = output.size();
  // Walks the lines backwards. For "a\n{}\n" (size 5) the first pass finds the newline at 4 and an
  // empty line, so end becomes 4; the second finds the newline at 1 and yields "{}" from offset 2.
  while (end > 0) {
    size_t start = output.rfind('\n', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string_view line = output.substr(start, end - start);
    // The last non-blank line alone decides: if it is not a JSON object or array, earlier lines
    // are not tried.
    if (line.find_first_not_of(" \t\r") != std::string_view::npos) return DecodeDocument(line);
    end = start == 0 ? 0 : start - 1;
  }
  return std::nullopt;
}

VarnelCommand VarnelCommand::CommandWithArgs(std::string command, std::vector<std::string> args) {
  return VarnelCommand(std::move(command), std::move(args));
}

base::Result<std::optional<base::json::Value>> VarnelCommand::Run(const CommandEnvironment& env) {
  std::vector<std::string> argv{command_};
  argv.insert(argv.end(), args_.begin(), args_.end());
  logging::Logger()->info("[Command] Running CLI command {} {}", env.cli_path, fmt::join(argv, " "));

  std::error_code ec;
  // With the error code overload a failed lookup does not throw; it counts as a missing program.
  if (env.cli_path.empty() || !std::filesystem::exists(env.cli_path, ec)) {
    if (env.host) ShowMissingProgramAlert(*env.host);
    return std::nullopt;
  }

  foundation::exe::CommandRunner& runner = env.runner ? *env.runner : foundation::exe::Default();
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), env.time_limit);
  foundation::exe::ExecResult result = runner.ExecWithOptions(ctx, env.cli_path, argv, {});
  // A child that ended by itself just as the time ran out has not timed out.
  const bool timed_out = result.error && base::Is(ctx.Err(), base::ErrDeadlineExceeded);
  cancel();
  stdout_ = std::move(result.output);
  stderr_ = std::move(result.error_output);

  if (timed_out) {
    logging::Logger()->error("[Command] Varnel command {} stopped after {} ms", command_, env.time_limit.count());
    return std::unexpected(base::Error::WithCause(
        fmt::format("varnel-cli did not finish within {} s and was stopped", env.time_limit.count() / 1000.0),
        ErrCommandTimedOut));
  }
  // An ExitStatus means the program ran and ended badly; any other error means it could not be
  // run. The bad exit is held back until standard error has been searched for a more precise JSON
  // error.
  const auto* status = base::As<foundation::exe::ExitStatus>(result.error);
  if (result.error && !status) return std::unexpected(base::Wrap(result.error, "could not run varnel-cli"));

  // JSON here wins even when the exit status is zero. It is returned as a value, not as a failure,
  // so callers tell it from a result through ErrorResponse().
  if (auto error = DecodeCommandOutput(stderr_)) {
    logging::Logger()->error("[Command] Varnel command error {}", Describe(*error));
    error_response_ = *error;
    return std::move(*error);
  }
  // Standard output is not decoded after a failed exit, so a partial result is never returned as
  // success.
  if (status) {
    std::string text = status->signal != 0 ? "varnel-cli was stopped by signal " + std::to_string(status->signal)
                                           : "varnel-cli exited with status " + std::to_string(status->exit_code);
    logging::Logger()->error("[Command] Varnel command {} failed: {}", command_, text);
    return std::unexpected(base::Error::WithCause(std::move(text), ErrCommandFailed));
  }
  if (auto success = DecodeCommandOutput(stdout_)) {
    success_response_ = *success;
    return std::move(*success);
  }
  return std::nullopt;
}

}  // namespace sketchplugin::api

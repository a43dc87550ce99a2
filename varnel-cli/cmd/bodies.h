// Small pieces that command bodies share: the command's span around a body,
// the body's result with its project, and the "main" alias of master.
#pragma once

#include <functional>
#include <string>

#include "foundation/tracing/tracing.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/process.h"

namespace cli::cmd {

// Runs a body under the command's span.
inline Body Spanned(std::function<BodyResult(const base::Context&, const Args&)> body) {
  return [body = std::move(body)](Command& cmd, const Args& args) {
    auto [span, ctx] = StartNewCLISpan(cmd.Context(), CommandFullName(cmd.FullPath()));
    foundation::tracing::FinishOnExit finish(span);
    return body(ctx, args);
  };
}

inline BodyResult Failed(const std::string& project_id, base::Error err) {
  return {.Info = CmdInfo{project_id}, .Err = std::move(err)};
}
inline BodyResult Succeeded(const std::string& project_id, cmdfmt::CliResponse response) {
  return {.Info = CmdInfo{project_id}, .Response = std::move(response)};
}
// The whole response line.
template <class T>
cmdfmt::CliResponse Whole(T value) {
  return cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(std::move(value)), {});
}
// {"success":true}.
inline cmdfmt::CliResponse NoData() { return cmdfmt::NewResponseFromResult(true, {}, {}); }

inline std::string MainAsMaster(const std::string& branch_id) { return branch_id == "main" ? "master" : branch_id; }

}  // namespace cli::cmd

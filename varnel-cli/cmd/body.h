// Small pieces that the command bodies of several families share: the
// body's result with its project, the command's span around a body and the
// "main" alias of master.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmdfmt/output.h"

namespace cli::cmd {

// The outcome of a body that worked on a project.
inline BodyResult Failed(const std::string& project_id, base::Error err) {
  return {.Info = CmdInfo{project_id}, .Err = std::move(err)};
}
inline BodyResult Succeeded(const std::string& project_id, cmdfmt::CliResponse response) {
  return {.Info = CmdInfo{project_id}, .Response = std::move(response)};
}
// The body printed its response line as it made it.
inline BodyResult Printed(const std::string& project_id) { return {.Info = CmdInfo{project_id}, .Printed = true}; }
// The whole response line.
template <class T>
cmdfmt::CliResponse Whole(T value) {
  return cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(std::move(value)), {});
}
// {"success":true}
inline cmdfmt::CliResponse NoData() { return cmdfmt::NewResponseFromResult(true, {}, {}); }

// {"success":true}, or the failure wrapped with the phrase.
inline BodyResult NoDataOr(const std::string& project_id, const base::Error& err, std::string_view phrase) {
  if (err) return Failed(project_id, base::Wrap(err, phrase));
  return Succeeded(project_id, NoData());
}
template <class T>
BodyResult NoDataOr(const std::string& project_id, const base::Result<T>& res, std::string_view phrase) {
  return NoDataOr(project_id, res ? base::Error{} : res.error(), phrase);
}

// The "main" alias of master.
inline std::string MainAsMaster(const std::string& branch_id) { return branch_id == "main" ? "master" : branch_id; }

// Runs a body under the command's span.
Body Spanned(std::function<BodyResult(const base::Context&, const Args&)> body);

}  // namespace cli::cmd

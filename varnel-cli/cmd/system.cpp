#include <memory>

#include "foundation/native/app_manager.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"

namespace cli::cmd {
namespace {

struct PathResponse {
  std::string path;
};
constexpr auto JSONFields(const PathResponse*) {
  return base::json::Fields(base::json::Field{"path", &PathResponse::path});
}

BodyResult SystemAppPath(const base::Context& ctx, const std::string& bundle_id) {
  StartKillWatcher(ctx);
  foundation::native::DefaultAppManager apps;
  auto info = apps.Info(bundle_id);
  auto path = info.find("path");
  if (path == info.end()) {
    return {.Err = cmdfmt::NewJsonError("not_found", "The requested resource couldn't be found.")};
  }
  return {.Response = cmdfmt::DataOnly(PathResponse{path->second})};
}

}  // namespace

void AddSystemCommands(Command& root) {
  Command& system = root.AddCommand("system", "Interact with the system");
  Command& app_path = system.AddCommand("app-path APP_ID", "Find the install path of an app");
  // The command declares no rule of its own; a call without APP_ID gets the
  // usual argument error rather than a look-up of nothing.
  app_path.SetArgs(ExactArgs(1));
  app_path.SetRun(PrintRes([](Command& cmd, const Args& args) { return SystemAppPath(cmd.Context(), args[0]); }));
}

}  // namespace cli::cmd

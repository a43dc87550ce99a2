// The projects group: one operations service shared by its subcommands. The
// transfer and upkeep commands live in projects.cpp, those of a project's
// local state and the plug-in notifications in projects_state.cpp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "desktop-api/projects/service.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/service.h"

namespace varneld {
class Config;
}

namespace cli::cmd {

class projectsCLIService {
 public:
  projectsCLIService() : svc_(desktopapi::projects::NewServiceWithOpts({})) {}

  void newProjects(Command& root);

 private:
  void newProjectsInit(Command& projects);
  void newProjectsClone(Command& projects);
  void newProjectsFetch(Command& projects);
  void newProjectsPush(Command& projects);
  void newProjectsPull(Command& projects);
  void newProjectsRemove(Command& projects);
  void newProjectsHasChanges(Command& projects);
  void newProjectsRepack(Command& projects);
  void newProjectsNotifyCommit(Command& projects);
  void newProjectsNotifyHasChanges(Command& projects);
  void newProjectsChangeset(Command& projects);
  void newProjectsPartialRepack(Command& projects);
  void newProjectsCleanup(Command& projects);
  void newProjectsLibraryMeta(Command& projects);

  // The project resolved in this invocation's store.
  base::Result<desktopapi::projects::Descriptor> Resolve(const base::Context& ctx, const std::string& project_id,
                                                         desktopapi::apiutil::ResolveDescriptorOpts opts);
  desktopapi::projects::Descriptor NoProject();

  std::shared_ptr<desktopapi::projects::Service> svc_;
};

// The options with the fetch-progress and entity printers.
desktopapi::apiutil::ResolveDescriptorOpts WithPrinters(desktopapi::apiutil::ResolveDescriptorOpts opts);

// Runs the body through the service or in-process; a failure to start the
// service fails the command (with the notification phrase when asked) and
// names the project.
BodyResult ProjectsRun(const std::string& project_id, ServiceFallback rule,
                       const std::function<BodyResult(ServiceClient&)>& service,
                       const std::function<BodyResult()>& in_process);

// The two forms of a command on one project: through the service, with a
// started client and the request's configuration record, and in-process.
using ServiceForm = std::function<BodyResult(const base::Context& ctx, const std::string& project_id,
                                             ServiceClient& client, const varneld::Config& config)>;
using InProcessForm = std::function<BodyResult(const base::Context& ctx, const std::string& project_id)>;
struct ProjectRunOpts {
  // The user guard of the remote's commands: the token only when the
  // remote's transport takes it.
  bool RequireUser = false;
  // Not empty: the operation that libgit2's binding is refused for.
  std::string_view NeedsEngine = {};
};
// The run of a command whose one argument is the project id: the span, the
// user guard, the refusal of libgit2's binding, then the form that
// --varneld chooses; a service that cannot start fails the command.
void SetProjectRun(Command& cmd, ProjectRunOpts opts, ServiceForm service, InProcessForm in_process);

// Sends NotifyHasChanges through a client of its own; the response carries
// a failure of the call instead of failing.
BodyResult NotifyHasChangesVarneld(const base::Context& ctx, const std::string& project_id, bool has_changes,
                                   const std::string& branch_id, const std::vector<std::string>& file_ids);
// The same through a client made beforehand (or the failure to make it).
BodyResult NotifyHasChangesVarneld(const base::Context& ctx, const std::string& project_id, bool has_changes,
                                   const std::string& branch_id, const std::vector<std::string>& file_ids,
                                   base::Result<std::unique_ptr<ServiceClient>> client);

}  // namespace cli::cmd

// The projects subcommands of one project's local state and the plug-in
// notifications.
#include <future>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "desktop-api/apiutil/errors.h"
#include "files/sketch/bundle.h"
#include "plugin/manager/manager.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmd/projects.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/client.h"
#include "varneld/clients/projects.h"
#include "zub/commit.h"
#include "zub/file/sketch/sketchcmd/sketchcmd.h"
#include "zub/json/jsonv1/views.h"
#include "zub/json/jsonv2/changeset.h"
#include "zub/meta.h"

namespace cli::cmd {
namespace {

namespace apiutil = desktopapi::apiutil;
namespace projects = desktopapi::projects;
namespace jsonv1 = zub::json::jsonv1;

// FileID stays empty unless -f is given. It is passed on as it is, and the in-process road echoes
// it in its answer for a project without a master branch.
struct HasChangesFlags {
  std::string FileID;
};
// Both defaults are real values, so Resolve receives a branch and a SHA even when neither option
// is given. The choice between them is not made in this command.
struct LibraryMetaFlags {
  std::string BranchID = "master";
  std::string SHA = "latest";
};
struct NotifyCommitFlags {
  std::string BranchID;
};
struct NotifyHasChangesFlags {
  std::string BranchID;
  std::vector<std::string> FileIDs;
};

// A response that reports a failure without failing the command.
BodyResult NotSucceeded(const std::string& message) {
  // The false flag and the error go into the Response, while the result's own Err stays unset.
  // That difference is what separates this from Failed, so callers read the response to see the
  // failure.
  return {.Response = cmdfmt::NewResponseFromResult(false, {}, base::Error::New(message))};
}

// The texts a boolean is written as.
base::Result<bool> ParseBool(const std::string& text) {
  // The comparison is exact, with no trimming and no general case folding: "True" and "TRUE"
  // match, but "tRUE", "yes" and an empty string fall through both loops to the error.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected(base::Error::New("parsing \"" + text + "\": invalid syntax"));
}

}  // namespace

BodyResult NotifyHasChangesVarneld(const base::Context& ctx, const std::string& project_id, bool has_changes,
                                   const std::string& branch_id, const std::vector<std::string>& file_ids) {
  // Makes the client at the moment of the call and waits for it. A failure to make it is not
  // examined here; it travels inside the result to the other overload.
  return NotifyHasChangesVarneld(ctx, project_id, has_changes, branch_id, file_ids, NewServiceClient());
}

BodyResult NotifyHasChangesVarneld(const base::Context& ctx, const std::string& project_id, bool has_changes,
                                   const std::string& branch_id, const std::vector<std::string>& file_ids,
                                   base::Result<std::unique_ptr<ServiceClient>> client) {
  // Without a client the command fails outright, unlike a failed call further down, which is only
  // reported in the response.
  if (!client) return Failed(project_id, base::Wrap(client.error(), "could not create an varneld client."));
  const varneld::Config config = NewServiceConfig();
  auto res = (*client)->Projects().NotifyHasChanges(ctx, {.Config = &config,
                                                          .ProjectID = project_id,
                                                          .HasChanges = has_changes,
                                                          .BranchID = branch_id,
                                                          .FileIDs = file_ids,
                                                          .OnProgress = cmdfmt::PrintFetchProgress,
                                                          .OnEntity = cmdfmt::PrintEntities});
  (void)(*client)->Close();
  if (!res) {
    // NotSucceeded knows nothing of the project, so the id is added by hand. The success path gets
    // it through Succeeded.
    BodyResult r = NotSucceeded(base::Wrap(res.error(), "could not notify has changes to varneld").Message());
    r.Info = CmdInfo{project_id};
    return r;
  }
  return Succeeded(project_id, NoData());
}

// projects init

void projectsCLIService::newProjectsInit(Command& group) {
  Command& cmd = group.AddCommand("init PROJECT_ID", "Initializes a new varnel project repo on disk",
                                  "Init will create a configured git repo for the given project");
  cmd.SetArgs(ExactArgs(1));
  // Init has no service form: it runs in this process whatever --varneld says. That is why it
  // builds its run by hand instead of using SetProjectRun, with RequireUser as the guard.
  cmd.SetRun(RequireUser(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) -> BodyResult {
    const std::string& id = args[0];
    // The repo is yet to be created, so there is nothing to resolve, and the id is passed beside
    // an empty descriptor.
    return NoDataOr(id, svc_->Init(ctx, NoProject(), id), "could not create initialize project");
  }))));
}

// projects rm

void projectsCLIService::newProjectsRemove(Command& group) {
  Command& cmd = group.AddCommand("rm PROJECT_ID", "Deletes the project data on disk",
                                  "rm will remove the git repo for the given project and clear cached data");
  // No user guard is asked for, so local data can be deleted without one.
  SetProjectRun(
      cmd, {},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        auto res = client.Projects().Remove(ctx, {.Config = &config,
                                                  .ProjectID = id,
                                                  .OnProgress = cmdfmt::PrintFetchProgress,
                                                  .OnEntity = cmdfmt::PrintEntities});
        return NoDataOr(id, res, "could not remove project");
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        // Goes through NoProject, so a project that no longer resolves, for instance one without a
        // master branch, is not stopped by a resolve error before it can be removed.
        return NoDataOr(id, svc_->Remove(ctx, NoProject(), id), "could not remove project");
      });
}

// projects has-changes

void projectsCLIService::newProjectsHasChanges(Command& group) {
  Command& cmd =
      group.AddCommand("has-changes PROJECT_ID", "Checks if the git repo has uncommitted changes",
                       "has-changes will diff the repo's working directory to determine if changes are present");
  static HasChangesFlags f;
  cmd.App().add_option("-f,--fileID", f.FileID, "check a specific file");
  SetProjectRun(
      cmd, {},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        // The notification's client is made while the query runs: its start
        // command (a process that pings the service) needs nothing of the
        // answer, and made after it, it doubled the command's wait.
        auto notifier = std::async(std::launch::async, NewServiceClient);
        auto res = client.Projects().HasChanges(ctx, {.Config = &config,
                                                      .ProjectID = id,
                                                      .FileID = f.FileID,
                                                      .OnProgress = cmdfmt::PrintFetchProgress,
                                                      .OnEntity = cmdfmt::PrintEntities});
        // A future from std::async waits in its destructor, so this early return also comes back
        // only once the client has been made. On success, the get() below does the waiting.
        if (!res) return Failed(id, base::Wrap(res.error(), "could not check if project has changes"));
        // The plug-ins hear of it too; how that went does not matter here.
        (void)NotifyHasChangesVarneld(ctx, id, res->has_changes(), res->branch_id(), {}, notifier.get());
        // The ids are those the service reported, not the arguments, so the answer names the
        // branch that was actually examined.
        return Succeeded(id, cmdfmt::DataOnly(projects::HasChangesResponse{.ProjectID = res->project_id(),
                                                                           .BranchID = res->branch_id(),
                                                                           .FileID = res->file_id(),
                                                                           .HasChanges = res->has_changes()}));
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        StartKillWatcher(ctx);
        // The argument rule only counts, so has-changes "" passes it with one empty argument. The
        // check comes before Resolve, to give a clear message.
        if (id.empty()) return Failed(id, base::Error::New("projectID is required"));
        auto d = Resolve(ctx, id, WithPrinters({.SkipNetworkOps = true}));
        if (!d) {
          // With no master branch there is nothing to compare, so the answer is a success with the
          // ids alone. BranchID and HasChanges keep the defaults of the struct.
          if (base::Is(d.error(), apiutil::ErrNoMasterBranch)) {
            return Succeeded(id, cmdfmt::DataOnly(projects::HasChangesResponse{.ProjectID = id, .FileID = f.FileID}));
          }
          return Failed(id, d.error());
        }
        auto changes = svc_->HasChanges(ctx, *d, f.FileID);
        if (!changes) return Failed(id, base::Wrap(changes.error(), "could not detect if project has changes"));
        return Succeeded(id, cmdfmt::DataOnly(std::move(*changes)));
      });
}

// projects changeset

void projectsCLIService::newProjectsChangeset(Command& group) {
  Command& cmd = group.AddCommand("changeset PROJECT_ID", "generates a changeset for the current working tree");
  cmd.SetArgs(ExactArgs(1));
  // Runs in-process only and without a user guard, so neither RequireUser nor a service form
  // appears here.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) -> BodyResult {
    const std::string& id = args[0];
    StartKillWatcher(ctx);
    // The network choice follows the global flag, where the other subcommands that resolve a
    // project fix it to true. Resolving here may therefore use the network unless the flag is set.
    auto d = Resolve(ctx, id, WithPrinters({.SkipNetworkOps = Flags().SkipNetworkReadOps}));
    if (!d) return Failed(id, d.error());
    auto changeset = svc_->Changeset(ctx, *d);
    if (!changeset) return Failed(id, base::Wrap(changeset.error(), "could not generate changeset for project"));
    // The first star opens the result, which was tested just above, and the second reaches the
    // changeset it points to, so the value is printed and not the pointer.
    return Succeeded(id, cmdfmt::DataOnly(**changeset));
  })));
}

// projects library-meta

void projectsCLIService::newProjectsLibraryMeta(Command& group) {
  Command& cmd = group.AddCommand("library-meta PROJECT_ID", "Returns the list of libraries' meta for the project");
  static LibraryMetaFlags f;
  cmd.App().add_option("--branch-id", f.BranchID, "Optional ID of the branch")->default_str("master");
  cmd.App().add_option("--sha", f.SHA, "Optional SHA (takes precedence over branch)")->default_str("latest");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) -> BodyResult {
    const std::string& id = args[0];
    // The branch and SHA options take effect only here: they decide which commit the descriptor
    // holds, and the next step reads the meta of that commit.
    auto d = Resolve(ctx, id, WithPrinters({.BranchID = f.BranchID, .SHA = f.SHA, .SkipNetworkOps = true}));
    if (!d) return Failed(id, d.error());
    auto meta = d->Commit()->ProjectMeta();
    if (!meta) return Failed(id, base::Wrap(meta.error(), "could not get project library meta"));
    jsonv1::ProjectMeta view;
    // Libraries may be absent from the meta. The view then keeps its empty map, and the command
    // still succeeds.
    if (meta->Libraries) {
      for (const auto& [key, library] : *meta->Libraries) view.Libraries.emplace(key, library);
    }
    return Succeeded(id, cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(std::move(view)), {}));
  })));
}

// projects notify-commit

void projectsCLIService::newProjectsNotifyCommit(Command& group) {
  Command& cmd = group.AddCommand("notify-commit PROJECT_ID STATUS FILE_IDS...",
                                  "notify clients of a commit status. \"*\" for FILE_IDS will notify for all files.");
  static NotifyCommitFlags f;
  cmd.App().add_option("--branch-id", f.BranchID, "ID of the branch for the commit");
  // Two arguments are enough, so the list of files may be empty. With "p1 done a b", id is "p1",
  // status is "done" and file_ids is [a, b]; with "p1 done" the list has no entries. A "*" is
  // passed on as plain text.
  cmd.SetArgs(MinimumNArgs(2));
  cmd.SetRun(RequireUser(PrintRes(Spanned([](const base::Context& ctx, const Args& args) -> BodyResult {
    const std::string& id = args[0];
    const std::string& status = args[1];
    const std::vector<std::string> file_ids(args.begin() + 2, args.end());
    // The watcher belongs to the in-process road alone, so the flag is read here, before
    // ProjectsRun chooses the road.
    if (!Flags().Varneld) StartKillWatcher(ctx);
    // Empty strings satisfy the argument count, so both values are checked before either road
    // starts. NewArgError marks the failure as one of the arguments.
    if (id.empty()) return Failed(id, NewArgError(base::Error::New("project-id is required")));
    if (status.empty()) return Failed(id, NewArgError(base::Error::New("status is required")));
    // The fallback rule differs from that of the transfer commands: when the service cannot start,
    // the command still fails, but with the notification phrase.
    return ProjectsRun(
        id, ServiceFallback::kFailAsNotification,
        [&](ServiceClient& client) -> BodyResult {
          const varneld::Config config = NewServiceConfig();
          auto res = client.Projects().NotifyCommit(ctx, {.Config = &config,
                                                          .ProjectID = id,
                                                          .BranchID = f.BranchID,
                                                          .Status = status,
                                                          .FileIDs = file_ids,
                                                          .OnProgress = cmdfmt::PrintFetchProgress,
                                                          .OnEntity = cmdfmt::PrintEntities});
          return NoDataOr(id, res, "could not notify commit");
        },
        [&]() -> BodyResult {
          const std::string bundle_id = files::sketch::FindBundleIDOrStable(Flags().BundleIDs);
          // The plug-in is looked up by the bundle id found above, so the id has to be settled
          // first. The notification then borrows the client out of got, which stays in scope until
          // the call is done.
          auto got = plugin::manager::SharedManager().Get(bundle_id);
          if (!got) return Failed(id, base::Wrap(got.error(), "could not create sketch plugin client"));
          base::Error err = zub::file::sketch::sketchcmd::NotifyCommit(
              ctx,
              {.ProjectID = id, .BranchID = f.BranchID, .Status = status, .FileIDs = file_ids, .Client = got->client});
          return NoDataOr(id, err, "could not notify commit");
        });
  }))));
}

// projects notify-has-changes

void projectsCLIService::newProjectsNotifyHasChanges(Command& group) {
  Command& cmd =
      group.AddCommand("notify-has-changes PROJECT_ID HAS_CHANGES", "notify clients if there are uncommitted changes.");
  // Static for the same reason as the other flag structs: the options write into it during
  // parsing, after this function has returned.
  static NotifyHasChangesFlags f;
  cmd.App().add_option("--branch-id", f.BranchID, "ID of the branch");
  AddListOption(cmd.App(), "--file-ids", f.FileIDs, "IDs of the files. \"*\" for all files.");
  cmd.SetArgs(ExactArgs(2));
  cmd.SetRun(PrintRes(Spanned([](const base::Context& ctx, const Args& args) -> BodyResult {
    const std::string& id = args[0];
    // The order of the checks decides which message appears. With a HAS_CHANGES of "maybe" and no
    // --varneld, the invalid status is reported first and the missing service is not mentioned.
    auto has_changes = ParseBool(args[1]);
    if (!has_changes) return NotSucceeded(base::Wrap(has_changes.error(), "status is not valid").Message());
    // There is no in-process form of this notification. Its absence is reported in the response
    // without failing the command, while an empty project id, checked next, does fail it.
    if (!Flags().Varneld) return NotSucceeded("varneld is required");
    if (id.empty()) return Failed(id, NewArgError(base::Error::New("projectID is required")));
    return NotifyHasChangesVarneld(ctx, id, *has_changes, f.BranchID, f.FileIDs);
  })));
}

}  // namespace cli::cmd

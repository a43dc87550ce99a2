/*
 * Builds the "projects" command group and runs its transfer and upkeep subcommands, from clone
 * through cleanup. Registration binds flags to function-local statics; parsing fills them later,
 * and the run lambdas read them last. A subcommand supplies two bodies, one that sends a request
 * through the service client and one that calls the shared svc_ operations in this process, and
 * both return a BodyResult that is printed as the answer. SetProjectRun wraps the commands that
 * take a single project id, while cleanup, which has no project, composes its run by hand. The
 * in-process bodies usually resolve a descriptor first and hand it to the operation.
 */
#include "varnel-cli/cmd/projects.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/json/record.h"
#include "desktop-api/apiutil/errors.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "store/store.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/client.h"
#include "varneld/clients/projects.h"
#include "varneld/proto/convert.h"
#include "zub/json/jsonv1/views.h"
#include "zubapi/errors.h"

namespace cli::cmd {
namespace {

namespace apiutil = desktopapi::apiutil;
namespace projects = desktopapi::projects;
namespace jsonv1 = zub::json::jsonv1;
using varneld::clients::ProjectsClient;

// Bounds the in-process clone and fetch at 300 seconds, five minutes. The service requests for the
// same commands carry no timeout from here, so changing this value affects one road only.
constexpr auto kTransferTimeout = std::chrono::seconds(300);

struct CloneFlags {
  // This initializer is the value used when --type is absent. The default_str call at registration
  // only sets the text shown in the help, so the two must be changed together.
  std::string Type = "full";
};
// Holds the raw option values of fetch. Both roads pass them on as they stand, so an absent option
// reaches the operation as an empty string, 0, an empty list or false.
struct FetchFlags {
  std::string BranchID;
  int Depth = 0;
  std::vector<std::string> SHAs;
  bool LocalOnly = false;
  bool BranchDrafts = false;
};
struct PushFlags {
  // Pushing without -b means pushing master. The help text spells the same default as "[master]",
  // so keep both in step.
  std::vector<std::string> BranchIDs = {"master"};
};
struct RepackFlags {
  // The default of 10 is repeated in the help text and in default_str, and again in
  // PartialRepackFlags, which is registered separately.
  int DeltaCompression = 10;
  bool Safe = false;
};
struct PartialRepackFlags {
  int DeltaCompression = 10;
  int AmountOfFiles = 2;
};
struct CleanupFlags {
  bool GitGC = false;
};

// One line of push progress output. The type field keeps its initializer, so a reader of the
// output can tell progress lines from the final response by that key.
struct PushProgressLine {
  std::string type = "PUSH_PROGRESS";
  double progress = 0;
};
// The pointer parameter is unnamed and never read: its type alone selects the overload. Renaming a
// key string here changes the printed output, while renaming the C++ member does not.
constexpr auto JSONFields(const PushProgressLine*) {
  using base::json::Field;
  return base::json::Fields(Field{"type", &PushProgressLine::type}, Field{"progress", &PushProgressLine::progress});
}
// Both roads of push end here, so their progress lines have the same shape. Naming only progress
// in the initializer leaves type at "PUSH_PROGRESS"; the fraction is printed without scaling.
void PrintPushProgress(double fraction) { cmdfmt::PrintLine(cmdfmt::DataOnly(PushProgressLine{.progress = fraction})); }

// The push result of the in-process road.
struct PushError {
  std::string branchId;
  // Push fills this with 2 when the remote branch could not be fast-forwarded and with 1 for other
  // failures, so a caller can tell the two apart without parsing the message.
  int code = 0;
  std::string message;
};
constexpr auto JSONFields(const PushError*) {
  using base::json::Field;
  return base::json::Fields(Field{"branchId", &PushError::branchId}, Field{"code", &PushError::code},
                            Field{"message", &PushError::message});
}
struct PushResponse {
  // Null when the push named none.
  std::optional<std::vector<std::string>> pushed;
  // Keyed by branch ID, and the value repeats that ID in branchId, so an error entry can be read
  // apart from its key.
  std::map<std::string, PushError> errors;
};
constexpr auto JSONFields(const PushResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"pushed", &PushResponse::pushed}, Field{"errors", &PushResponse::errors});
}

// The push result of the service road, with the service's own keys.
struct ServicePushError {
  std::string branch_id;
  std::string message;
  int code = 0;
};
// These keys are declared with kOmitEmpty and spelled branch_id, whereas the in-process form uses
// branchId and has no such option. Merging the two structs would change the output of one road.
constexpr auto JSONFields(const ServicePushError*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"branch_id", &ServicePushError::branch_id, kOmitEmpty},
                            Field{"message", &ServicePushError::message, kOmitEmpty},
                            Field{"code", &ServicePushError::code, kOmitEmpty});
}
// Here pushed is a plain vector with no null state: if the service reports no pushed branches, the
// list is empty. PushResponse uses an optional to keep that case apart.
struct ServicePushResponse {
  std::vector<std::string> pushed;
  std::map<std::string, ServicePushError> errors;
};
constexpr auto JSONFields(const ServicePushResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"pushed", &ServicePushResponse::pushed},
                            Field{"errors", &ServicePushResponse::errors});
}

struct removedProject {
  std::string projectId;
};
constexpr auto JSONFields(const removedProject*) {
  return base::json::Fields(base::json::Field{"projectId", &removedProject::projectId});
}
struct removedBranch {
  std::string projectId;
  std::string branchId;
};
constexpr auto JSONFields(const removedBranch*) {
  using base::json::Field;
  return base::json::Fields(Field{"projectId", &removedBranch::projectId}, Field{"branchId", &removedBranch::branchId});
}
// The two lists do not overlap: a project that was removed whole appears in projects only, and
// branches names the branches removed from projects that were kept. Both roads of cleanup fill it
// by this rule.
struct removedEntities {
  std::vector<removedProject> projects;
  std::vector<removedBranch> branches;
};
constexpr auto JSONFields(const removedEntities*) {
  using base::json::Field;
  return base::json::Fields(Field{"projects", &removedEntities::projects},
                            Field{"branches", &removedEntities::branches});
}
// Exists for the nesting: the answer has a single "removed" key with the two lists below it.
struct projectsCleanupResponse {
  removedEntities removed;
};
constexpr auto JSONFields(const projectsCleanupResponse*) {
  return base::json::Fields(base::json::Field{"removed", &projectsCleanupResponse::removed});
}

// Clone and fetch hand the printers what the store reports: one entity.
store::storeapi::FetchProgressCallback ProgressOfOne(std::string entity_type,
                                                     void (*print)(const apiutil::EntityBeingFetched&, int64_t)) {
  // The callback is called after this function has returned, so it owns its copy of entity_type.
  // The printer is a plain function pointer, so it cannot carry state of its own.
  return [entity_type = std::move(entity_type), print](float percent, std::string_view source, uint64_t bytes,
                                                       uint64_t rate, bool downloading) {
    // A report is shaped as entity 1 of a total of 1. With "branch" and a percent of 40, the
    // printer gets Type "branch", Number 1, PercentComplete 40 and total 1. The source view is
    // copied into a string because the entity holds its text by value.
    print(apiutil::EntityBeingFetched{.Type = entity_type,
                                      .Number = 1,
                                      .PercentComplete = percent,
                                      .Source = std::string(source),
                                      .BytesReceived = bytes,
                                      .Rate = rate,
                                      .Downloading = downloading},
          1);
  };
}

// Through the service every clone report is printed under both labels.
void PrintServiceCloneProgress(const apiutil::EntityBeingFetched& entity, int64_t total) {
  // One report gives two calls, clone first and fetch second. The in-process clone prints under
  // the clone label alone, through ProgressOfOne.
  cmdfmt::PrintCloneProgress(entity, total);
  cmdfmt::PrintFetchProgress(entity, total);
}

// Clone and fetch need the built-in engine. The refusal is the
// caller's choice of store, not a fault of ours: typed, and no crash report.
base::Error RefuseG2G(std::string_view operation) {
  // An empty error means the operation may go on, and callers test the result as a boolean. Only
  // the G2G implementation is refused; other stores pass.
  if (StoreImplementation() != store::ImplG2G) return {};
  return apiutil::NewValidationError(
      base::Error::New("the libgit2 binding is not supported for " + std::string(operation)), "store-impl");
}

// Resolve wraps its errors, so this looks for the cause inside the chain instead of comparing the
// outermost error. Fetch and pull use it to turn that one failure into a successful, empty answer.
bool NoMaster(const base::Error& err) { return base::Is(err, apiutil::ErrNoMasterBranch); }

// What the clone type means to the in-process operation. The defaults, depth 0 and an empty branch
// ID, are the choice for a full clone.
struct CloneChoice {
  int depth = 0;
  std::string branch_id;
};
// "selective" gives depth 0 on master, and "partial" gives depth 1 on master, which is just its
// newest commit. Other strings, "full" among them, fall through to depth 0 with no branch named.
CloneChoice CloneChoiceOf(const std::string& type) {
  if (type == "selective") return {0, "master"};
  if (type == "partial") return {1, "master"};
  return {};
}

}  // namespace

// Takes the options by value and overwrites just the two callbacks, so settings such as
// SkipNetworkOps that the caller has filled in are kept.
apiutil::ResolveDescriptorOpts WithPrinters(apiutil::ResolveDescriptorOpts opts) {
  opts.OnProgress = cmdfmt::PrintFetchProgress;
  opts.OnEntity = cmdfmt::PrintEntities;
  return opts;
}

BodyResult ProjectsRun(const std::string& project_id, ServiceFallback rule,
                       const std::function<BodyResult(ServiceClient&)>& service,
                       const std::function<BodyResult()>& in_process) {
  BodyResult r = RunWithService(rule, service, in_process);
  // A body that already set its Info keeps it. This fills the gap for results that come back
  // without one, so that the answer still names the project.
  if (!r.Info) r.Info = CmdInfo{project_id};
  return r;
}

// The layers nest from the inside out: the chosen form, then the span, then the printing, then the
// optional user guard. The forms are moved into the stored lambda because the command runs long
// after this function has returned.
void SetProjectRun(Command& cmd, ProjectRunOpts opts, ServiceForm service, InProcessForm in_process) {
  cmd.SetArgs(ExactArgs(1));
  // The captured opts hold NeedsEngine as a string_view, which does not own its text. The callers
  // pass string literals, which live for the whole program; a temporary string would dangle by the
  // time the command runs.
  RunStep run = PrintRes(Spanned([opts, service = std::move(service), in_process = std::move(in_process)](
                                     const base::Context& ctx, const Args& args) -> BodyResult {
    // Indexing without a check relies on the ExactArgs(1) rule set above. That rule counts
    // arguments and does not look at their content, so an id of "" still gets this far.
    const std::string& id = args[0];
    // The refusal comes before the road is chosen, so a command that names NeedsEngine is refused
    // under the G2G store even when it would have gone through the service.
    if (!opts.NeedsEngine.empty()) {
      if (base::Error refused = RefuseG2G(opts.NeedsEngine)) return {.Err = refused};
    }
    // Both lambdas capture by reference. That holds because id, ctx and the stored forms outlive
    // this call, which returns only with the finished result.
    return ProjectsRun(
        id, ServiceFallback::kFail,
        [&](ServiceClient& client) {
          // The record lives for one request. The forms put its address into their requests, so
          // they must not keep that pointer once they have returned.
          const varneld::Config config = NewServiceConfig();
          return service(ctx, id, client, config);
        },
        [&] { return in_process(ctx, id); });
  }));
  // The guard wraps the whole run, printing and span included. Commands that leave RequireUser
  // false, such as repack, work without a user check.
  cmd.SetRun(opts.RequireUser ? RequireRemoteUser(std::move(run)) : std::move(run));
}

base::Result<projects::Descriptor> projectsCLIService::Resolve(const base::Context& ctx, const std::string& project_id,
                                                               apiutil::ResolveDescriptorOpts opts) {
  auto d = svc_->ResolveDescriptor(ctx, GetStore(), project_id, std::move(opts));
  // The added text is context for the reader. Callers still test the error for its cause with
  // base::Is, so it must be wrapped and not replaced by a new error.
  if (!d) return std::unexpected(base::Wrap(d.error(), "could not create new project descriptor"));
  return std::move(*d);
}

// Serves the operations that take a descriptor but must not depend on a project that resolves:
// clone, cleanup, init and rm.
projects::Descriptor projectsCLIService::NoProject() { return svc_->ResolveDescriptorNoProject(GetStore()); }

// Many of the lambdas registered here capture this, so the object has to outlive the command tree.
// AddProjectsCommands keeps it in a static for that reason.
void projectsCLIService::newProjects(Command& root) {
  Command& group = root.AddCommand("projects", "Interact with on-disk projects",
                                   "Projects provides a set of commands for working with varnel projects");
  newProjectsInit(group);
  newProjectsClone(group);
  newProjectsFetch(group);
  newProjectsPush(group);
  newProjectsPull(group);
  newProjectsRemove(group);
  newProjectsHasChanges(group);
  newProjectsRepack(group);
  newProjectsNotifyCommit(group);
  newProjectsNotifyHasChanges(group);
  newProjectsChangeset(group);
  newProjectsPartialRepack(group);
  newProjectsCleanup(group);
  newProjectsLibraryMeta(group);
}

// projects clone

void projectsCLIService::newProjectsClone(Command& group) {
  Command& cmd = group.AddCommand("clone PROJECT_ID", "Clone a project from Varnel's servers",
                                  "Clone a project from Varnel's servers");
  // Static because the option keeps a reference to f.Type, which parsing writes after this
  // function has returned. The lambdas can also read it without a capture, since it is not an
  // automatic variable.
  static CloneFlags f;
  cmd.App()
      .add_option("--type", f.Type,
                  "type of clone: 'full', 'selective' (just master), 'partial' (just the HEAD of master)")
      ->default_str("full");
  // The word "clone" is not just a switch: it completes the refusal message, "the libgit2 binding
  // is not supported for clone".
  SetProjectRun(
      cmd, {.RequireUser = true, .NeedsEngine = "clone"},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        // The type string is sent unmapped. Only the in-process road translates it, so a new clone
        // type needs a case in CloneChoiceOf as well.
        auto res = client.Projects().Clone(ctx, {.Config = &config,
                                                 .ProjectID = id,
                                                 .Type = f.Type,
                                                 .OnProgress = PrintServiceCloneProgress,
                                                 .OnEntity = cmdfmt::PrintEntities});
        return NoDataOr(id, res, "could not clone project");
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        const CloneChoice choice = CloneChoiceOf(f.Type);
        // Clone starts from NoProject instead of Resolve, so the project need not be resolvable in
        // the local store beforehand.
        auto cloned = svc_->Clone(ctx, NoProject(), id,
                                  {.TimeoutDuration = kTransferTimeout,
                                   .Depth = choice.depth,
                                   .BranchID = choice.branch_id,
                                   .OnProgress = ProgressOfOne("project", cmdfmt::PrintCloneProgress)});
        return NoDataOr(id, cloned, "could not clone with the built-in git engine");
      });
}

// projects fetch

void projectsCLIService::newProjectsFetch(Command& group) {
  Command& cmd = group.AddCommand("fetch PROJECT_ID", "Fetch a project from Varnel's servers",
                                  "Fetch a project from Varnel's servers");
  static FetchFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--branch-id", f.BranchID, "Optional ID of the branch to fetch");
  app.add_option("--depth", f.Depth, "limit fetching to the specified number of commits from the tip of each branch")
      ->default_str("0");
  AddListOption(app, "--shas", f.SHAs, "List of specific commit SHAs to fetch from");
  AddSwitch(app, "--local", f.LocalOnly,
            "Do not fetch new branches from the server, only update existing local branches");
  AddSwitch(app, "--branch-drafts", f.BranchDrafts, "Enables branch drafts for this project");
  SetProjectRun(
      cmd, {.RequireUser = true, .NeedsEngine = "fetch"},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        auto res = client.Projects().Fetch(ctx, {.Config = &config,
                                                 .ProjectID = id,
                                                 .BranchID = f.BranchID,
                                                 .Depth = f.Depth,
                                                 .SHAs = f.SHAs,
                                                 .LocalOnly = f.LocalOnly,
                                                 .UseBranchDrafts = f.BranchDrafts,
                                                 .OnProgress = cmdfmt::PrintFetchProgress,
                                                 .OnEntity = cmdfmt::PrintEntities});
        return NoDataOr(id, res, "could not fetch project");
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        // Resolving is told to skip the network; the transfer itself belongs to the Fetch call
        // below, which has its own timeout.
        auto d = Resolve(ctx, id, WithPrinters({.SkipNetworkOps = true}));
        if (!d) {
          // A project without a master branch ends here as a success without data, and Fetch is
          // not called. Other resolve errors fail the command.
          if (NoMaster(d.error())) return Succeeded(id, NoData());
          return Failed(id, d.error());
        }
        auto [project, err] = svc_->Fetch(ctx, *d,
                                          {.BranchID = f.BranchID,
                                           .SHAs = f.SHAs,
                                           .Depth = f.Depth,
                                           .LocalOnly = f.LocalOnly,
                                           .TimeoutDuration = kTransferTimeout,
                                           .OnProgress = ProgressOfOne("branch", cmdfmt::PrintFetchProgress),
                                           .UseBranchDrafts = f.BranchDrafts});
        return NoDataOr(id, err, "could not fetch");
      });
}

// projects push

void projectsCLIService::newProjectsPush(Command& group) {
  Command& cmd =
      group.AddCommand("push PROJECT_ID", "Push a project to Varnel's servers", "Push a project to Varnel's servers");
  static PushFlags f;
  // The list option may name several branches, and the whole list goes to the operation in one
  // call. The string set here is help text; the actual default is the initializer in PushFlags.
  AddListOption(cmd.App(), "-b,--branchID", f.BranchIDs, "branch IDs to push")->default_str("[master]");
  SetProjectRun(
      cmd, {.RequireUser = true},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        auto res = client.Projects().Push(
            ctx, {.Config = &config,
                  .ProjectID = id,
                  .BranchIDs = f.BranchIDs,
                  .OnPushProgress =
                      [](const varneld::ProjectsPushProgressResponse& p) { PrintPushProgress(p.percentage()); },
                  .OnProgress = cmdfmt::PrintFetchProgress,
                  .OnEntity = cmdfmt::PrintEntities});
        // Only a failure of the call as a whole fails the command. Failures of single branches
        // come back in the errors map and are part of a successful answer.
        if (!res) return Failed(id, base::Wrap(res.error(), "could not push project"));
        ServicePushResponse out;
        // Copies the names out of the message into the plain struct that JSONFields describes, so
        // the output keys do not depend on the message's own field names.
        out.pushed.assign(res->pushed().begin(), res->pushed().end());
        for (const auto& [branch, e] : res->errors()) {
          out.errors.emplace(branch, ServicePushError{e.branch_id(), e.message(), e.code()});
        }
        return Succeeded(id, cmdfmt::DataOnly(std::move(out)));
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        auto d = Resolve(ctx, id, WithPrinters({.SkipNetworkOps = true}));
        // Unlike fetch and pull, push has no exception for a missing master branch: that error
        // fails the command too.
        if (!d) return Failed(id, d.error());
        auto pushed = svc_->Push(ctx, *d, {.BranchIDs = f.BranchIDs, .OnProgress = PrintPushProgress});
        if (!pushed) return Failed(id, base::Wrap(pushed.error(), "could not push the project"));
        auto& [succeeded, failures] = *pushed;
        PushResponse out;
        // Left null when no branch went through. For example, if master is pushed and branch "b2"
        // is rejected as not fast-forward, pushed is ["master"] and errors holds "b2" with code 2;
        // if both fail, pushed is null.
        if (!succeeded.empty()) out.pushed = succeeded;
        // A failed branch is written to the log, reported, and entered in the answer, in that
        // order, and the loop then goes on, so one failure does not hide the others.
        for (const auto& [branch, failure] : failures) {
          foundation::logger::Default()->Errorf("could not push branch {} for project {}: {}", branch, id,
                                                failure.Error.Message());
          foundation::ravenclient::Report(failure.Error, {{"project-id", id}, {"branch-id", branch}}, true);
          out.errors.emplace(branch, PushError{.branchId = branch,
                                               .code = base::As<zubapi::ErrNonFastForward>(failure.Error) ? 2 : 1,
                                               .message = failure.Error.Message()});
        }
        // The command succeeds even when errors is not empty. Callers have to read that map to
        // learn whether their branches arrived.
        return Succeeded(id, cmdfmt::DataOnly(std::move(out)));
      });
}

// projects pull

void projectsCLIService::newProjectsPull(Command& group) {
  Command& cmd = group.AddCommand("pull PROJECT_ID", "Pulls changes for all branches in the project");
  SetProjectRun(
      cmd, {.RequireUser = true},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        auto res = client.Projects().Pull(ctx, {.Config = &config,
                                                .ProjectID = id,
                                                .OnProgress = cmdfmt::PrintFetchProgress,
                                                .OnEntity = cmdfmt::PrintEntities});
        if (!res) return Failed(id, base::Wrap(res.error(), "could not fetch project"));
        std::vector<jsonv1::Branch> views;
        for (const varneld::Branch& b : res->branches()) views.push_back(varneld::proto::NewJSONBranch(b));
        return Succeeded(id, cmdfmt::DataOnly(std::move(views)));
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        // Started before the project is resolved, so that it covers the resolving as well as the
        // pull. Only the in-process road starts it here.
        StartKillWatcher(ctx);
        auto d = Resolve(ctx, id, WithPrinters({.SkipNetworkOps = true}));
        if (!d) {
          // Answers with an empty list and not with NoData, so the data has the same type as that
          // of a pull that found nothing to update.
          if (NoMaster(d.error())) return Succeeded(id, cmdfmt::DataOnly(std::vector<jsonv1::Branch>{}));
          return Failed(id, d.error());
        }
        zub::Project::PullResult pulled = svc_->Pull(ctx, *d);
        // The result carries its error as a member beside the updated branches, so it has to be
        // tested before Updated is used.
        if (pulled.Err) return Failed(id, base::Wrap(pulled.Err, "could not pull branches"));
        std::vector<jsonv1::Branch> views;
        for (const auto& branch : pulled.Updated) {
          // The view has two levels. A failed conversion ends the command and drops the views
          // gathered so far, while a conversion that succeeds but holds nothing just leaves that
          // branch out of the list.
          auto view = jsonv1::NewBranch(branch.get());
          if (!view) return Failed(id, base::Wrap(view.error(), "could not create jsonv1.Branch from zub.Branch"));
          if (*view) views.push_back(std::move(**view));
        }
        return Succeeded(id, cmdfmt::DataOnly(std::move(views)));
      });
}

// projects repack, partial-repack

void projectsCLIService::newProjectsRepack(Command& group) {
  Command& cmd = group.AddCommand("repack PROJECT_ID", "Repacks the git repo",
                                  "repack will repack and gc the project, ensuring efficient storage");
  static RepackFlags f;
  cmd.App()
      .add_option("--delta-compression", f.DeltaCompression,
                  "The amount a packfile should compress using deltas, default: 10")
      ->default_str("10");
  AddSwitch(cmd.App(), "--safe", f.Safe,
            "safe will copy all the packfiles and indexes into a tmp directory and if repack fails, it will "
            "restore the old files");
  // Empty options mean no user guard and no refusal of the libgit2 binding, so repack runs under
  // either store.
  SetProjectRun(
      cmd, {},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        auto res = client.Projects().Repack(ctx, {.Config = &config,
                                                  .ProjectID = id,
                                                  .DeltaCompression = f.DeltaCompression,
                                                  .OnProgress = cmdfmt::PrintFetchProgress,
                                                  .OnEntity = cmdfmt::PrintEntities,
                                                  .SafeRepack = f.Safe});
        return NoDataOr(id, res, "could not repack project");
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        // The options go in without WithPrinters, so resolving for a repack sets no progress or
        // entity callbacks. The service road does pass both printers.
        auto d = Resolve(ctx, id, {.SkipNetworkOps = true});
        if (!d) return Failed(id, d.error());
        return NoDataOr(id, svc_->Repack(ctx, *d, f.DeltaCompression, f.Safe), "could not repack project");
      });
}

void projectsCLIService::newProjectsPartialRepack(Command& group) {
  Command& cmd = group.AddCommand("partial-repack PROJECT_ID", "Repack a git commit into an existing packfile",
                                  "repack will combine the commit and packfile into a single packfile");
  static PartialRepackFlags f;
  cmd.App()
      .add_option("--delta-compression", f.DeltaCompression, "The amount a packfile should compress using deltas")
      ->default_str("10");
  // The default of 2 comes from PartialRepackFlags; the string here only shows it in the help. The
  // number is passed on without a range check.
  cmd.App().add_option("--amount-of-files", f.AmountOfFiles, "the amount of files to be packed")->default_str("2");
  SetProjectRun(
      cmd, {},
      [](const base::Context& ctx, const std::string& id, ServiceClient& client,
         const varneld::Config& config) -> BodyResult {
        auto res = client.Projects().PartialRepack(ctx, {.Config = &config,
                                                         .ProjectID = id,
                                                         .DeltaCompression = f.DeltaCompression,
                                                         .AmountOfFiles = f.AmountOfFiles});
        return NoDataOr(id, res, "could not complete partial repack");
      },
      [this](const base::Context& ctx, const std::string& id) -> BodyResult {
        // A project that does not resolve, a missing master branch included, fails before any pack
        // is touched.
        auto d = Resolve(ctx, id, {.SkipNetworkOps = true});
        if (!d) return Failed(id, d.error());
        return NoDataOr(id, svc_->PartialRepack(ctx, *d, f.DeltaCompression, f.AmountOfFiles),
                        "could not repack project");
      });
}

// projects cleanup

void projectsCLIService::newProjectsCleanup(Command& group) {
  Command& cmd = group.AddCommand("cleanup", "Clean up all projects project",
                                  "Browse projects to find and remove all the data that are not needed for the "
                                  "current user, including the projects themselves");
  static CleanupFlags f;
  AddSwitch(cmd.App(), "--git-gc", f.GitGC, "runs garbage collection on all project repositories (default: false)");
  // No argument rule: extra arguments are ignored.
  cmd.SetRun(RequireUser(PrintRes(Spanned([this](const base::Context& ctx, const Args&) -> BodyResult {
    // Shared by both roads so that they answer in one shape. It leaves Info unset, since the
    // command concerns no single project.
    auto respond = [](projectsCleanupResponse out) -> BodyResult {
      return {.Response = cmdfmt::NewResponseFromResult(true, cmdfmt::Payload(std::move(out)), {})};
    };
    // Calls RunWithService directly, because ProjectsRun would attach a project id and there is
    // none. A service that cannot start fails the command, as it does for the other commands here.
    BodyResult r = RunWithService(
        ServiceFallback::kFail,
        [&](ServiceClient& client) -> BodyResult {
          const varneld::Config config = NewServiceConfig();
          auto res = client.Projects().Cleanup(ctx, {.Config = &config,
                                                     .GarbageCollect = f.GitGC,
                                                     .OnProgress = cmdfmt::PrintFetchProgress,
                                                     .OnEntity = cmdfmt::PrintEntities});
          if (!res) return {.Err = base::Wrap(res.error(), "could not cleanup projects")};
          projectsCleanupResponse out;
          for (const auto& entry : res->removed()) {
            // The continue keeps the lists apart. If p1 was removed and p2 lost branches a and b,
            // projects gets p1 and branches gets (p2, a) and (p2, b); branches listed under p1
            // would be passed over.
            if (entry.project_removed()) {
              out.removed.projects.push_back({entry.project_id()});
              continue;
            }
            for (const std::string& branch : entry.branches_removed()) {
              out.removed.branches.push_back({entry.project_id(), branch});
            }
          }
          return respond(std::move(out));
        },
        [&]() -> BodyResult {
          // Only the garbage collection choice comes from the command line. The branch settings
          // are fixed here: no TTL of its own is given and KeepBranches is false.
          auto cleaned =
              svc_->Cleanup(ctx, NoProject(), {.OwnBranchTTL = {}, .KeepBranches = false, .GarbageCollect = f.GitGC});
          if (!cleaned) return {.Err = base::Wrap(cleaned.error(), "could not cleanup projects")};
          projectsCleanupResponse out;
          // Applies the same rule as the service road, but to a map from project id to entry,
          // where the id is the key and not a field.
          for (const auto& [project_id, entry] : *cleaned) {
            if (entry.Removed) {
              out.removed.projects.push_back({project_id});
              continue;
            }
            for (const std::string& branch : entry.BranchesRemoved)
              out.removed.branches.push_back({project_id, branch});
          }
          return respond(std::move(out));
        });
    return r;
  }))));
}

void AddProjectsCommands(Command& root) {
  // Built once with the tree and shared by every subcommand.
  static projectsCLIService service;
  // The service is built on the first call and stays until the program ends, which keeps the
  // captured this pointers valid while commands run. A second call would reuse it and register the
  // group again on the given root.
  service.newProjects(root);
}

}  // namespace cli::cmd

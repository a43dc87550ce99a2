// The branches group: the branches of one project in the local store, always
// in-process. The service flag only makes "update" announce a new name.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/branches/service.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmd/service.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/branches.h"
#include "varneld/clients/client.h"
#include "varneld/proto/common.pb.h"
#include "zub/branch.h"
#include "zub/errors.h"
#include "zub/json/jsonv1/views.h"
#include "zub/meta.h"
#include "zub/project.h"

namespace cli::cmd {
namespace {

namespace jsonv1 = zub::json::jsonv1;
namespace apiutil = desktopapi::apiutil;
namespace branches = desktopapi::branches;

// Wraps the list in an object with one key, so the response is an object and not a bare array.
struct branchesResult {
  std::vector<jsonv1::Branch> branches;
};
constexpr auto JSONFields(const branchesResult*) {
  return base::json::Fields(base::json::Field{"branches", &branchesResult::branches});
}

struct mergeStateResponse {
  std::string state;
};
constexpr auto JSONFields(const mergeStateResponse*) {
  return base::json::Fields(base::json::Field{"state", &mergeStateResponse::state});
}

struct checkoutResult {
  jsonv1::Branch branch;
};
constexpr auto JSONFields(const checkoutResult*) {
  return base::json::Fields(base::json::Field{"branch", &checkoutResult::branch});
}

// What merge reports: the merge commit, the branch as it is after the merge, and the ID of the
// current branch as the merge result gives it.
struct mergeResult {
  jsonv1::Commit commit;
  jsonv1::Branch updatedBranch;
  std::string currentBranchId;
};
constexpr auto JSONFields(const mergeResult*) {
  using base::json::Field;
  return base::json::Fields(Field{"commit", &mergeResult::commit},
                            Field{"updatedBranch", &mergeResult::updatedBranch},
                            Field{"currentBranchId", &mergeResult::currentBranchId});
}

// How a subcommand resolves: the branch from its argument (or none), and the
// descriptor's switches.
struct Target {
  // May stay empty: "list" and "current" name no branch. The defaults let a target builder name
  // just the fields it sets.
  std::string BranchID = {};
  std::string SHA = {};
  bool CurrentBranch = false;
  bool SkipNetwork = false;
  // Set for delete, archive, unarchive and update; the other subcommands leave it off.
  bool MetaOnly = false;
};

// The record every subcommand of the group shares: one branches operations
// service, made when the group is built.
class branchesCLIService {
 public:
  // Made while the tree is being built, before parsing, so choices that depend on flags are left
  // to the target functions, which run later.
  branchesCLIService() : svc_(branches::NewServiceWithOpts()) {}

  void newBranches(Command& root);

 private:
  // A subcommand of one branch argument whose body turns the resolved
  // descriptor into a response.
  using Operation = std::function<BodyResult(const base::Context&, const branches::Descriptor&, const Args&)>;
  // A negative args leaves the count of positional words unchecked, and watch decides whether the
  // kill watcher is started. The target function maps the words to what should be resolved; op
  // then gets the finished descriptor.
  Command& add(Command& group, std::string_view use, std::string_view short_help, int args, bool watch,
           std::function<Target(const Args&)> target, Operation op, std::string_view long_help = {});

  void newBranchesList(Command& group);
  void newBranchesCreate(Command& group);
  void newBranchesUpdate(Command& group);

  base::Result<branches::Descriptor> Resolve(const base::Context& ctx, const Target& target);

  std::shared_ptr<branches::Service> svc_;
  // Each subcommand binds its own --project-id to this one field, which works because one run
  // executes one subcommand. The closures read it through this at run time, after it has been
  // parsed.
  std::string project_id_;
};

// The failure of an operation wrapped in the subcommand's message.
template <class T>
BodyResult Respond(const std::string& project_id, base::Result<T> result, std::string_view phrase, bool data_only) {
  // With data_only the value is printed by itself, otherwise through Whole as a full success
  // response. The choice is part of a subcommand's output format: "get" and "current" make the
  // same service call but pass different values here.
  if (!result) return Failed(project_id, base::Wrap(result.error(), phrase));
  return Succeeded(project_id, data_only ? cmdfmt::DataOnly(std::move(*result)) : Whole(std::move(*result)));
}
// The counterpart of Respond for operations that yield nothing but an error; success prints
// {"success":true}.
BodyResult RespondEmpty(const std::string& project_id, const base::Error& err, std::string_view phrase) {
  if (err) return Failed(project_id, base::Wrap(err, phrase));
  return Succeeded(project_id, NoData());
}

// Takes the ID as typed, so "main" is not turned into "master" for the subcommands that use this.
// at(0) relies on the argument count that add has set.
Target FromArgument(const Args& args) { return {.BranchID = args.at(0)}; }
// For subcommands that read: "main" is looked up as "master", other IDs pass unchanged, and the
// flag against network reads is honoured. Flags() is valid here because the function runs after
// parsing.
Target ReadFromArgument(const Args& args) {
  return {.BranchID = MainAsMaster(args.at(0)), .SkipNetwork = Flags().SkipNetworkReadOps};
}
// No alias here either: "archive main" asks for a branch with the ID "main".
Target MetaOfArgument(const Args& args) { return {.BranchID = args.at(0), .MetaOnly = true}; }

// Takes the whole Result so that the outcome of a service call can be passed straight in; an error
// goes through unchanged and without a phrase of its own.
base::Result<jsonv1::Branch> ViewOf(base::Result<std::shared_ptr<zub::Branch>> branch) {
  if (!branch) return std::unexpected(branch.error());
  auto view = jsonv1::NewBranch(branch->get());
  if (!view) return std::unexpected(base::Wrap(view.error(), "error serializing branch"));
  // The view has two layers, a Result holding an optional. An empty optional is not treated as a
  // failure but yields a Branch with default values.
  return view->value_or(jsonv1::Branch{});
}

// Copies the target field by field into the resolver's options and adds the printers for progress
// and entities. A new switch in Target has no effect until it is passed on here.
base::Result<branches::Descriptor> branchesCLIService::Resolve(const base::Context& ctx, const Target& target) {
  auto d = svc_->ResolveDescriptor(ctx, GetStore(), project_id_,
                                   apiutil::ResolveDescriptorOpts{.BranchID = target.BranchID,
                                                                  .SHA = target.SHA,
                                                                  .CurrentBranch = target.CurrentBranch,
                                                                  .OnProgress = cmdfmt::PrintFetchProgress,
                                                                  .OnEntity = cmdfmt::PrintEntities,
                                                                  .SkipNetworkOps = target.SkipNetwork,
                                                                  .MetaOnly = target.MetaOnly});
  if (!d) return std::unexpected(base::Wrap(d.error(), "could not create descriptor"));
  return d;
}

// Registers a subcommand and builds its run closure: start the watcher if asked, turn the words
// into a target, resolve it, and hand the descriptor to op. A failed resolution ends the run
// before op is called.
Command& branchesCLIService::add(Command& group, std::string_view use, std::string_view short_help, int args, bool watch,
                             std::function<Target(const Args&)> target, Operation op, std::string_view long_help) {
  Command& cmd = group.AddCommand(use, short_help, long_help);
  cmd.App().add_option("--project-id", project_id_, "ID of the project containing the branch");
  // Zero is a real count, meaning no words are allowed as in "current"; this is why just a
  // negative number skips the check.
  if (args >= 0) cmd.SetArgs(ExactArgs(args));
  // target and op are moved into the closure because it runs after this function has returned.
  cmd.SetRun(PrintRes(Spanned([this, watch, target = std::move(target), op = std::move(op)](
                                  const base::Context& ctx, const Args& a) -> BodyResult {
    // Comes before the resolution, so that the watcher covers that step too.
    if (watch) StartKillWatcher(ctx);
    // The target is computed now and not at registration, since it may read flags that were not
    // parsed then.
    auto d = Resolve(ctx, target(a));
    if (!d) return Failed(project_id_, d.error());
    return op(ctx, *d, a);
  })));
  // Returned so that callers such as list, create and update can attach options of their own.
  return cmd;
}

void branchesCLIService::newBranches(Command& root) {
  Command& group = root.AddCommand("branches", "Interact with project branches");
  newBranchesList(group);
  // Prints the branch by itself, without the success response around it.
  add(group, "get BRANCH_ID", "Get information on a branch", 1, false, ReadFromArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return Respond(project_id_, svc_->Get(ctx, d), "could not get branch", true);
      });
  // Skips the network whatever the flag says, and takes the branch from the project's current one
  // and not from an argument.
  add(
      group, "current", "Get information on the current branch", 0, false,
      [](const Args&) { return Target{.CurrentBranch = true, .SkipNetwork = true}; },
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return Respond(project_id_, svc_->Get(ctx, d), "could not get branch", false);
      });
  newBranchesCreate(group);
  add(
      group, "create-diverged BRANCH_ID", "Create a diverged branch from the given branch ID", 1, false,
      FromArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return Respond(project_id_, svc_->CreateDiverged(ctx, d), "could not create diverged branch", false);
      },
      "Create a diverged branch from the given branch ID. ");
  // Goes through DeleteAndWait and prints what that returns as a full response; archive below
  // follows the same pattern.
  add(group, "delete BRANCH_ID", "Deletes a branch", 1, false, MetaOfArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return Respond(project_id_, svc_->DeleteAndWait(ctx, d), "could not delete branch", false);
      });
  newBranchesUpdate(group);
  add(group, "archive BRANCH_ID", "Archive a branch", 1, false, MetaOfArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return Respond(project_id_, svc_->ArchiveAndWait(ctx, d), "could not archive branch", false);
      });
  add(group, "unarchive BRANCH_ID", "Unarchive a branch", 1, false, MetaOfArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return Respond(project_id_, svc_->Unarchive(ctx, d), "could not unarchive branch", false);
      });
  // Has a body of its own because the service returns a branch object, which must be turned into
  // its JSON view and put under the key "branch". A failure of that view is reported after the
  // checkout itself has succeeded.
  add(group, "checkout BRANCH_ID", "Checkout a branch for a given project", 1, true, FromArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) -> BodyResult {
        auto checked_out = svc_->Checkout(ctx, d);
        if (!checked_out) return Failed(project_id_, base::Wrap(checked_out.error(), "error checking out branch"));
        auto view = ViewOf(std::move(checked_out));
        if (!view) return Failed(project_id_, view.error());
        return Succeeded(project_id_, Whole(checkoutResult{std::move(*view)}));
      });
  add(group, "merge-state BRANCH_ID", "Return the merge state of a branch", 1, true, ReadFromArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) -> BodyResult {
        auto state = svc_->MergeState(ctx, d);
        if (!state) return Failed(project_id_, base::Wrap(state.error(), "could not check merge state of branch"));
        // Whole is used here, so the state appears as part of a full success response and not as
        // bare data.
        return Succeeded(project_id_, Whole(mergeStateResponse{std::move(*state)}));
      });
  // Two words are required: the first selects the branch through FromArgument and the second,
  // a[1], is the commit message.
  add(group, "merge BRANCH_ID COMMIT_MESSAGE",
      "merge a branch into its parent, and returns the updated branch and the merge commit", 2, false, FromArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args& a) -> BodyResult {
        auto merged = svc_->MergeAndWait(ctx, d, a[1]);
        if (!merged) {
          // Only the merge step's own verdict becomes the merge error line:
          // the pre-check's validation error does not carry it as its cause.
          if (base::Is(merged.error(), zub::ErrBranchNotUpToDate)) {
            // Replaces the wrapped error with one under the code "merge_error", which lets a
            // caller tell a branch that is not up to date from other failures.
            return Failed(project_id_, cmdfmt::NewJsonError("merge_error", zub::ErrBranchNotUpToDate.Message()));
          }
          return Failed(project_id_, base::Wrap(merged.error(), "could not merge branch"));
        }
        // The merge is done by this point, so an error while building the views below reports a
        // failure although the merge has taken place.
        auto commit = jsonv1::NewCommit(*merged->Commit);
        if (!commit) return Failed(project_id_, base::Wrap(commit.error(), "error serializing commit"));
        auto branch = ViewOf(merged->UpdatedBranch);
        if (!branch) return Failed(project_id_, branch.error());
        return Succeeded(project_id_,
                         Whole(mergeResult{std::move(*commit), std::move(*branch), merged->CurrentBranchID}));
      });
  // Uses the read target, so "main" works as "master" here, and prints the changeset as bare data.
  add(group, "changeset BRANCH_ID", "generates a changeset for the selected branch", 1, true, ReadFromArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return Respond(project_id_, svc_->Changeset(ctx, d), "could not generate changeset for branch", true);
      });
  // Succeeds without data, hence RespondEmpty; clear-branch-draft below does the same.
  add(group, "init-branch-draft BRANCH_ID", "initializes the branch with branch-draft backed working tree", 1, false,
      FromArgument, [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return RespondEmpty(project_id_, svc_->InitBranchDraft(ctx, d), "could not initialize branch draft");
      });
  add(group, "clear-branch-draft BRANCH_ID",
      "clears the branch's work tree draft and resets the working directory to head", 1, false, FromArgument,
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        return RespondEmpty(project_id_, svc_->ClearBranchDraft(ctx, d), "could not clear branch draft");
      });
}

// branches list

void branchesCLIService::newBranchesList(Command& group) {
  // Static because the options bind to these by reference and the closure reads them after this
  // function has returned. "workedOn" is the filter in use when neither flag is given.
  static std::vector<std::string> filters = {"workedOn"};
  static std::string filter;
  // With -1 the number of positional words is not checked, and extra ones are ignored.
  Command& cmd = add(
      group, "list", "Get a list of branches for the given project", -1, true,
      [](const Args&) { return Target{.SkipNetwork = Flags().SkipNetworkReadOps}; },
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) {
        // Works on a copy, so that applying --filter leaves the bound list as it was.
        std::vector<std::string> chosen = filters;
        // A non-empty --filter replaces the --filters list completely; the two are not combined.
        // "--filter archived" widens to archived and merged, while another value such as
        // "workedOn" becomes a list of just that one.
        if (!filter.empty()) {
          chosen = filter == "archived" ? std::vector<std::string>{"archived", "merged"}
                                        : std::vector<std::string>{filter};
        }
        auto listed = svc_->List(ctx, d, chosen);
        if (!listed) return Failed(project_id_, base::Wrap(listed.error(), "could not get branches list"));
        return Succeeded(project_id_, cmdfmt::DataOnly(branchesResult{std::move(*listed)}));
      },
      "Get a list of branches for the given project");
  CLI::App& app = cmd.App();
  // Sets the default shown in the help; the real one is the initial value of filters, and the two
  // must agree.
  AddListOption(app, "--filters", filters, "filter branches by multiple status")->default_str("[workedOn]");
  app.add_option("-f,--filter", filter, "[deprecated] filter branches by status");
}

// branches create

void branchesCLIService::newBranchesCreate(Command& group) {
  // The closures below use these statics without capturing them, and they are filled in at
  // parsing, before the closures run.
  static std::string parent_id, description, sha;
  // The descriptor describes where to branch from, not the new branch: --parent-id and --sha go
  // into the target, and the positional word is the new name. Both may be empty, and are then
  // passed on as such.
  Command& cmd = add(
      group, "create NAME", "Create a branch with a given name", 1, false,
      [](const Args&) { return Target{.BranchID = parent_id, .SHA = sha}; },
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args& a) {
        return Respond(project_id_, svc_->Create(ctx, d, a[0], description), "could not create branch", true);
      });
  CLI::App& app = cmd.App();
  app.add_option("--parent-id", parent_id, "ID of the parent branch");
  app.add_option("--description", description, "Description of the branch");
  app.add_option("--sha", sha, "(optional) commit sha to branch from");
}

// branches update

// Announces a branch's new name (`name` is trimmed already) through the background service; nothing of
// it changes the command's outcome.
void branchesNotifyUpdate(const base::Context& ctx, const branches::Descriptor& d, const std::string& name) {
  // Goes on only with the service flag set, a new name given and metadata present. An update of
  // just the status or description therefore sends nothing.
  if (!Flags().Varneld || name.empty() || !d.Meta()) return;
  // The name that is sent comes from the descriptor's metadata; the parameter only decides whether
  // to announce. Without a stored name there is nothing to send.
  std::optional<std::string> stored = d.Meta()->Get("name");
  if (!stored) return;
  // A client that cannot be made ends the function without a message, since the update itself has
  // succeeded by now. The results of the call and of the closing are dropped for the same reason.
  auto client = NewServiceClient();
  if (!client) return;
  // Passed by pointer in the options, so it has to live until the call has returned.
  const varneld::Config config = NewServiceConfig();
  (void)(*client)->Branches().NotifyUpdate(ctx, {.Config = &config,
                                                 .ProjectID = d.Project() ? d.Project()->ID() : "",
                                                 .BranchID = d.Meta()->ID(),
                                                 .BranchName = *stored});
  (void)(*client)->Close();
}

void branchesCLIService::newBranchesUpdate(Command& group) {
  static std::string name, status, description;
  // Kept so that the body can ask whether --description was given at all, which the string cannot
  // tell: it is empty both when the flag is missing and when it is given as "".
  static CLI::Option* description_flag = nullptr;
  // Unlike the other subcommands that resolve metadata only, this one applies the alias, so
  // "update main" changes "master".
  Command& cmd = add(group, "update BRANCH_ID", "Update a branch", 1, false,
      [](const Args& a) { return Target{.BranchID = MainAsMaster(a.at(0)), .MetaOnly = true}; },
      [this](const base::Context& ctx, const branches::Descriptor& d, const Args&) -> BodyResult {
        branches::UpdatableAttrs attrs{.Name = name, .Status = status};
        // Set only when the flag was on the command line, so that '--description ""' hands over an
        // empty description while leaving the flag out hands over none. Name and status have no
        // such distinction and are passed on even when empty.
        if (description_flag->count() > 0) attrs.Description = description;
        auto updated = svc_->Update(ctx, d, attrs);
        if (!updated) return Failed(project_id_, base::Wrap(updated.error(), "could not update branch"));
        // Comes after the error check, so a failed update is not announced.
        branchesNotifyUpdate(ctx, d, attrs.Name);
        return Succeeded(project_id_, Whole(std::move(*updated)));
      });
  CLI::App& app = cmd.App();
  app.add_option("--name", name, "New name of the branch");
  app.add_option("--status", status, "New status of the branch");
  // The pointer gets its value here, after the closure was created. That works because the closure
  // reads the static at run time; without this assignment count() would be called on null.
  description_flag = app.add_option("--description", description, "New description of the branch");
}

}  // namespace

// The closures of the group hold a pointer to the service, so it is static and lives as long as
// the process.
void AddBranchesCommands(Command& root) {
  static branchesCLIService service;
  service.newBranches(root);
}

}  // namespace cli::cmd

// The commits group: listing, reading, restoring and diffing the commits of a
// project, through the background service with the service flag (falling
// back in-process when it cannot be started), and asking the desktop
// application for a commit, always in-process.
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/commits/service.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmd/service.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/client.h"
#include "varneld/clients/commits.h"
#include "varneld/proto/common.pb.h"
#include "varneld/proto/convert.h"
#include "zub/json/jsonv1/views.h"

namespace cli::cmd {
namespace {

namespace jsonv1 = zub::json::jsonv1;
namespace apiutil = desktopapi::apiutil;
namespace commits = desktopapi::commits;

// Wraps the commit so that get prints {"commit":{…}}, not the bare record. commitsGet and
// commitsGetVarneld both fill this type, which keeps the shape the same on either path.
struct commitsGetResponse {
  jsonv1::Commit commit;
};
// The unnamed pointer only selects the overload for this type and is never read. The string is the
// key in the output, so renaming it changes what callers of the command parse, and a new member
// needs a Field of its own here.
constexpr auto JSONFields(const commitsGetResponse*) {
  return base::json::Fields(base::json::Field{"commit", &commitsGetResponse::commit});
}

// The listing line, {"branch":…,"commits":[…]}, printed while the listing
// is made: each commit's record goes out with the next block, so that the
// command holds neither the list nor its whole text.
class ListPrinter {
 public:
  // Writes to the descriptor of standard output itself, so the body is already out when the
  // command returns, and the result must be Printed and not Succeeded.
  ListPrinter() : line_(STDOUT_FILENO) {}

  // Both callbacks hold this, so the printer has to stay in place until the listing is over. They
  // hand a print error back to the code that walks the commits.
  commits::ListSink Sink() {
    return {.OnBranch = [this](const jsonv1::Branch& branch) { return Branch(branch); },
            .OnCommit = [this](const jsonv1::Commit& commit) { return Commit(commit); }};
  }
  // Opens the map and the commits list and leaves both open, so it has to run once, before the
  // first Commit. For master the text then reads {"branch":{"id":"master",…},"commits":[ and End
  // supplies the closing part.
  [[nodiscard]] base::Error Branch(const jsonv1::Branch& branch) {
    base::json::Encoder& enc = line_.Encoder();
    enc.BeginMap();
    enc.Key("branch");
    base::json::EncodeInto(enc, branch);
    enc.Key("commits");
    enc.BeginList();
    return line_.Pass();
  }
  // Adds one element to the list Branch opened. The record is encoded within the call, so the
  // caller may reuse the same object for the next commit, as commitsListVarneld does.
  [[nodiscard]] base::Error Commit(const jsonv1::Commit& commit) {
    base::json::EncodeInto(line_.Encoder(), commit);
    return line_.Pass();
  }
  // Closes the list and then the map, the reverse of Branch. Call it only after a listing that
  // succeeded: without it a partial listing stays unclosed and has no line break, which is how a
  // reader can tell it from a whole one.
  [[nodiscard]] base::Error End() {
    line_.Encoder().EndList();
    line_.Encoder().EndMap();
    return line_.End();
  }

 private:
  // Carries the encoder's open map and list from one call to the next, so one printer serves one
  // listing.
  cmdfmt::StreamedLine line_;
};

// A string stays empty when its option is not given, and no option is marked as required here.
// Both forms of the command pass the values on unchanged, except that BranchID goes through
// MainAsMaster.
struct ListFlags {
  std::string ProjectID, BranchID, FileID, LayerID, StartSHA, EndSHA;
  // -1 stands for no limit: a listing without --limit returns the whole history of the branch.
  int64_t Limit = -1;
};
struct NotifyFlags {
  std::string ProjectID, BranchID, FileID, PageID, LayerID, Title, Description;
  bool Advanced = false;
  bool PerformCommit = false;
};

// The record every subcommand of the group shares: one commits operations
// service, made when the group is built.
class commitsCLIService {
 public:
  // The in-process forms of all subcommands work through this one service.
  commitsCLIService() : svc_(commits::NewServiceWithOpts()) {}

  void newCommits(Command& root);

 private:
  void newCommitsList(Command& group);
  void newCommitsGet(Command& group);
  void newCommitsRestore(Command& group);
  void newCommitsNotifyDesktop(Command& group);
  void newCommitsChangeset(Command& group);

  // List, get, restore and changeset each come as a pair with the same result type: this form
  // works through svc_, and the one with Varneld in its name sends the same request through the
  // client it is given. A change to the output of one has to be made in the other too.
  BodyResult commitsList(const base::Context& ctx, const ListFlags& f);
  BodyResult commitsListVarneld(const base::Context& ctx, ServiceClient& client, const ListFlags& f);
  BodyResult commitsGet(const base::Context& ctx, const std::string& project_id, const std::string& sha);
  BodyResult commitsGetVarneld(const base::Context& ctx, ServiceClient& client, const std::string& project_id,
                               const std::string& sha);
  BodyResult commitsRestore(const base::Context& ctx, const std::string& project_id, const std::string& branch_id,
                            const Args& args);
  BodyResult commitsRestoreVarneld(const base::Context& ctx, ServiceClient& client, const std::string& project_id,
                                   const std::string& branch_id, const Args& args);
  BodyResult commitsNotifyDesktop(const base::Context& ctx, const NotifyFlags& f);
  BodyResult commitsChangeset(const base::Context& ctx, const std::string& project_id, const std::string& sha);
  BodyResult commitsChangesetVarneld(const base::Context& ctx, ServiceClient& client, const std::string& project_id,
                                     const std::string& sha);

  // Resolution with the group's callbacks.
  base::Result<commits::Descriptor> Resolve(const base::Context& ctx, const std::string& project_id,
                                            apiutil::ResolveDescriptorOpts opts);

  // Used by Resolve and the in-process forms; the Varneld forms reach the service through their
  // client argument instead.
  std::shared_ptr<commits::Service> svc_;
};

// Takes opts by value because it fills in two callbacks and then moves the whole into the service.
// The in-process forms all start here, and the descriptor they get back carries the project,
// branch and sha, so the later calls on svc_ need no ids.
base::Result<commits::Descriptor> commitsCLIService::Resolve(const base::Context& ctx, const std::string& project_id,
                                                             apiutil::ResolveDescriptorOpts opts) {
  // Overwrites whatever callbacks the caller set. These are the same two printers the Varneld
  // forms pass in their requests, so progress is reported alike on both paths.
  opts.OnProgress = cmdfmt::PrintFetchProgress;
  opts.OnEntity = cmdfmt::PrintEntities;
  auto d = svc_->ResolveDescriptor(ctx, GetStore(), project_id, std::move(opts));
  if (!d) return std::unexpected(base::Wrap(d.error(), "could not create descriptor"));
  return d;
}

// The run callbacks of the subcommands capture this, so the object must outlive the command tree
// it is added to.
void commitsCLIService::newCommits(Command& root) {
  Command& group = root.AddCommand("commits", "Interact with commits");
  newCommitsList(group);
  newCommitsGet(group);
  newCommitsRestore(group);
  newCommitsNotifyDesktop(group);
  newCommitsChangeset(group);
}

// commits list

void commitsCLIService::newCommitsList(Command& group) {
  Command& cmd = group.AddCommand("list", "Get a list of commits for the given branch");
  // CLI11 stores references to these fields and writes to them while parsing, after this function
  // has returned, so the record needs static storage. The run callback reads the same record
  // without capturing it.
  static ListFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the commit");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the commit");
  app.add_option("-f,--file-id", f.FileID,
                 "the file of --layer-id; without --layer-id it filters nothing and every commit is listed");
  app.add_option("-l,--layer-id", f.LayerID, "with --file-id: only the commits that changed this layer of that file");
  app.add_option("--start-sha", f.StartSHA, "specify a start sha");
  app.add_option("--end-sha", f.EndSHA, "specify an end sha");
  // default_str changes only the help text; the value in force is the initializer of
  // ListFlags::Limit, and the two have to be kept equal.
  app.add_option("--limit", f.Limit, "limit the number of commits returned")->default_str("-1");
  // The parser lets missing ids through, so they are refused further down: a list without
  // --branch-id ends in a validation_error on the field branch.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args&) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return commitsListVarneld(ctx, client, f); },
        [&] { return commitsList(ctx, f); });
  })));
}

BodyResult commitsCLIService::commitsList(const base::Context& ctx, const ListFlags& f) {
  StartKillWatcher(ctx);
  // MainAsMaster lets the user write main for the branch stored as master, so --branch-id main
  // lists the branch with the id master. The start and end shas are not part of the descriptor;
  // they go to ListInto as filters.
  auto d = Resolve(ctx, f.ProjectID,
                   {.BranchID = MainAsMaster(f.BranchID), .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  // Made only once the descriptor is resolved, so a bad project or branch leaves standard output
  // empty.
  ListPrinter printer;
  base::Error listed = svc_->ListInto(ctx, *d,
                                      {.FileID = f.FileID,
                                       .LayerID = f.LayerID,
                                       .StartSHA = f.StartSHA,
                                       .EndSHA = f.EndSHA,
                                       .CommitsLimit = f.Limit},
                                      printer.Sink());
  // base::Error is true when it holds a failure, so End runs only after a complete walk. From here
  // on listed holds either the listing's error or the one from closing the line.
  if (!listed) listed = printer.End();
  if (listed) return Failed(f.ProjectID, std::move(listed));
  // The body has already been written by the printer, so the result carries the project id and no
  // data to print.
  return Printed(f.ProjectID);
}

BodyResult commitsCLIService::commitsListVarneld(const base::Context& ctx, ServiceClient& client,
                                                 const ListFlags& f) {
  // The request holds a pointer to this config, so it has to live until the call returns. The
  // other Varneld forms depend on the same.
  const varneld::Config config = NewServiceConfig();
  // Each record is printed as it is read from the reply; a failure to print
  // is told apart from the call's own.
  ListPrinter printer;
  // Holds the outcome of the latest callback. The same error is returned to ListInto, which has to
  // stop there, since another callback would overwrite it.
  base::Error printed;
  // One record is filled again for each commit, so CopyJSONCommit must set every field, or a value
  // of one commit would show up in the next.
  jsonv1::Commit view;
  base::Error listed = client.Commits().ListInto(
      ctx,
      {.Config = &config,
       .ProjectID = f.ProjectID,
       .BranchID = MainAsMaster(f.BranchID),
       .FileID = f.FileID,
       .StartSHA = f.StartSHA,
       .EndSHA = f.EndSHA,
       .CommitsLimit = static_cast<int>(f.Limit),
       .LayerID = f.LayerID,
       .OnProgress = cmdfmt::PrintFetchProgress,
       .OnEntity = cmdfmt::PrintEntities},
      {.OnBranch =
           [&](const varneld::Branch* branch) {
             // A reply without a branch arrives as a null pointer. The default instance stands in
             // for it, so the line still gets its branch key and the commits list is still opened.
             printed = printer.Branch(
                 varneld::proto::NewJSONBranch(branch != nullptr ? *branch : varneld::Branch::default_instance()));
             return printed;
           },
       .OnCommit =
           [&](const varneld::Commit& commit) {
             varneld::proto::CopyJSONCommit(commit, view);
             printed = printer.Commit(view);
             return printed;
           }});
  // Tested before listed, because a print failure was also returned into ListInto and may come
  // back from there; it would then be reported as a failure of the service call.
  if (printed) return Failed(f.ProjectID, std::move(printed));
  if (listed) return Failed(f.ProjectID, base::Wrap(listed, "could not list commit through varneld"));
  if (base::Error ended = printer.End()) return Failed(f.ProjectID, std::move(ended));
  return Printed(f.ProjectID);
}

// commits get

void commitsCLIService::newCommitsGet(Command& group) {
  Command& cmd = group.AddCommand("get SHA", "Get a commit for the given sha");
  // Local to this function, so get has its own variable and shares no option value with restore or
  // changeset.
  static std::string project_id;
  cmd.App().add_option("--project-id", project_id, "ID of project");
  // This check is what makes args[0] valid in both callbacks below.
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return commitsGetVarneld(ctx, client, project_id, args[0]); },
        [&] { return commitsGet(ctx, project_id, args[0]); });
  })));
}

BodyResult commitsCLIService::commitsGet(const base::Context& ctx, const std::string& project_id,
                                         const std::string& sha) {
  StartKillWatcher(ctx);
  // The sha goes in without a branch, so names that need one, such as HEAD or latest, are refused
  // with an error instead of being looked up.
  auto d = Resolve(ctx, project_id, {.SHA = sha, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(project_id, d.error());
  auto commit = svc_->Get(ctx, *d);
  if (!commit) return Failed(project_id, commit.error());
  // DataOnly prints the record by itself, with no success key around it; restore uses Whole and
  // does print that envelope.
  return Succeeded(project_id, cmdfmt::DataOnly(commitsGetResponse{std::move(*commit)}));
}

BodyResult commitsCLIService::commitsGetVarneld(const base::Context& ctx, ServiceClient& client,
                                                const std::string& project_id, const std::string& sha) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Commits().Get(ctx, {.Config = &config,
                                        .ProjectID = project_id,
                                        .SHA = sha,
                                        .OnProgress = cmdfmt::PrintFetchProgress,
                                        .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(project_id, base::Wrap(res.error(), "could not get commit through varneld"));
  // Converts the reply to the same jsonv1 record the in-process form prints.
  return Succeeded(project_id, cmdfmt::DataOnly(commitsGetResponse{varneld::proto::NewJSONCommit(res->commit())}));
}

// commits restore

void commitsCLIService::newCommitsRestore(Command& group) {
  Command& cmd = group.AddCommand("restore COMMIT_SHA COMMIT_MESSAGE", "Restore the branch to a previous local commit.");
  static std::string project_id, branch_id;
  cmd.App().add_option("--project-id", project_id, "ID of the project");
  cmd.App().add_option("--branch-id", branch_id, "Branch of the commit to restore");
  // args[0] is the sha and args[1] the message, so a message of several words has to be quoted
  // into one argument. An empty message passes this count and is refused later, by the restore
  // itself.
  cmd.SetArgs(ExactArgs(2));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return commitsRestoreVarneld(ctx, client, project_id, branch_id, args); },
        [&] { return commitsRestore(ctx, project_id, branch_id, args); });
  })));
}

BodyResult commitsCLIService::commitsRestore(const base::Context& ctx, const std::string& project_id,
                                             const std::string& branch_id, const Args& args) {
  // Branch and sha are both needed: the sha picks the commit to bring back and the branch receives
  // the new commit. With a branch given, HEAD is accepted as the sha.
  auto d = Resolve(ctx, project_id, {.BranchID = branch_id, .SHA = args[0]});
  if (!d) return Failed(project_id, d.error());
  auto commit = svc_->Restore(ctx, *d, args[1]);
  if (!commit) return Failed(project_id, commit.error());
  // Whole prints {"success":true,"data":{…}}, where data is the newly made commit and not the one
  // that was restored.
  return Succeeded(project_id, Whole(std::move(*commit)));
}

BodyResult commitsCLIService::commitsRestoreVarneld(const base::Context& ctx, ServiceClient& client,
                                                    const std::string& project_id, const std::string& branch_id,
                                                    const Args& args) {
  const varneld::Config config = NewServiceConfig();
  // No descriptor is resolved on this side: the ids, the sha and the message travel as typed, and
  // the service does the rest.
  auto res = client.Commits().Restore(ctx, {.Config = &config,
                                            .ProjectID = project_id,
                                            .BranchID = branch_id,
                                            .SHAToRestore = args[0],
                                            .CommitMessage = args[1],
                                            .OnProgress = cmdfmt::PrintFetchProgress,
                                            .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(project_id, base::Wrap(res.error(), "could not restore commit through varneld"));
  return Succeeded(project_id, Whole(varneld::proto::NewJSONCommit(res->commit())));
}

// commits notify-desktop

void commitsCLIService::newCommitsNotifyDesktop(Command& group) {
  Command& cmd = group.AddCommand("notify-desktop", "Notify desktop of a commit.");
  static NotifyFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project");
  app.add_option("--branch-id", f.BranchID, "ID of the branch to commit");
  app.add_option("--file-id", f.FileID, "ID of the file to commit");
  app.add_option("--page-id", f.PageID, "(optional) ID of the page selected at the time of commit");
  app.add_option("--layer-id", f.LayerID, "(optional) selected layer ID at the time of commit");
  AddSwitch(app, "--advanced", f.Advanced,
            "true to use the advanced commit form; false to use quick-commit (default false)");
  app.add_option("--title", f.Title, "(optional) the title of the commit");
  app.add_option("--description", f.Description, "(optional) a description of the commit");
  AddSwitch(app, "--perform-commit", f.PerformCommit,
            "true to create a commit (if advanced is false), false to open the quick commit window (default "
            "false)");
  // Calls the in-process form directly, with no RunWithService, so the service flag has no effect
  // on this command.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args&) { return commitsNotifyDesktop(ctx, f); })));
}

BodyResult commitsCLIService::commitsNotifyDesktop(const base::Context& ctx, const NotifyFlags& f) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, {.BranchID = f.BranchID});
  if (!d) return Failed(f.ProjectID, d.error());
  // The five strings from FileID to Description have one type, as do the two switches after them,
  // so the compiler won't notice a swapped pair; check the order against the service's declaration
  // when changing this call.
  if (base::Error err = svc_->NotifyDesktop(ctx, *d, f.FileID, f.PageID, f.LayerID, f.Title, f.Description,
                                            f.Advanced, f.PerformCommit)) {
    return Failed(f.ProjectID, err);
  }
  // Nothing comes back from the desktop application to show, so the output is just
  // {"success":true}.
  return Succeeded(f.ProjectID, NoData());
}

// commits changeset

void commitsCLIService::newCommitsChangeset(Command& group) {
  Command& cmd = group.AddCommand("changeset SHA", "generates a changeset for the selected branch");
  static std::string project_id;
  cmd.App().add_option("--project-id", project_id, "ID of the project containing the commit");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return commitsChangesetVarneld(ctx, client, project_id, args[0]); },
        [&] { return commitsChangeset(ctx, project_id, args[0]); });
  })));
}

BodyResult commitsCLIService::commitsChangeset(const base::Context& ctx, const std::string& project_id,
                                               const std::string& sha) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, project_id, {.SHA = sha, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(project_id, d.error());
  auto changeset = svc_->Changeset(ctx, *d);
  // The wrapping text adds context for the log; the cause stays inside the error.
  if (!changeset) return Failed(project_id, base::Wrap(changeset.error(), "could not generate changeset for commit"));
  return Succeeded(project_id, cmdfmt::DataOnly(std::move(*changeset)));
}

BodyResult commitsCLIService::commitsChangesetVarneld(const base::Context& ctx, ServiceClient& client,
                                                      const std::string& project_id, const std::string& sha) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Commits().Changeset(ctx, {.Config = &config,
                                              .ProjectID = project_id,
                                              .SHA = sha,
                                              .OnProgress = cmdfmt::PrintFetchProgress,
                                              .OnEntity = cmdfmt::PrintEntities});
  // A stream that ends normally but without a final response also lands here. The error line then
  // shows the inner message alone, while the log has it with this prefix in front.
  if (!res) return Failed(project_id, base::Wrap(res.error(), "could not get changeset for commit through varneld"));
  // Unlike NewJSONCommit this conversion can fail, so a successful call may still end in an error.
  // It carries the same prefix as a failed call.
  auto changeset = varneld::proto::NewJSONChangesetResponse(res->changeset());
  if (!changeset) {
    return Failed(project_id, base::Wrap(changeset.error(), "could not get changeset for commit through varneld"));
  }
  return Succeeded(project_id, cmdfmt::DataOnly(std::move(*changeset)));
}

}  // namespace

void AddCommitsCommands(Command& root) {
  // Static because the callbacks registered below keep a pointer to it and run after this function
  // has returned. It is built on the first call.
  static commitsCLIService service;
  service.newCommits(root);
}

}  // namespace cli::cmd

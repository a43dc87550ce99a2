// files create, rename, remove, replace and restore, each one commit on a
// branch, and files validate, which checks stored files and commits nothing.
#include <CLI/CLI.hpp>

#include "base/json/record.h"
#include "desktop-api/apiutil/errors.h"
#include "files/fileapi/file.h"
#include "varnel-cli/cmd/files.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/client.h"
#include "varneld/clients/files.h"
#include "varneld/proto/convert.h"
#include "zub/json/jsonv1/views.h"
#include "zub/project.h"
#include "zub/store.h"

namespace cli::cmd::filescmd {

namespace {

// Adds the subcommands that change or check stored files, and holds the bodies that carry them
// out. The newFiles… methods bind options to a flags struct and set a callback. For the committing
// commands that callback gives RunWithService two bodies: one sends a request through a
// ServiceClient, the other resolves a descriptor and calls svc_ in this process. Both bodies end
// in Failed or Succeeded and build the same JSON shape for a command, so a caller need not know
// which one ran. A change to a result type must therefore be made in both.
struct CommitResult {
  jsonv1::Commit commit;
};
// The pointer parameter is unnamed and not read; it only selects this overload by type. The
// strings are the JSON keys, so renaming a member leaves the output alone while changing a string
// changes it for whoever parses it.
constexpr auto JSONFields(const CommitResult*) {
  return base::json::Fields(base::json::Field{"commit", &CommitResult::commit});
}

// Result of create and replace. It is filled by position, commit first and file second, so the
// order of the members matters to the callers below.
struct CommitFileResult {
  jsonv1::Commit commit;
  jsonv1::File file;
};
constexpr auto JSONFields(const CommitFileResult*) {
  using base::json::Field;
  return base::json::Fields(Field{"commit", &CommitFileResult::commit}, Field{"file", &CommitFileResult::file});
}

// The commit view of a new commit, or the failure under `phrase`.
base::Result<jsonv1::Commit> CommitView(zub::Commit& commit, std::string_view phrase) {
  // The phrase comes from the caller, so the error text tells which command failed to build its
  // view. The commit itself has been made by the time this runs; an error here is about showing
  // it, not about making it.
  auto view = jsonv1::NewCommit(commit);
  if (!view) return std::unexpected(base::Wrap(view.error(), phrase));
  // The view is a local wrapper, so moving out of it avoids copying the whole commit view.
  return std::move(*view);
}

// A new file as its commit holds it: the commit's SHA as both SHAs, the
// project's libraries (when readable) and the commit's time.
BodyResult CreatedFile(const std::string& project_id, ::files::fileapi::File& file, zub::Commit& commit,
                       jsonv1::Commit view) {
  // Unreadable metadata is not an error here: the failure is dropped and a null pointer goes to
  // NewFile in its place, so the file is still shown. The pointer refers into this local, which
  // has to live until NewFile returns.
  auto meta = commit.ProjectMeta();
  const std::string sha = commit.SHA();
  jsonv1::File file_view =
      jsonv1::NewFile(file, project_id, sha, sha, meta ? &*meta : nullptr, jsonv1::TimeText(commit.Time()));
  return Succeeded(project_id, Whole(CommitFileResult{std::move(view), std::move(file_view)}));
}

// A command that fails without a service still names its project.
BodyResult WithProject(const std::string& project_id, BodyResult result) {
  // Info that is already set is kept, so this can wrap a finished result without overwriting what
  // a body recorded. Only a result that arrives without Info is given the project id.
  if (!result.Info) result.Info = CmdInfo{project_id};
  return result;
}

}  // namespace

// files create

void filesCLIService::newFilesCreate(Command& files) {
  // The flags are static because CLI11 keeps references to the bound members and writes them while
  // parsing, long after this method has returned. It also lets the callback use f without
  // capturing it. The callback does capture this, so the service object must outlive the command.
  Command& cmd = files.AddCommand("create FILE_NAME FILE_TYPE", "creates a new file");
  cmd.App().description("creates a new Varnel file with the given name and type");
  static CreateFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  // In CLI11, default_str only sets the default shown in the help. It does not write to BranchID,
  // so the value used when the option is absent is the one CreateFlags starts with. Change both
  // together.
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  AddSwitch(app, "--library", f.Library, "(optional) specify whether the new file is a library file or not");
  // The exact count is what allows the callback to read args[0] and args[1] without a check of its
  // own.
  cmd.SetArgs(ExactArgs(2));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    // The inner lambdas capture ctx and args by reference, so they may run only while this
    // callback is running and must not be kept for later.
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesCreateVarneld(ctx, client, f, args[0], args[1]); },
        [&] { return filesCreate(ctx, f, args[0], args[1]); });
  })));
}

// Creates the file in this process. The descriptor is resolved from the branch alone, with no SHA
// given, and svc_->Create returns the new file together with its commit, so nothing has to be
// looked up again as in filesCreateVarneld.
BodyResult filesCLIService::filesCreate(const base::Context& ctx, const CreateFlags& f, const std::string& name,
                                        const std::string& type) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs, apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID});
  if (!d) return Failed(f.ProjectID, d.error());
  auto created = svc_->Create(ctx, **d, name, type, f.Library);
  if (!created) return Failed(f.ProjectID, base::Wrap(created.error(), "could not create file"));
  // Create returns the file first and the commit second. Replace returns its pair the other way
  // round, so take care when copying code between the two.
  auto view = CommitView(*created->second, "could not json serialize commit");
  if (!view) return Failed(f.ProjectID, view.error());
  return CreatedFile(f.ProjectID, *created->first, *created->second, std::move(*view));
}

// Has the service create the file and then rebuilds the views from the SHA and file id in its
// reply. This gives the same output as filesCreate, since both finish in CreatedFile.
BodyResult filesCLIService::filesCreateVarneld(const base::Context& ctx, ServiceClient& client, const CreateFlags& f,
                                               const std::string& name, const std::string& type) {
  // The options hold a pointer to this local, so it must stay in scope for the whole call.
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Create(ctx, varneld::clients::FilesCreateOptions{.Config = &config,
                                                                             .ProjectID = f.ProjectID,
                                                                             .BranchID = f.BranchID,
                                                                             .FileName = name,
                                                                             .FileType = type,
                                                                             .IsLibrary = f.Library,
                                                                             .OnProgress = cmdfmt::PrintFetchProgress,
                                                                             .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not create file"));
  // The service committed; the views come from the local repository.
  auto project = GetStore()->GetProject(f.ProjectID);
  if (!project) return Failed(f.ProjectID, base::Wrap(project.error(), "could not get project"));
  // The lookup uses the SHA from the reply rather than the branch, so the view shows the commit
  // made by this request even if the branch has moved on since.
  auto commit = (*project)->GetCommitWithContext(ctx, res->sha());
  if (!commit) return Failed(f.ProjectID, base::Wrap(commit.error(), "could not get commit"));
  auto view = CommitView(**commit, "could not json serialize commit");
  if (!view) return Failed(f.ProjectID, view.error());
  // The file is read out of the new commit by the id in the reply; the command line only supplied
  // a name and a type, so the id is not known before this.
  auto file = (*commit)->File(ctx, res->file_id());
  if (!file) return Failed(f.ProjectID, base::Wrap(file.error(), "could not get commit file"));
  return CreatedFile((*project)->ID(), **file, **commit, std::move(*view));
}

// files rename

void filesCLIService::newFilesRename(Command& files) {
  // Unlike create, this command uses ServiceFallback::kFail. WithProject sits outside
  // RunWithService so that it also covers a result produced without running either body; the
  // bodies pass the project id to Failed and Succeeded themselves.
  Command& cmd = files.AddCommand("rename FILE_ID NAME", "Rename a file");
  cmd.App().description("Rename a file to NAME in PROJECT_ID on BRANCH_ID");
  static ChangeFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file");
  cmd.SetArgs(ExactArgs(2));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return WithProject(f.ProjectID,
                       RunWithService(
                           ServiceFallback::kFail,
                           [&](ServiceClient& client) { return filesRenameVarneld(ctx, client, f, args[0], args[1]); },
                           [&] { return filesRename(ctx, f, args[0], args[1]); }));
  })));
}

// Renames on top of the branch head and returns the commit view as the root of the data, not under
// a "commit" key as remove and restore do. filesRenameVarneld has to keep to the same shape.
BodyResult filesCLIService::filesRename(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id,
                                        const std::string& name) {
  StartKillWatcher(ctx);
  // The descriptor is tied to kSHAHead. An empty list is passed where filesRemove passes the
  // bundle ids, and the failure phrase is handed to Resolve, so its error is returned below
  // without another Wrap.
  auto d = Resolve(ctx, f.ProjectID, {},
                   apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = std::string(apiutil::kSHAHead)}, false,
                   "could not create new descriptor");
  if (!d) return Failed(f.ProjectID, d.error());
  auto commit = svc_->Rename(ctx, **d, file_id, name);
  if (!commit) return Failed(f.ProjectID, base::Wrap(commit.error(), "could not rename file"));
  auto view = CommitView(**commit, "could not serialize new commit");
  if (!view) return Failed(f.ProjectID, view.error());
  return Succeeded(f.ProjectID, Whole(std::move(*view)));
}

// The reply carries the commit itself, so it is converted directly and the local store is not
// opened, in contrast to filesCreateVarneld.
BodyResult filesCLIService::filesRenameVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                               const std::string& file_id, const std::string& name) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Rename(ctx, varneld::clients::FilesRenameOptions{.Config = &config,
                                                                             .ProjectID = f.ProjectID,
                                                                             .BranchID = f.BranchID,
                                                                             .FileID = file_id,
                                                                             .Name = name,
                                                                             .OnProgress = cmdfmt::PrintFetchProgress,
                                                                             .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not rename file"));
  // The bare commit view is passed here, matching filesRename. Wrapping it in CommitResult would
  // move the fields one level down for this path only.
  return Succeeded(f.ProjectID, Whole(varneld::proto::NewJSONCommit(res->commit())));
}

// files remove

void filesCLIService::newFilesRemove(Command& files) {
  // Uses kFail and WithProject in the same way as rename. The single argument is the file id;
  // project and branch come from the options.
  Command& cmd = files.AddCommand("remove FILE_ID", "removes a file from a project");
  static ChangeFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return WithProject(
        f.ProjectID,
        RunWithService(
            ServiceFallback::kFail, [&](ServiceClient& client) { return filesRemoveVarneld(ctx, client, f, args[0]); },
            [&] { return filesRemove(ctx, f, args[0]); }));
  })));
}

// Removes the file as a new commit on the branch head, so the descriptor asks for kSHAHead
// explicitly. What is returned describes that new commit, under the key "commit".
BodyResult filesCLIService::filesRemove(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = std::string(apiutil::kSHAHead)});
  if (!d) return Failed(f.ProjectID, d.error());
  auto commit = svc_->Remove(ctx, **d, file_id);
  if (!commit) return Failed(f.ProjectID, base::Wrap(commit.error(), "could not remove file"));
  auto view = CommitView(**commit, "could not serialize new commit");
  if (!view) return Failed(f.ProjectID, view.error());
  return Succeeded(f.ProjectID, Whole(CommitResult{std::move(*view)}));
}

// Service form of filesRemove. The commit in the reply is wrapped in CommitResult so that the key
// "commit" is present on both paths.
BodyResult filesCLIService::filesRemoveVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                               const std::string& file_id) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Remove(ctx, varneld::clients::FilesRemoveOptions{.Config = &config,
                                                                             .ProjectID = f.ProjectID,
                                                                             .BranchID = f.BranchID,
                                                                             .FileID = file_id,
                                                                             .OnProgress = cmdfmt::PrintFetchProgress,
                                                                             .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not remove file"));
  return Succeeded(f.ProjectID, Whole(CommitResult{varneld::proto::NewJSONCommit(res->commit())}));
}

// files replace

void filesCLIService::newFilesReplace(Command& files) {
  // The replacement's path is an option, not an argument, so ExactArgs(1) counts the file id
  // alone. For example, "replace F --file-path a" has one argument.
  Command& cmd = files.AddCommand("replace FILE_ID", "replaces a file");
  static ChangeFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project");
  app.add_option("--branch-id", f.BranchID, "ID of the branch");
  app.add_option("--file-path", f.FilePath, "path to the file replacing the existing file");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return filesReplaceVarneld(ctx, client, f, args[0]); },
        [&] { return filesReplace(ctx, f, args[0]); });
  })));
}

// Replaces the content of a stored file with the file at FilePath. The path is passed on as typed,
// so a relative one is taken from this process's working directory.
BodyResult filesCLIService::filesReplace(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs, apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID});
  if (!d) return Failed(f.ProjectID, d.error());
  auto replaced = svc_->Replace(ctx, **d, file_id, f.FilePath);
  if (!replaced) return Failed(f.ProjectID, base::Wrap(replaced.error(), "could not replace file"));
  // Here the pair holds the commit first and the file information second, the reverse of what
  // Create returns.
  auto view = CommitView(*replaced->first, "could not serialize commit to json");
  if (!view) return Failed(f.ProjectID, view.error());
  return Succeeded(f.ProjectID,
                   Whole(CommitFileResult{std::move(*view), jsonv1::NewInfoFromFileAPI(*replaced->second)}));
}

BodyResult filesCLIService::filesReplaceVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                                const std::string& file_id) {
  const varneld::Config config = NewServiceConfig();
  // The path is made absolute before it is sent, because a relative path only has meaning in this
  // command's working directory, which the service need not share. With /work as that directory,
  // "new/a" should reach the service as "/work/new/a".
  auto res = client.Files().Replace(ctx, varneld::clients::FilesReplaceOptions{.Config = &config,
                                                                               .ProjectID = f.ProjectID,
                                                                               .BranchID = f.BranchID,
                                                                               .FileID = file_id,
                                                                               .FilePath = AbsolutePath(f.FilePath),
                                                                               .OnProgress = cmdfmt::PrintFetchProgress,
                                                                               .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not replace file"));
  auto info = varneld::proto::NewFileAPIInfo(res->info());
  // The file view is built from the returned information alone. No project metadata is loaded for
  // it, hence the null pointer, whereas CreatedFile reads the metadata from the commit.
  return Succeeded(f.ProjectID, Whole(CommitFileResult{varneld::proto::NewJSONCommit(res->commit()),
                                                       jsonv1::NewFileFromInfo(*info, "", "", "", nullptr, "")}));
}

// files restore

void filesCLIService::newFilesRestore(Command& files) {
  // The message must reach the command as one argument. "restore F abc 'old logo'" has three and
  // is accepted; without the quotes there are four and ExactArgs(3) refuses them.
  Command& cmd =
      files.AddCommand("restore FILE_ID COMMIT_SHA COMMIT_MESSAGE", "Restore the file to a previous commit.");
  static ChangeFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project");
  app.add_option("--branch-id", f.BranchID, "ID of the branch");
  cmd.SetArgs(ExactArgs(3));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesRestoreVarneld(ctx, client, f, args[0], args[1], args[2]); },
        [&] { return filesRestore(ctx, f, args[0], args[1], args[2]); });
  })));
}

// Brings back an earlier version of one file as a new commit. The sha chooses the version to
// restore and goes into the descriptor; the message belongs to the commit being made.
BodyResult filesCLIService::filesRestore(const base::Context& ctx, const ChangeFlags& f, const std::string& file_id,
                                         const std::string& sha, const std::string& message) {
  // The SHA here is the old commit, not the head, so the descriptor stands for the source of the
  // restore. SkipNetworkReadOps is passed on from the shared flags, which the other committing
  // bodies do not do.
  auto d = Resolve(
      ctx, f.ProjectID, Flags().BundleIDs,
      apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = sha, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  auto commit = svc_->Restore(ctx, **d, file_id, message);
  // The service object's error is returned without an added phrase, while filesRestoreVarneld puts
  // "could not restore file" in front of its own.
  if (!commit) return Failed(f.ProjectID, commit.error());
  auto view = CommitView(**commit, "could not serialize commit");
  if (!view) return Failed(f.ProjectID, view.error());
  return Succeeded(f.ProjectID, Whole(CommitResult{std::move(*view)}));
}

// The three strings share one type, so the compiler cannot catch a swapped call. The order is file
// id, sha, message, the same as on the command line.
BodyResult filesCLIService::filesRestoreVarneld(const base::Context& ctx, ServiceClient& client, const ChangeFlags& f,
                                                const std::string& file_id, const std::string& sha,
                                                const std::string& message) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Restore(ctx, varneld::clients::FilesRestoreOptions{.Config = &config,
                                                                               .ProjectID = f.ProjectID,
                                                                               .BranchID = f.BranchID,
                                                                               .FileID = file_id,
                                                                               .SHA = sha,
                                                                               .Message = message,
                                                                               .OnProgress = cmdfmt::PrintFetchProgress,
                                                                               .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not restore file"));
  return Succeeded(f.ProjectID, Whole(CommitResult{varneld::proto::NewJSONCommit(res->commit())}));
}

// files validate

void filesCLIService::newFilesValidate(Command& files) {
  // No argument rule is set, so the list of ids may have any length, including none. It is handed
  // to Validate unchanged, which decides what an empty list means.
  Command& cmd = files.AddCommand("validate", "validate files of a project");
  static ValidateFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  app.add_option("--sha", f.SHA, "sha to use (empty to use the latest sha)")->default_str("latest");
  AddSwitch(app, "-q,--quiet", f.Quiet, "print nothing; exit with status 0 when every file is valid, else 1");
  // Every argument is a file id; there is no service form.
  cmd.SetRun(
      PrintRes(Spanned([this](const base::Context& ctx, const Args& args) { return filesValidate(ctx, f, args); })));
}

// Checks the files at the given SHA and has three endings: a validation error reported with its
// field, another error carried inside a response, or the validation result itself.
BodyResult filesCLIService::filesValidate(const base::Context& ctx, const ValidateFlags& f, const Args& ids) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{
                       .BranchID = f.BranchID, .SHA = f.SHA, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  auto validation = svc_->Validate(ctx, **d, ids);
  if (!validation) {
    // Only a ValidationError has a Field to report, so it is picked out by type and turned into a
    // "validation_error" with its own message and field.
    if (const auto* invalid = base::As<apiutil::ValidationError>(validation.error())) {
      return Failed(f.ProjectID, cmdfmt::NewJsonError("validation_error", invalid->Err.Message(), invalid->Field));
    }
    // Other errors do not go through Failed. They are put in a response built with false and the
    // error, and Succeeded only delivers that response.
    return Succeeded(f.ProjectID, cmdfmt::NewResponseFromResult(false, {}, validation.error()));
  }
  // Exits before the result can get back to PrintRes, so the status is the only answer: 0 when Ok
  // is true, 1 otherwise. Resolve and Validate errors have returned earlier and so do not reach
  // this check.
  if (f.Quiet) Exit(validation->Ok ? 0 : 1);
  return Succeeded(f.ProjectID, Whole(std::move(*validation)));
}

}  // namespace cli::cmd::filescmd

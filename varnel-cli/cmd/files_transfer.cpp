// files upgrade, import and export: files brought up to the design
// application's format, brought in from disk and written out to disk.
#include <CLI/CLI.hpp>

#include "base/json/record.h"
#include "files/fileapi/file.h"
#include "varnel-cli/cmd/files.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/client.h"
#include "varneld/clients/files.h"
#include "varneld/proto/convert.h"
#include "zub/json/jsonv1/views.h"

namespace cli::cmd::filescmd {

namespace {

// Both forms of the upgrade, in process and through the service, print this same line, so a reader
// of the output cannot tell which one ran. The type has its value from the start, and callers fill
// in only the other two.
struct UpgradeProgressLine {
  std::string type = "UPGRADE_FILE_PROGRESS";
  std::string fileId;
  std::string status;  // "upgrading", "saving" or "complete"
};
// The pointer only selects the overload for the type and is never read, so it has no name. A
// member added to the struct appears in the output only when it is listed here too.
constexpr auto JSONFields(const UpgradeProgressLine*) {
  using base::json::Field;
  return base::json::Fields(Field{"type", &UpgradeProgressLine::type}, Field{"fileId", &UpgradeProgressLine::fileId},
                            Field{"status", &UpgradeProgressLine::status});
}

// One line for each file as it is imported. In process the path is the one from the reference,
// while through the service it is the one the service reports, and the service was given absolute
// paths.
struct ImportProgressLine {
  std::string type = "IMPORT_PROGRESS";
  std::string path;
};
constexpr auto JSONFields(const ImportProgressLine*) {
  using base::json::Field;
  return base::json::Fields(Field{"type", &ImportProgressLine::type}, Field{"path", &ImportProgressLine::path});
}

// The result of an import in either form: the in-process one fills it from the store's own objects
// and the service one from the response.
struct ImportResult {
  jsonv1::Commit commit;
  std::vector<jsonv1::File> files;
};
constexpr auto JSONFields(const ImportResult*) {
  using base::json::Field;
  return base::json::Fields(Field{"commit", &ImportResult::commit}, Field{"files", &ImportResult::files});
}

// Success can stand as true from the start because this is built only after an export has worked.
// Failures leave through Failed and never reach it.
struct ExportResult {
  bool success = true;
  std::string name;
};
constexpr auto JSONFields(const ExportResult*) {
  using base::json::Field;
  return base::json::Fields(Field{"success", &ExportResult::success}, Field{"name", &ExportResult::name});
}

// One whole line on standard output; a line that cannot be written is lost.
template <class Line>
void PrintLine(const Line& line) {
  // A line that cannot be encoded is skipped and a failed write is ignored, so a progress callback
  // cannot fail the upgrade or import that it reports on. The 1 is the descriptor of standard
  // output.
  if (auto text = cmdfmt::StructToJSON(line)) (void)cmdfmt::Fprintln(1, *text);
}

// Makes a listener for one stage of the upgrade. The status is moved into the returned function,
// which therefore owns it and can be called after this one has returned.
dfiles::UpgradeListener UpgradePrinter(std::string status) {
  return [status = std::move(status)](const std::string& file_id) {
    PrintLine(UpgradeProgressLine{.fileId = file_id, .status = status});
  };
}

// Only the standard words mean yes.
bool IsTrue(std::string_view word) {
  // Anything else is false without an error, so library:yes, or library: with nothing after it,
  // imports the file as an ordinary one.
  return word == "1" || word == "t" || word == "T" || word == "TRUE" || word == "true" || word == "True";
}

}  // namespace

// Each part is recognised by its prefix, and the number given to substr is that prefix's length
// with the colon. For example, "path:/a%2Cb.sketch,library:1" gives the path "/a,b.sketch" and
// marks a library. Parts with an unknown prefix are skipped, and of two parts with the same prefix
// the later one counts.
base::Result<dfiles::ImportFileParams> parseImportRef(std::string_view ref) {
  dfiles::ImportFileParams params;
  ForEachPart(ref, [&](std::string_view part) {
    if (part.starts_with("path:")) {
      params.Path = DecodeCommas(part.substr(5));
    } else if (part.starts_with("library:")) {
      params.IsLibrary = IsTrue(part.substr(8));
    } else if (part.starts_with("f:")) {
      // Only paths and names have %2C turned back into commas; the file id is taken as it stands.
      params.FileID = std::string(part.substr(2));
    } else if (part.starts_with("name:")) {
      params.Name = DecodeCommas(part.substr(5));
    }
  });
  // The path is the one part that is required. A reference without it and one with an empty
  // "path:" are refused alike.
  if (params.Path.empty()) return std::unexpected(base::Errorf("invalid file import ref {}", ref));
  return params;
}

// files upgrade

void filesCLIService::newFilesUpgrade(Command& files) {
  Command& cmd = files.AddCommand(
      "upgrade FILE_ID...",
      "create a commit with the Varnel files upgraded to the application\u2019s latest format version. \"*\" for "
      "FILE_ID will upgrade all files.");
  // The parser writes into these flags and the run function reads them, both after this function
  // has returned, so they cannot be ordinary locals.
  static UpgradeFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file");
  AddSwitch(app, "--async", f.Async, "enable concurrent processing of file data");
  // "*" counts as one argument, so upgrading all files also meets the minimum.
  cmd.SetArgs(MinimumNArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    // The in-process form runs when no client for the service can be made. Once there is a client,
    // its failure is the command's result and nothing is tried again.
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return filesUpgradeVarneld(ctx, client, f, args); },
        [&] { return filesUpgrade(ctx, f, args); });
  })));
}

BodyResult filesCLIService::filesUpgrade(const base::Context& ctx, const UpgradeFlags& f, const Args& ids) {
  StartKillWatcher(ctx);
  // The branch is checked before anything is resolved, so an empty id gets this plain message.
  if (f.BranchID.empty()) return Failed(f.ProjectID, base::Error::New("branch id is required"));
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs, apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID});
  if (!d) return Failed(f.ProjectID, d.error());
  // The three listeners are told of the same file at different stages, each printing its own
  // status word.
  auto commit = svc_->Upgrade(ctx, **d, ids, f.Async, UpgradePrinter("upgrading"), UpgradePrinter("saving"),
                              UpgradePrinter("complete"));
  if (!commit) return Failed(f.ProjectID, base::Wrap(commit.error(), "could not upgrade files"));
  return CommitOrNothing(f.ProjectID, *commit);
}

BodyResult filesCLIService::filesUpgradeVarneld(const base::Context& ctx, ServiceClient& client, const UpgradeFlags& f,
                                                const Args& ids) {
  // The options hold a pointer to the config, so it has to live until the call has returned.
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().Upgrade(
      ctx, varneld::clients::FilesUpgradeOptions{
               .Config = &config,
               .ProjectID = f.ProjectID,
               .BranchID = f.BranchID,
               .FileIDs = ids,
               .WithConcurrency = f.Async,
               .OnUpgradeProgress =
                   [](const varneld::FilesUpgradeProgressResponse& progress) {
                     using Progress = varneld::FilesUpgradeProgressResponse;
                     // The service's stages become the words that the in-process form prints. Any
                     // stage other than saving and complete, even one that this program does not
                     // know, is shown as "upgrading".
                     const char* status = progress.type() == Progress::SAVING     ? "saving"
                                          : progress.type() == Progress::COMPLETE ? "complete"
                                                                                  : "upgrading";
                     PrintLine(UpgradeProgressLine{.fileId = progress.file_id(), .status = status});
                   },
               .OnProgress = cmdfmt::PrintFetchProgress,
               .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not upgrade files"));
  // A protobuf accessor returns a message even when the field is unset, so the pointer passed here
  // is never null.
  return CommitOrNothing(f.ProjectID, &res->commit());
}

// files import

void filesCLIService::newFilesImport(Command& files) {
  Command& cmd = files.AddCommand("import FILE_IMPORT_REF...", "import a supported file to Varnel");
  static ImportFlags f;
  CLI::App& app = cmd.App();
  app.footer(
      "FILE_IMPORT_REF: path:<file>[,f:<file id>][,name:<name>][,library:true]; a comma in a path or name is "
      "written %2C");
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file");
  // The return type is written out because the early returns are braced lists, from which a lambda
  // cannot deduce one.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) -> BodyResult {
    // Its own checks fail with no project for the error path.
    if (f.BranchID.empty()) return {.Err = base::Error::New("no branch provided")};
    std::vector<dfiles::ImportFileParams> params;
    // All references are parsed before the import starts, so a bad third one stops the command
    // before the first two have been brought in.
    for (const std::string& arg : args) {
      auto p = parseImportRef(arg);
      if (!p) return {.Err = base::Wrap(p.error(), "could not parse import ref")};
      params.push_back(std::move(*p));
    }
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return filesImportVarneld(ctx, client, f, params); },
        [&] { return filesImport(ctx, f, params); });
  })));
}

BodyResult filesCLIService::filesImport(const base::Context& ctx, const ImportFlags& f,
                                        const std::vector<dfiles::ImportFileParams>& params) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs, apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID});
  if (!d) return Failed(f.ProjectID, d.error());
  // The result is a pair, the commit first and the imported files second, and both parts go into
  // what is printed.
  auto imported = svc_->Import(
      ctx, **d, params, [](const dfiles::ImportFileParams& file) { PrintLine(ImportProgressLine{.path = file.Path}); });
  if (!imported) return Failed(f.ProjectID, imported.error());
  // The import has already returned its commit by now, so an error here concerns only the form in
  // which it is printed.
  auto commit = jsonv1::NewCommit(*imported->first);
  if (!commit) return Failed(f.ProjectID, base::Wrap(commit.error(), "could not serialize commit to json"));
  ImportResult result{.commit = std::move(*commit), .files = {}};
  for (const auto& file : imported->second) result.files.push_back(jsonv1::NewInfoFromFileAPI(*file));
  return Succeeded(f.ProjectID, Whole(std::move(result)));
}

BodyResult filesCLIService::filesImportVarneld(const base::Context& ctx, ServiceClient& client, const ImportFlags& f,
                                               const std::vector<dfiles::ImportFileParams>& params) {
  const varneld::Config config = NewServiceConfig();
  // The service is a process of its own and need not share this command's working directory, so
  // relative paths are made absolute first. Run from /work, "a.sketch" is sent as
  // "/work/a.sketch". The caller's list is const, hence the copy.
  std::vector<dfiles::ImportFileParams> absolute = params;
  for (dfiles::ImportFileParams& p : absolute) p.Path = AbsolutePath(p.Path);
  auto res = client.Files().Import(
      ctx, varneld::clients::FilesImportOptions{
               .Config = &config,
               .ProjectID = f.ProjectID,
               .BranchID = f.BranchID,
               .Params = absolute,
               .OnImportProgress = [](const std::string& path) { PrintLine(ImportProgressLine{.path = path}); },
               .OnProgress = cmdfmt::PrintFetchProgress,
               .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not import file"));
  // The infos in the response are turned into the file API's type first and from there into JSON,
  // so that the result has the same shape as that of the in-process form.
  std::vector<std::shared_ptr<::files::fileapi::Info>> infos;
  for (const auto& info : res->infos()) infos.push_back(varneld::proto::NewFileAPIInfo(info));
  ImportResult result{.commit = varneld::proto::NewJSONCommit(res->commit()),
                      .files = jsonv1::NewFilesFromInfos(infos)};
  return Succeeded(f.ProjectID, Whole(std::move(result)));
}

// files export

void filesCLIService::newFilesExport(Command& files) {
  Command& cmd = files.AddCommand("export FILE_ID OUT_FILE", "Export a file out of Varnel");
  static ExportFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  // In CLI11, default_str only sets the text shown in the help. The value used when the option is
  // absent is the one that the flags start with.
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  app.add_option("--sha", f.SHA, "Sha to use (empty to use the latest sha)")->default_str("latest");
  AddSwitch(app, "--async", f.Async, "enable concurrent processing of file data");
  // The run function reads args[0] and args[1] without looking at the count, and relies on this
  // check to have made sure of both.
  cmd.SetArgs(ExactArgs(2));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesExportVarneld(ctx, client, f, args[0], args[1]); },
        [&] { return filesExport(ctx, f, args[0], args[1]); });
  })));
}

BodyResult filesCLIService::filesExport(const base::Context& ctx, const ExportFlags& f, const std::string& file_id,
                                        const std::string& out) {
  StartKillWatcher(ctx);
  // Unlike upgrade and import, which resolve by branch alone, an export may name a commit and
  // passes on the wish to skip network reads. A branch given as "main" is looked up as master.
  auto d =
      Resolve(ctx, f.ProjectID, Flags().BundleIDs,
              apiutil::ResolveDescriptorOpts{
                  .BranchID = MainAsMaster(f.BranchID), .SHA = f.SHA, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  // The output path is used as it was typed, since this form runs in the user's own working
  // directory.
  auto name = svc_->Export(ctx, **d, file_id, out, f.Async);
  if (!name) return Failed(f.ProjectID, base::Wrap(name.error(), "could not export file"));
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(ExportResult{.name = std::move(*name)}));
}

BodyResult filesCLIService::filesExportVarneld(const base::Context& ctx, ServiceClient& client, const ExportFlags& f,
                                               const std::string& file_id, const std::string& out) {
  const varneld::Config config = NewServiceConfig();
  // The output file is written by the service, so its path is made absolute for the same reason as
  // the paths of an import. The branch name gets the same treatment as in process, so both forms
  // export from the same branch.
  auto res = client.Files().Export(ctx, varneld::clients::FilesExportOptions{.Config = &config,
                                                                             .ProjectID = f.ProjectID,
                                                                             .BranchID = MainAsMaster(f.BranchID),
                                                                             .OutputFilePath = AbsolutePath(out),
                                                                             .SHA = f.SHA,
                                                                             .FileID = file_id,
                                                                             .WithConcurrency = f.Async,
                                                                             .OnProgress = cmdfmt::PrintFetchProgress,
                                                                             .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not export file"));
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(ExportResult{.name = res->name()}));
}

}  // namespace cli::cmd::filescmd

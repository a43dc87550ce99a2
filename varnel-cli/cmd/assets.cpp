// The assets group: exporting the bitmap assets of a commit or a file and
// uploading them to the object service, downloading assets, and whether a
// commit has changed export data; through the background service with the
// service flag (falling back in-process when it cannot be started).
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/assets/service.h"
#include "foundation/api/api.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmd/service.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/assets.h"
#include "varneld/clients/client.h"

namespace cli::cmd {
namespace {


namespace apiutil = desktopapi::apiutil;
namespace assets = desktopapi::assets;

// One line of export progress, printed before the final response of an export. The fixed type
// value is what lets a reader of the output tell these lines from that response.
struct GenerateAssetsProgressLine {
  std::string type = "GENERATE_ASSETS_PROGRESS";
  std::string stepName;
  int64_t completed = 0;
  int64_t total = 0;
  double percentage = 0;
};
// The unnamed pointer is not read; it serves to pick the overload for this record. The order here
// is the order in the printed line, and the tests match a prefix that starts with type and then
// stepName, so new fields belong after those two.
constexpr auto JSONFields(const GenerateAssetsProgressLine*) {
  using base::json::Field;
  return base::json::Fields(
      Field{"type", &GenerateAssetsProgressLine::type}, Field{"stepName", &GenerateAssetsProgressLine::stepName},
      Field{"completed", &GenerateAssetsProgressLine::completed}, Field{"total", &GenerateAssetsProgressLine::total},
      Field{"percentage", &GenerateAssetsProgressLine::percentage});
}

// The answer of has-changes on both roads. It goes through DataOnly, so the output is
// {"hasChangedAssets":true} with no success field around it.
struct hasChangesResult {
  bool hasChangedAssets = false;
};
constexpr auto JSONFields(const hasChangesResult*) {
  return base::json::Fields(base::json::Field{"hasChangedAssets", &hasChangesResult::hasChangedAssets});
}

// The same line on both roads, from any task.
void PrintGenerateProgress(const std::string& step, int64_t completed, int64_t total, double percentage) {
  // DataOnly keeps the line free of the success field, which is left to the final response. The
  // percentage is printed as the caller gives it and is not worked out here from completed and
  // total.
  cmdfmt::PrintLine(cmdfmt::DataOnly(
      GenerateAssetsProgressLine{.stepName = step, .completed = completed, .total = total, .percentage = percentage}));
}

// Built on demand and not kept in the service, because the flags have their parsed values only
// once a command body runs, while the service is made before parsing. The two clients carry the
// same user token and differ in the base URL.
foundation::api::Client ObjectServiceClient() { return {.URL = Flags().DQNURL, .Token = Flags().UserToken}; }
foundation::api::Client WebAPIClient() { return {.URL = Flags().APIURL, .Token = Flags().UserToken}; }

// The commit is missing here because it arrives as the positional argument, not as a flag.
struct ExportChangedFlags {
  std::string ProjectID;
  bool Async = false;
};
// The initial values are what a run without the flags uses. The default_str calls at registration
// only set the text shown in the help, so a changed default has to be changed in both places.
struct ExportFlags {
  std::string ProjectID;
  std::string BranchID = "master";
  std::string SHA = "latest";
  bool Async = false;
};
// FileNames and URLs belong together by position: the first name is for the first URL. Lists of
// unequal length, or two empty ones, are refused with a validation error on "urls". Output names a
// directory when Expand is set, and otherwise the archive, where "pack/assets" ends up as
// "pack/assets.zip".
struct DownloadFlags {
  std::vector<std::string> FileNames;
  std::vector<std::string> URLs;
  std::string Output;
  bool Expand = false;
};
// The commit alone selects what is checked; there is no branch flag for this subcommand.
struct HasChangesFlags {
  std::string ProjectID;
  std::string SHA = "latest";
};

// The record every subcommand of the group shares: one assets operations
// service, made when the group is built.
class assetsCLIService {
 public:
  // Runs while the command tree is being built, before the flags are parsed, so nothing that
  // depends on a flag may be fixed here. The bodies read Flags() themselves when they run.
  assetsCLIService() : svc_(assets::NewServiceWithOpts()) {}

  void newAssets(Command& root);

 private:
  void newAssetsExportChanged(Command& group);
  void newAssetsExport(Command& group);
  void newAssetsDownload(Command& group);
  void newAssetsHasChanges(Command& group);

  // The operations come in pairs with the same flags: the plain method works in-process on svc_,
  // and its Varneld twin sends the flags through the client. A new flag has to reach both, or the
  // result would depend on the road taken.
  BodyResult assetsExportChanged(const base::Context& ctx, const ExportChangedFlags& f, const std::string& sha);
  BodyResult assetsExportChangedVarneld(const base::Context& ctx, ServiceClient& client, const ExportChangedFlags& f,
                                        const std::string& sha);
  BodyResult assetsExport(const base::Context& ctx, const ExportFlags& f, const std::string& file_id);
  BodyResult assetsExportVarneld(const base::Context& ctx, ServiceClient& client, const ExportFlags& f,
                                 const std::string& file_id);
  BodyResult assetsDownload(const base::Context& ctx, const DownloadFlags& f);
  BodyResult assetsDownloadVarneld(const base::Context& ctx, ServiceClient& client, const DownloadFlags& f);
  BodyResult assetsHasChanges(const base::Context& ctx, const HasChangesFlags& f);
  BodyResult assetsHasChangesVarneld(const base::Context& ctx, ServiceClient& client, const HasChangesFlags& f);

  // Resolution with the group's callbacks and the network flag.
  base::Result<std::shared_ptr<assets::Descriptor>> Resolve(const base::Context& ctx, const std::string& project_id,
                                                            apiutil::ResolveDescriptorOpts opts);

  // Used by the in-process bodies and Resolve; the Varneld twins do not touch it.
  std::shared_ptr<assets::Service> svc_;
};

// The caller fills in what to resolve (branch, commit), and this adds how. The options are taken
// by value, so the changes below stay local to the call.
base::Result<std::shared_ptr<assets::Descriptor>> assetsCLIService::Resolve(const base::Context& ctx,
                                                                            const std::string& project_id,
                                                                            apiutil::ResolveDescriptorOpts opts) {
  // These three assignments replace whatever the caller put in the same fields, so setting them at
  // a call site has no effect.
  opts.OnProgress = cmdfmt::PrintFetchProgress;
  opts.OnEntity = cmdfmt::PrintEntities;
  opts.SkipNetworkOps = Flags().SkipNetworkReadOps;
  // The service hands back a descriptor and an error side by side. The error has to be tested
  // first; folding the two into one Result means that callers cannot reach the descriptor without
  // passing that check.
  auto [d, err] = svc_->ResolveDescriptor(ctx, GetStore(), project_id, std::move(opts));
  if (err) return std::unexpected(base::Wrap(err, "could not create descriptor"));
  return d;
}

// Each helper adds its subcommand to the group and stores a run closure that holds this, so the
// object must outlive the command tree.
void assetsCLIService::newAssets(Command& root) {
  Command& group = root.AddCommand("assets", "Interact with varnel assets");
  newAssetsExportChanged(group);
  newAssetsExport(group);
  newAssetsDownload(group);
  newAssetsHasChanges(group);
}

// assets export-changed

void assetsCLIService::newAssetsExportChanged(Command& group) {
  Command& cmd =
      group.AddCommand("export-changed SHA", "export assets changed in a commit", "export assets changed in a commit");
  // Static because the option is bound to it by reference and the run closure reads it long after
  // this function has returned; a plain local would be gone by the time the command line is
  // parsed.
  static ExportChangedFlags f;
  cmd.App().add_option("--project-id", f.ProjectID, "ID of the project containing the assets");
  AddSwitch(cmd.App(), "--async", f.Async, "enable concurrent processing of file data");
  // The closure below reads args[0] without a check and relies on this count.
  cmd.SetArgs(ExactArgs(1));
  // Spanned supplies a context that carries the command's span, and both roads are given that same
  // context. The two inner lambdas capture ctx and args by reference, so they may run only while
  // RunWithService has not returned.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return assetsExportChangedVarneld(ctx, client, f, args[0]); },
        [&] { return assetsExportChanged(ctx, f, args[0]); });
  })));
}

BodyResult assetsCLIService::assetsExportChanged(const base::Context& ctx, const ExportChangedFlags& f,
                                                 const std::string& sha) {
  // The in-process bodies start the watcher as their first step, so that it covers resolving the
  // descriptor as well as the export. The Varneld twins do not start it here.
  StartKillWatcher(ctx);
  // Only the commit is set, so the branch keeps the default of the options.
  auto d = Resolve(ctx, f.ProjectID, apiutil::ResolveDescriptorOpts{.SHA = sha});
  if (!d) return Failed(f.ProjectID, d.error());
  // The error is tested inside the condition: a set error means failure. PrintGenerateProgress
  // writes its lines while the export is still working, so a failed run may already have printed
  // some of them.
  if (base::Error err = svc_->ExportChanged(ctx, **d, ObjectServiceClient(), WebAPIClient(), f.Async, Flags().BundleIDs,
                                            PrintGenerateProgress)) {
    return Failed(f.ProjectID, base::Wrap(err, "could not export changed assets"));
  }
  // What was exported is told by the progress lines alone; the response is just {"success":true},
  // even when the commit had nothing to export.
  return Succeeded(f.ProjectID, NoData());
}

BodyResult assetsCLIService::assetsExportChangedVarneld(const base::Context& ctx, ServiceClient& client,
                                                        const ExportChangedFlags& f, const std::string& sha) {
  // The options below hold a pointer to this local, so it has to stay alive until the call has
  // returned.
  const varneld::Config config = NewServiceConfig();
  // The same three printers as on the in-process road are passed as callbacks. The service
  // addresses and the token are not listed as options of their own; the settings beyond the flags
  // travel in Config.
  auto res = client.Assets().ExportChanged(
      ctx, varneld::clients::AssetsExportChangedOptions{.Config = &config,
                                                        .ProjectID = f.ProjectID,
                                                        .SHA = sha,
                                                        .WithConcurrency = f.Async,
                                                        .OnProgress = cmdfmt::PrintFetchProgress,
                                                        .OnEntity = cmdfmt::PrintEntities,
                                                        .OnAssetProgress = PrintGenerateProgress});
  // Covers every failure of the call with one phrase, whereas the in-process road reports a failed
  // resolution as "could not create descriptor".
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not export changed assets"));
  return Succeeded(f.ProjectID, NoData());
}

// assets export

void assetsCLIService::newAssetsExport(Command& group) {
  Command& cmd = group.AddCommand("export FILE_ID", "export all assets of a file");
  // Outlives this function for the same reason as in export-changed: both the bound options and
  // the run closure refer to it.
  static ExportFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the assets");
  // default_str affects the help text only; the value "master" itself comes from the initializer
  // in ExportFlags.
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the assets")->default_str("master");
  app.add_option("--sha", f.SHA, "Sha to use")->default_str("latest");
  AddSwitch(app, "--async", f.Async, "enable concurrent processing of file data");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return assetsExportVarneld(ctx, client, f, args[0]); },
        [&] { return assetsExport(ctx, f, args[0]); });
  })));
}

// Resolves the branch and commit first and then exports the one file, so a problem with the
// project or branch is reported before the file ID is looked at. The branch ID goes through
// without MainAsMaster: "--branch-id main" in a project that has just "master" ends in not_found
// on the field "branch".
BodyResult assetsCLIService::assetsExport(const base::Context& ctx, const ExportFlags& f, const std::string& file_id) {
  StartKillWatcher(ctx);
  // "main" stays "main" here.
  auto d = Resolve(ctx, f.ProjectID, apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = f.SHA});
  // Resolve has already wrapped the error, so it is passed on without a second phrase.
  if (!d) return Failed(f.ProjectID, d.error());
  // The file ID is handed over unchecked, and the refusal of a bad one comes out of this call:
  // "nope" gives a validation error on the field "file-id".
  if (base::Error err = svc_->Export(ctx, **d, file_id, ObjectServiceClient(), WebAPIClient(), f.Async,
                                     Flags().BundleIDs, PrintGenerateProgress)) {
    return Failed(f.ProjectID, base::Wrap(err, "could not export assets"));
  }
  return Succeeded(f.ProjectID, NoData());
}

BodyResult assetsCLIService::assetsExportVarneld(const base::Context& ctx, ServiceClient& client, const ExportFlags& f,
                                                 const std::string& file_id) {
  const varneld::Config config = NewServiceConfig();
  // The branch ID is sent as typed here too, so that "main" means the same on both roads.
  auto res =
      client.Assets().Export(ctx, varneld::clients::AssetsExportOptions{.Config = &config,
                                                                        .ProjectID = f.ProjectID,
                                                                        .BranchID = f.BranchID,
                                                                        .FileID = file_id,
                                                                        .SHA = f.SHA,
                                                                        .WithConcurrency = f.Async,
                                                                        .OnProgress = cmdfmt::PrintFetchProgress,
                                                                        .OnEntity = cmdfmt::PrintEntities,
                                                                        .OnAssetProgress = PrintGenerateProgress});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not export assets"));
  return Succeeded(f.ProjectID, NoData());
}

// assets download

void assetsCLIService::newAssetsDownload(Command& group) {
  Command& cmd =
      group.AddCommand("download", "download assets from the given urls", "download assets from the given urls");
  static DownloadFlags f;
  CLI::App& app = cmd.App();
  // Takes a comma-separated list, as in "--filenames a.png,b.png". The pairing with --urls is
  // checked when the command runs, not at parsing.
  AddListOption(app, "--filenames", f.FileNames, "names of files (including extension) that correspond to each url");
  AddListOption(app, "--urls", f.URLs, "list of urls of assets to download");
  app.add_option("--output", f.Output, "output file path");
  AddSwitch(app, "--expand", f.Expand, "download individual files instead of an archive");
  // There is no SetArgs call for this subcommand, so positional words are accepted and ignored:
  // "assets download extra --urls ..." runs as if "extra" were not there.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args&) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return assetsDownloadVarneld(ctx, client, f); },
        [&] { return assetsDownload(ctx, f); });
  })));
}

BodyResult assetsCLIService::assetsDownload(const base::Context& ctx, const DownloadFlags& f) {
  StartKillWatcher(ctx);
  // A download needs the object service alone, so no web API client is made and no descriptor is
  // resolved.
  const foundation::api::Client client = ObjectServiceClient();
  // Both calls take the same lists and output. As files, a name is flattened into one path
  // component, "a/b.c.png" becoming "a_b_c.png"; in the archive "dir/one.png" keeps its folder.
  if (f.Expand) {
    if (base::Error err = svc_->DownloadAsFiles(ctx, f.URLs, f.FileNames, f.Output, client)) {
      return Failed("", base::Wrap(err, "could not download assets as files"));
    }
  } else if (base::Error err = svc_->DownloadAsArchive(ctx, f.URLs, f.FileNames, f.Output, client)) {
    return Failed("", base::Wrap(err, "could not download assets as archive"));
  }
  // Downloads belong to no project, hence the empty project ID in the results of this body and its
  // twin.
  return Succeeded("", NoData());
}

BodyResult assetsCLIService::assetsDownloadVarneld(const base::Context& ctx, ServiceClient& client,
                                                   const DownloadFlags& f) {
  const varneld::Config config = NewServiceConfig();
  // The output path is made absolute before it is sent, because the background service need not
  // share this process's working directory; "out" must mean the caller's "out". The in-process
  // road can use the path as given.
  auto res =
      client.Assets().Download(ctx, varneld::clients::AssetsDownloadOptions{.Config = &config,
                                                                            .FileNames = f.FileNames,
                                                                            .URLs = f.URLs,
                                                                            .Output = AbsolutePath(f.Output),
                                                                            .Expand = f.Expand,
                                                                            .OnProgress = cmdfmt::PrintFetchProgress,
                                                                            .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed("", base::Wrap(res.error(), "could not download assets"));
  return Succeeded("", NoData());
}

// assets has-changes

void assetsCLIService::newAssetsHasChanges(Command& group) {
  Command& cmd =
      group.AddCommand("has-changes", "determine whether there is changed export data for the attached commit",
                       "determine whether there is changed export data for the attached commit");
  static HasChangesFlags f;
  cmd.App().add_option("--project-id", f.ProjectID, "ID of the project containing the assets");
  cmd.App().add_option("--sha", f.SHA, "Sha to use")->default_str("latest");
  // As with download, the number of positional words is not checked and they are dropped.
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args&) {
    return RunWithService(
        ServiceFallback::kFallBack, [&](ServiceClient& client) { return assetsHasChangesVarneld(ctx, client, f); },
        [&] { return assetsHasChanges(ctx, f); });
  })));
}

BodyResult assetsCLIService::assetsHasChanges(const base::Context& ctx, const HasChangesFlags& f) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, apiutil::ResolveDescriptorOpts{.SHA = f.SHA});
  if (!d) return Failed(f.ProjectID, d.error());
  // Two truths are nested here: testing changed asks whether the check worked, and *changed is its
  // answer. Testing the wrong one would turn "no changes" into a failure.
  auto changed = svc_->HasChanges(ctx, **d);
  if (!changed) return Failed(f.ProjectID, base::Wrap(changed.error(), "could not check whether an asset has changed"));
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(hasChangesResult{*changed}));
}

BodyResult assetsCLIService::assetsHasChangesVarneld(const base::Context& ctx, ServiceClient& client,
                                                     const HasChangesFlags& f) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Assets().HasChanges(
      ctx, varneld::clients::AssetsHasChangesOptions{.Config = &config,
                                                     .ProjectID = f.ProjectID,
                                                     .SHA = f.SHA,
                                                     .OnProgress = cmdfmt::PrintFetchProgress,
                                                     .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not check if asset has changes"));
  // The reply is put into the same record as on the in-process road, so the printed line does not
  // reveal which road was taken.
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(hasChangesResult{res->has_changes()}));
}

}  // namespace

// The registered closures point into the static service, which is why it cannot be a plain local.
// The flag records are statics as well, so a second call would share them with the first tree.
void AddAssetsCommands(Command& root) {
  // Built once with the tree and kept for the process.
  static assetsCLIService service;
  service.newAssets(root);
}

}  // namespace cli::cmd

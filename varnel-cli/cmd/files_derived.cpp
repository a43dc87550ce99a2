// files generate-previews, create-editing-file and remove-editing-file: what
// is derived from a stored file without a commit (previews, editing copies).
#include <CLI/CLI.hpp>

#include "base/json/record.h"
#include "foundation/logger/logger.h"
#include "foundation/ravenclient/ravenclient.h"
#include "varnel-cli/cmd/files.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "varneld/clients/client.h"
#include "varneld/clients/files.h"
#include "zub/file/sketch/sketchcmd/sketchcmd.h"

namespace cli::cmd::filescmd {

namespace {

// Renders previews of chosen layers and makes or removes editing copies, reporting success without
// a payload. As with the other file commands, the callback gives RunWithService a body that asks
// the service and one that resolves a descriptor and calls svc_. Falling back is allowed for all
// three commands. Previews also report while they run: both bodies send each layer's outcome
// through OnPreview, so the lines look alike on either path. The final result is separate from
// those lines.
struct PreviewProgressLine {
  std::string type = "GENERATE_PREVIEWS_PROGRESS";
  std::string layerId;
};
// The JSON keys are part of what a reader of the progress lines depends on; "type" is what tells
// such a line apart from other output.
constexpr auto JSONFields(const PreviewProgressLine*) {
  using base::json::Field;
  return base::json::Fields(Field{"type", &PreviewProgressLine::type}, Field{"layerId", &PreviewProgressLine::layerId});
}

// Sketch's tool is handed "%s"; the desktop application writes "%@".
std::string PlaceholderAsPercentS(std::string format) {
  // Both placeholders are two characters long, so replacing one shifts nothing and the search can
  // go on at at + 2. In "out/%@-%@" the first match is at 4, the search resumes at 6 and finds the
  // second at 7, giving "out/%s-%s". Text without "%@" comes back unchanged. The string is taken
  // by value, so the caller's flag keeps its original text.
  for (size_t at = format.find("%@"); at != std::string::npos; at = format.find("%@", at + 2)) {
    format.replace(at, 2, "%s");
  }
  return format;
}

// A finished preview is a progress line; a failed one is logged and written
// to standard error, and the command goes on.
void OnPreview(const std::string& layer_id, const base::Error& err) {
  // An Error that tests false means success. The layer id is used on this branch only, so a caller
  // reporting a failure has to name the layer in the error message.
  if (!err) {
    foundation::logger::Default()->Infof("preview generated for layer {}", layer_id);
    cmdfmt::PrintLine(cmdfmt::DataOnly(PreviewProgressLine{.layerId = layer_id}));
    return;
  }
  foundation::logger::Default()->Errorf("generate-preview progress error: {}", err.Message());
  // The message goes out as an "exception" error with its last two members left empty. If it
  // cannot be turned into JSON, nothing is written and the log entry above is the only trace.
  auto text = cmdfmt::StructToJSON(cmdfmt::JsonError{"exception", err.Message(), {}, {}});
  // The outcome of the write is dropped on purpose: this is a callback returning nothing, and a
  // failed write should not stop the remaining layers.
  if (text) (void)cmdfmt::CmdPrintErr(*text);
}

}  // namespace

// files generate-previews

void filesCLIService::newFilesGeneratePreviews(Command& files) {
  Command& cmd = files.AddCommand("generate-previews FILE_ID LAYER_ID...", "export the bitmaps of an varnel file",
                                  "export the bitmaps of an varnel file");
  // Static for the same reason as in the other commands: CLI11 fills the members after this method
  // has returned, and the callback reads them later still.
  static PreviewsFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  // "latest" is only the text shown in the help. With the option absent, SHA keeps the value
  // PreviewsFlags gives it, and that value is what reaches the descriptor or the request.
  app.add_option("--sha", f.SHA, "Sha to use (empty to use the latest sha)")->default_str("latest");
  app.add_option("--output-fmt", f.OutputFmt, "output path with a formated string for the filename");
  AddSwitch(app, "--use-tool", f.UseTool, "use helper tool to generate previews if available");
  app.add_option("--scale", f.Scale, "scale at which to generate previews (default is 1x)")->default_str("1");
  AddSwitch(app, "--async", f.Async, "enable concurrent processing of file data");
  // One file id and at least one layer id are needed. This also keeps args.begin() + 1 within
  // range below, and the list of layers from being empty.
  cmd.SetArgs(MinimumNArgs(2));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    const std::string file_id = args[0];
    // The first argument is the file and the rest are layers: for "F A B", file_id is "F" and
    // layer_ids holds "A" and "B".
    const std::vector<std::string> layer_ids(args.begin() + 1, args.end());
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesGeneratePreviewsVarneld(ctx, client, f, file_id, layer_ids); },
        [&] { return filesGeneratePreviews(ctx, f, file_id, layer_ids); });
  })));
}

// Renders in this process. OnPreview is called with the outcome of single layers along the way,
// while the returned error decides how the command as a whole ends.
BodyResult filesCLIService::filesGeneratePreviews(const base::Context& ctx, const PreviewsFlags& f,
                                                  const std::string& file_id,
                                                  const std::vector<std::string>& layer_ids) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{
                       .BranchID = f.BranchID, .SHA = f.SHA, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  base::Error err = svc_->GeneratePreviews(ctx, **d, file_id, PlaceholderAsPercentS(f.OutputFmt), f.Scale, layer_ids,
                                           f.UseTool, f.Async, OnPreview);
  if (err) {
    // The tool failed for some layers, which the plug-in then rendered.
    if (base::As<zub::file::sketch::sketchcmd::FailedToolPreviewGenerationError>(err) == nullptr) {
      return Failed(f.ProjectID, base::Wrap(err, "could not generate preview"));
    }
    foundation::ravenclient::Report(err, {}, true);
  }
  return Succeeded(f.ProjectID, NoData());
}

// Service form of filesGeneratePreviews. The outcome of the call alone sets the result; a failed
// layer seen by the progress callback is printed but does not change it.
BodyResult filesCLIService::filesGeneratePreviewsVarneld(const base::Context& ctx, ServiceClient& client,
                                                         const PreviewsFlags& f, const std::string& file_id,
                                                         const std::vector<std::string>& layer_ids) {
  const varneld::Config config = NewServiceConfig();
  // The placeholder is converted first and the path then made absolute, since the service need not
  // share this command's working directory. The service is thus sent a full path that already uses
  // "%s".
  auto res = client.Files().GeneratePreviews(
      ctx, varneld::clients::FilesGeneratePreviewsOptions{
               .Config = &config,
               .ProjectID = f.ProjectID,
               .BranchID = f.BranchID,
               .FileID = file_id,
               .SHA = f.SHA,
               .LayerIDs = layer_ids,
               .UseTool = f.UseTool,
               .OutputPathFormat = AbsolutePath(PlaceholderAsPercentS(f.OutputFmt)),
               .Scale = f.Scale,
               .WithConcurrency = f.Async,
               // A failed preview is a failure here too, never a finished one.
               .OnPreviewsProgress =
                   [](const varneld::FilesGeneratePreviewsProgressResponse& p) {
                     // Anything other than COMPLETED is treated as a failure, so a progress type
                     // added later would be reported as one until it is handled here.
                     if (p.type() == varneld::FilesGeneratePreviewsProgressResponse::COMPLETED) {
                       OnPreview(p.layer_id(), {});
                       return;
                     }
                     // The first argument is empty because OnPreview ignores it when there is an
                     // error. The layer is named in the message instead: id "A1" gives "preview
                     // generation failed for layer A1", and an empty id gives the text without a
                     // layer.
                     OnPreview("", p.layer_id().empty()
                                       ? base::Error::New("preview generation failed")
                                       : base::Errorf("preview generation failed for layer {}", p.layer_id()));
                   },
               .OnProgress = cmdfmt::PrintFetchProgress,
               .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not generate preview"));
  return Succeeded(f.ProjectID, NoData());
}

// files create-editing-file

void filesCLIService::newFilesCreateEditingFile(Command& files) {
  Command& cmd = files.AddCommand("create-editing-file FILE_ID", "creates editing file based on Varnel file");
  static EditingFileFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--project-name", f.ProjectName, "Name of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  app.add_option("--sha", f.SHA, "Sha to use (empty to use the latest sha)")->default_str("latest");
  // Becomes OnlyRequireCommitSHA in the local body and CommitOnly in the request, so the two names
  // stand for the same switch.
  AddSwitch(app, "--commit-only", f.CommitOnly, "enable shallow fetch for that one commit");
  AddSwitch(app, "--async", f.Async, "enable concurrent processing of file data");
  AddSwitch(app, "--master-to-main", f.MasterToMain, "use main as display name for default branch instead of master");
  // Only args[0] is read; further arguments are accepted without being used.
  cmd.SetArgs(MinimumNArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    const std::string& file_id = args[0];
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesCreateEditingFileVarneld(ctx, client, f, file_id); },
        [&] { return filesCreateEditingFile(ctx, f, file_id); });
  })));
}

// Writes the editing copy in this process. CommitOnly affects how the descriptor is resolved,
// while the project name, Async and MasterToMain go to the step that writes the copy.
BodyResult filesCLIService::filesCreateEditingFile(const base::Context& ctx, const EditingFileFlags& f,
                                                   const std::string& file_id) {
  StartKillWatcher(ctx);
  // The copy is written from the stored file, so the network flag is not
  // passed on.
  auto d = Resolve(
      ctx, f.ProjectID, Flags().BundleIDs,
      apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID, .SHA = f.SHA, .OnlyRequireCommitSHA = f.CommitOnly});
  if (!d) return Failed(f.ProjectID, d.error());
  // The returned path is checked only for an error and is not printed, so success looks the same
  // here as on the service path.
  auto path = svc_->CreateEditingFile(ctx, **d, file_id, f.ProjectName, f.Async, f.MasterToMain);
  if (!path) return Failed(f.ProjectID, base::Wrap(path.error(), "could not create editing file"));
  return Succeeded(f.ProjectID, NoData());
}

// Sends the same choices as filesCreateEditingFile in one request, where the service both resolves
// the commit and makes the copy. A new flag has to be added to both bodies to work on either path.
BodyResult filesCLIService::filesCreateEditingFileVarneld(const base::Context& ctx, ServiceClient& client,
                                                          const EditingFileFlags& f, const std::string& file_id) {
  const varneld::Config config = NewServiceConfig();
  auto res = client.Files().CreateEditingFile(
      ctx, varneld::clients::FilesCreateEditingFileOptions{.Config = &config,
                                                           .ProjectID = f.ProjectID,
                                                           .ProjectName = f.ProjectName,
                                                           .BranchID = f.BranchID,
                                                           .FileID = file_id,
                                                           .SHA = f.SHA,
                                                           .CommitOnly = f.CommitOnly,
                                                           .WithConcurrency = f.Async,
                                                           .OnProgress = cmdfmt::PrintFetchProgress,
                                                           .OnEntity = cmdfmt::PrintEntities,
                                                           .MasterToMain = f.MasterToMain});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not create editing file"));
  return Succeeded(f.ProjectID, NoData());
}

// files remove-editing-file

void filesCLIService::newFilesRemoveEditingFile(Command& files) {
  Command& cmd = files.AddCommand("remove-editing-file FILE_ID", "removes editing file(s) associated with a file");
  static RemoveEditingFileFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of the project containing the varnel file");
  app.add_option("--branch-id", f.BranchID, "ID of the branch containing the varnel file")->default_str("master");
  app.add_option("--sha", f.SHA, "Sha to use (empty to use the latest sha)")->default_str("latest");
  // Off means that only the editing file is removed and RemoveCacheFile is not called.
  AddSwitch(app, "--clear-cache", f.ClearCache, "removes the cache file as well");
  cmd.SetArgs(MinimumNArgs(1));
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args& args) {
    const std::string& file_id = args[0];
    return RunWithService(
        ServiceFallback::kFallBack,
        [&](ServiceClient& client) { return filesRemoveEditingFileVarneld(ctx, client, f, file_id); },
        [&] { return filesRemoveEditingFile(ctx, f, file_id); });
  })));
}

// Works in two steps, the editing file first and then, if asked for, the cache file. A failure in
// the first returns at once and leaves the cache alone; a failure in the second is reported
// although the editing file is already gone.
BodyResult filesCLIService::filesRemoveEditingFile(const base::Context& ctx, const RemoveEditingFileFlags& f,
                                                   const std::string& file_id) {
  StartKillWatcher(ctx);
  auto d = Resolve(ctx, f.ProjectID, Flags().BundleIDs,
                   apiutil::ResolveDescriptorOpts{
                       .BranchID = f.BranchID, .SHA = f.SHA, .SkipNetworkOps = Flags().SkipNetworkReadOps});
  if (!d) return Failed(f.ProjectID, d.error());
  // An Error tests true when it holds a failure, so the branch is entered only when the removal
  // did not work.
  if (base::Error err = svc_->RemoveEditingFile(ctx, **d, file_id)) {
    return Failed(f.ProjectID, base::Wrap(err, "could not remove editing file"));
  }
  if (f.ClearCache) {
    if (base::Error err = svc_->RemoveCacheFile(ctx, **d, file_id)) {
      return Failed(f.ProjectID, base::Wrap(err, "could not remove cache file"));
    }
  }
  return Succeeded(f.ProjectID, NoData());
}

BodyResult filesCLIService::filesRemoveEditingFileVarneld(const base::Context& ctx, ServiceClient& client,
                                                          const RemoveEditingFileFlags& f, const std::string& file_id) {
  const varneld::Config config = NewServiceConfig();
  // Both removals travel in one request through ClearCache, so a failure carries the phrase "could
  // not remove editing file" whichever step it came from, while the local body has a separate
  // phrase for the cache.
  auto res = client.Files().RemoveEditingFile(
      ctx, varneld::clients::FilesRemoveEditingFileOptions{.Config = &config,
                                                           .ProjectID = f.ProjectID,
                                                           .BranchID = f.BranchID,
                                                           .FileID = file_id,
                                                           .SHA = f.SHA,
                                                           .ClearCache = f.ClearCache,
                                                           .OnProgress = cmdfmt::PrintFetchProgress,
                                                           .OnEntity = cmdfmt::PrintEntities});
  if (!res) return Failed(f.ProjectID, base::Wrap(res.error(), "could not remove editing file"));
  return Succeeded(f.ProjectID, NoData());
}

}  // namespace cli::cmd::filescmd

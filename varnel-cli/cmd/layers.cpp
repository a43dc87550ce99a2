// The layers group: a file's layers, one layer's inspection data (kept in
// the derived data, so that the same layer at the same commit is read from
// disk), its info and the commit that last changed it; always in-process.
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "base/json/decode.h"
#include "base/json/encode.h"
#include "base/json/record.h"
#include "desktop-api/apiutil/descriptor.h"
#include "desktop-api/apiutil/errors.h"
#include "desktop-api/layers/service.h"
#include "foundation/cache/cache.h"
#include "foundation/logger/logger.h"
#include "varnel-cli/cmd/body.h"
#include "varnel-cli/cmd/command.h"
#include "varnel-cli/cmd/families.h"
#include "varnel-cli/cmd/process.h"
#include "varnel-cli/cmdfmt/progress.h"
#include "zub/commit.h"
#include "zub/json/jsonv1/inspect_data.h"
#include "zub/json/jsonv1/views.h"
#include "zub/project.h"

namespace cli::cmd {
namespace {


namespace jsonv1 = zub::json::jsonv1;
namespace apiutil = desktopapi::apiutil;
namespace layers = desktopapi::layers;

// The folder of the inspection entries in a project's derived data.
constexpr std::string_view kLayerDataCacheKind = "layerdata-v35";

// Wraps the array so that the printed answer is a JSON object with a "layers" key, which is where
// the tests look for the list.
struct layersListResponse {
  std::vector<jsonv1::Layer> layers;
};
// The pointer is unnamed and never read; its type alone picks the overload. The function has to
// stay in the struct's own namespace, because argument-dependent lookup is how a call from another
// namespace finds it.
constexpr auto JSONFields(const layersListResponse*) {
  return base::json::Fields(base::json::Field{"layers", &layersListResponse::layers});
}

struct latestCommitResponse {
  jsonv1::Commit commit;
};
constexpr auto JSONFields(const latestCommitResponse*) {
  return base::json::Fields(base::json::Field{"commit", &latestCommitResponse::commit});
}

// The option parser writes into these fields, so the initial values here are what the handler sees
// when a flag is left out.
struct ListFlags {
  std::string ProjectID;
  std::string BranchID;
  std::string SHA = "latest";
  std::string FileID;
  // Zero sets no bound: the tests list the whole file with neither flag given, and `--offset 1`
  // alone returns everything after the first layer.
  int64_t Limit = 0;
  int64_t Offset = 0;
  std::string PageID;
  std::string FromLibraries = "include";
};
struct InspectFlags {
  std::string ProjectID;
  std::string BranchID;
  std::string SHA = "latest";
  std::string FileID;
};
struct InfoFlags {
  std::string ProjectID;
  std::string BranchID;
  std::string SHA = "latest";
  std::string FileID;
};
// There is no SHA field, unlike in the other flag records: the handler sets only the branch and
// leaves the descriptor's SHA option at its own default.
struct LatestCommitFlags {
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
  bool IncludeDeleted = false;
};

// An entry holds one JSON object; anything else counts as absent.
std::optional<base::json::Value> ReadInspectEntry(std::string_view project_id, std::string_view key) {
  // Store, project, kind and key must be the same four values that layersInspect hands to Write,
  // or a written entry is never found again.
  auto bytes = foundation::cache::Read(Flags().Store, project_id, kLayerDataCacheKind, key);
  if (!bytes) return std::nullopt;
  auto value = base::json::Decode(*bytes, base::json::DecodeOptions{.keep_integers = true});
  // Valid JSON of another kind is refused too. An entry holding `[1,2]` decodes but is no map, so
  // the caller computes the data again and writes over the entry.
  if (!value || !value->IsMap()) return std::nullopt;
  return std::move(*value);
}

// The record every subcommand of the group shares: one layers operations
// service, made when the group is built.
class layersCLIService {
 public:
  layersCLIService() : svc_(layers::NewServiceWithOpts()) {}

  // The run callbacks registered from here capture `this`, so the object must outlive the command
  // tree.
  void newLayers(Command& root);

 private:
  void newLayersList(Command& group);
  void newLayersInspect(Command& group);
  void newLayersInfo(Command& group);
  void newLayersLatestCommit(Command& group);

  // The handlers return their outcome, success or failure, as a BodyResult instead of printing it;
  // the PrintRes wrapper given to SetRun receives it.
  BodyResult layersList(const base::Context& ctx, const ListFlags& f);
  BodyResult layersInspect(const base::Context& ctx, const InspectFlags& f, const std::string& layer_id);
  BodyResult layersInfo(const base::Context& ctx, const InfoFlags& f, const std::string& layer_id);
  BodyResult layersLatestCommit(const base::Context& ctx, const LatestCommitFlags& f, const std::string& layer_id);

  // Resolution with the group's callbacks and the network flag.
  base::Result<layers::Descriptor> Resolve(const base::Context& ctx, const std::string& project_id,
                                           apiutil::ResolveDescriptorOpts opts);

  std::shared_ptr<layers::Service> svc_;
};

// Takes the options by value because it completes them: callers set the branch and, where they
// have one, the SHA, and the rest is filled in here. An empty branch with SHA "latest" turns
// CurrentBranch on; a named branch, or an empty one with a full commit SHA, leaves it off.
base::Result<layers::Descriptor> layersCLIService::Resolve(const base::Context& ctx, const std::string& project_id,
                                                           apiutil::ResolveDescriptorOpts opts) {
  opts.OnProgress = cmdfmt::PrintFetchProgress;
  opts.OnEntity = cmdfmt::PrintEntities;
  // Read at each call and not when the group is built, since the command line has not been parsed
  // at that time.
  opts.SkipNetworkOps = Flags().SkipNetworkReadOps;
  // The head without a branch is that of the branch the project has out.
  opts.CurrentBranch = opts.BranchID.empty() && apiutil::IsHeadWord(opts.SHA);
  return svc_->ResolveDescriptor(ctx, GetStore(), project_id, std::move(opts));
}

void layersCLIService::newLayers(Command& root) {
  Command& group = root.AddCommand("layers", "Interact with file layers");
  newLayersList(group);
  newLayersInspect(group);
  newLayersInfo(group);
  newLayersLatestCommit(group);
}

// layers list

void layersCLIService::newLayersList(Command& group) {
  Command& cmd = group.AddCommand("list", "Get a list of layers in the given file, at the given sha");
  // Static because the parser keeps references to the fields and the callback reads them after
  // this function has returned. A plain local would be gone by then. The lambda uses it without
  // capturing it, as the language allows for statics.
  static ListFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of project");
  app.add_option("--branch-id", f.BranchID, "ID of the branch whose head \"latest\" is (default: the current branch)");
  // `default_str` only sets the text shown in the help. The value in effect is the field's
  // initializer in ListFlags, so the two must be changed together.
  app.add_option("--sha", f.SHA, "SHA of the commit containing the file")->default_str("latest");
  app.add_option("--file-id", f.FileID, "ID of the file containing the layers");
  app.add_option("--limit", f.Limit, "the maximum number of layers to return")->default_str("0");
  app.add_option("--offset", f.Offset, "the number of layers to skip before building the list")->default_str("0");
  app.add_option("--page-id", f.PageID, "only return layers from the specified page");
  app.add_option("--from-libraries", f.FromLibraries,
                 "control whether to include, exclude, or exclusively include layers from libraries. Possible "
                 "values: \"include\" (default), \"exclude\", or \"only\"")
      ->default_str("include");
  cmd.SetRun(PrintRes(Spanned([this](const base::Context& ctx, const Args&) { return layersList(ctx, f); })));
}

// Resolves the project and branch first, then lists from that descriptor. A failure at either step
// returns at once, with a prefix that tells which step it was.
BodyResult layersCLIService::layersList(const base::Context& ctx, const ListFlags& f) {
  StartKillWatcher(ctx);
  auto d =
      Resolve(ctx, f.ProjectID, apiutil::ResolveDescriptorOpts{.BranchID = MainAsMaster(f.BranchID), .SHA = f.SHA});
  if (!d) return Failed(f.ProjectID, base::Wrap(d.error(), "could not create layers descriptor"));
  // The values go on unchecked, and List judges them: a limit of -1 comes back as an error that
  // the tests expect to name the field "limit", even after the wrapping below. With limit 2 and
  // offset 1, the second and third layers are returned.
  auto listed = svc_->List(
      ctx, *d, f.FileID,
      layers::ListParams{.Limit = f.Limit, .Offset = f.Offset, .PageID = f.PageID, .FromLibraries = f.FromLibraries});
  if (!listed) return Failed(f.ProjectID, base::Wrap(listed.error(), "could not list layers"));
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(layersListResponse{std::move(*listed)}));
}

// layers inspect

void layersCLIService::newLayersInspect(Command& group) {
  Command& cmd = group.AddCommand("inspect LAYER_ID",
                                  "Get detailed inspect data for the layer in the given file, at the given sha");
  static InspectFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of project");
  app.add_option("--branch-id", f.BranchID, "ID of the branch to work on");
  app.add_option("--sha", f.SHA, "SHA of the commit containing the file")->default_str("latest");
  app.add_option("--file-id", f.FileID, "ID of the file containing the layers");
  // The callback reads `args[0]` without looking at the size, so this check has to stay. Two layer
  // ids end in an error with the code "args".
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(
      PrintRes(Spanned([this](const base::Context& ctx, const Args& args) { return layersInspect(ctx, f, args[0]); })));
}

// Answers from the project's derived data if it can, and otherwise computes, stores and prints.
// Resolution comes first even on a hit, because the key needs the real commit.
BodyResult layersCLIService::layersInspect(const base::Context& ctx, const InspectFlags& f,
                                           const std::string& layer_id) {
  StartKillWatcher(ctx);
  auto d =
      Resolve(ctx, f.ProjectID, apiutil::ResolveDescriptorOpts{.BranchID = MainAsMaster(f.BranchID), .SHA = f.SHA});
  if (!d) return Failed(f.ProjectID, base::Wrap(d.error(), "could not create layers descriptor"));
  // Must come before the key is built, which dereferences the commit.
  if (d->Commit() == nullptr) {
    return Failed(f.ProjectID, apiutil::NewValidationError(base::Error::New("no commit provided"), "sha"));
  }
  // The resolved commit names the entry, never a marker such as "latest".
  const std::string project_id = d->Project()->ID();
  // For commit C, file F and layer L the key is "C-F-L". A new commit gives a new key, so moving
  // the head leads to a miss and not to an old answer; no age is checked.
  const std::string key = d->Commit()->SHA() + "-" + f.FileID + "-" + layer_id;
  // A hit returns before the operation runs, so what Inspect itself demands, such as a branch, is
  // asked for only on a miss.
  if (auto cached = ReadInspectEntry(project_id, key)) {
    return Succeeded(f.ProjectID, cmdfmt::DataOnly(std::move(*cached)));
  }

  auto data = svc_->Inspect(ctx, *d, f.FileID, layer_id, Flags().APIURL);
  if (!data) return Failed(f.ProjectID, base::Wrap(data.error(), "could not get inspect data"));
  // Encodes from a reference and leaves `data` whole, since two of the returns below still hand it
  // out.
  auto bytes = base::json::EncodeRecord(*data);
  // Failing to encode for the cache does not fail the command: it is logged, nothing is stored,
  // and the record itself goes on to be printed.
  if (!bytes) {
    foundation::logger::Default()->Errorf("could not serialize result of inspect: {}", bytes.error().Message());
    return Succeeded(f.ProjectID, cmdfmt::DataOnly(std::move(*data)));
  }
  // Empty text is no JSON object, so ReadInspectEntry would refuse such an entry anyway.
  if (!bytes->empty()) {
    // The error converts to true when the write failed. That is only logged: the user still gets
    // the answer, and the next call computes it again.
    if (base::Error err = foundation::cache::Write(Flags().Store, project_id, kLayerDataCacheKind, key, *bytes)) {
      foundation::logger::Default()->Errorf("could not cache result of inspect: {}", err.Message());
    }
  }
  // Printed as a later hit on the entry prints it, so both answers match.
  auto printed = base::json::Decode(*bytes, base::json::DecodeOptions{.keep_integers = true});
  // Falls back to the record if the encoded text cannot be read back, which is why `data` must not
  // be moved from any earlier on this path.
  if (!printed) return Succeeded(f.ProjectID, cmdfmt::DataOnly(std::move(*data)));
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(std::move(*printed)));
}

// layers info

void layersCLIService::newLayersInfo(Command& group) {
  Command& cmd = group.AddCommand("info LAYER_ID", "Get layer info in the given file, at the given sha");
  // An alias of the same command, so "meta" shares the flags, the argument check and the handler
  // with "info".
  cmd.App().alias("meta");
  static InfoFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of project");
  app.add_option("--branch-id", f.BranchID, "ID of the branch whose head \"latest\" is (default: the current branch)");
  app.add_option("--sha", f.SHA, "SHA of the commit containing the file")->default_str("latest");
  app.add_option("--file-id", f.FileID, "ID of the file containing the layers");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(
      PrintRes(Spanned([this](const base::Context& ctx, const Args& args) { return layersInfo(ctx, f, args[0]); })));
}

// Computed on each call, with nothing stored. Errors are passed on as they come, without the
// prefixes that list and inspect add.
BodyResult layersCLIService::layersInfo(const base::Context& ctx, const InfoFlags& f, const std::string& layer_id) {
  StartKillWatcher(ctx);
  auto d =
      Resolve(ctx, f.ProjectID, apiutil::ResolveDescriptorOpts{.BranchID = MainAsMaster(f.BranchID), .SHA = f.SHA});
  if (!d) return Failed(f.ProjectID, d.error());
  auto info = svc_->Info(ctx, *d, f.FileID, layer_id);
  if (!info) return Failed(f.ProjectID, info.error());
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(std::move(*info)));
}

// layers latest-commit

void layersCLIService::newLayersLatestCommit(Command& group) {
  Command& cmd = group.AddCommand("latest-commit LAYER_ID", "Get the latest commit for a layer");
  static LatestCommitFlags f;
  CLI::App& app = cmd.App();
  app.add_option("--project-id", f.ProjectID, "ID of project");
  app.add_option("--branch-id", f.BranchID, "ID of branch");
  app.add_option("--file-id", f.FileID, "ID of the file containing the layers");
  AddSwitch(app, "--include-deleted", f.IncludeDeleted, "Include commits where the layer was deleted");
  cmd.SetArgs(ExactArgs(1));
  cmd.SetRun(PrintRes(
      Spanned([this](const base::Context& ctx, const Args& args) { return layersLatestCommit(ctx, f, args[0]); })));
}

// Looks for the commit from the branch given, then turns it into its JSON view. Each of the three
// steps can fail, and each returns its own error unwrapped.
BodyResult layersCLIService::layersLatestCommit(const base::Context& ctx, const LatestCommitFlags& f,
                                                const std::string& layer_id) {
  StartKillWatcher(ctx);
  // "main" stays "main" here.
  auto d = Resolve(ctx, f.ProjectID, apiutil::ResolveDescriptorOpts{.BranchID = f.BranchID});
  if (!d) return Failed(f.ProjectID, d.error());
  auto commit = svc_->LatestCommit(ctx, *d, f.FileID, layer_id, f.IncludeDeleted);
  if (!commit) return Failed(f.ProjectID, commit.error());
  // The first dereference opens the result and the second follows the pointer it holds. Building
  // the view can itself fail, so it is checked before its value is moved out.
  auto view = jsonv1::NewCommit(**commit);
  if (!view) return Failed(f.ProjectID, view.error());
  return Succeeded(f.ProjectID, cmdfmt::DataOnly(latestCommitResponse{std::move(*view)}));
}

}  // namespace

// The service is static because the callbacks keep a pointer to it and run after this function has
// returned.
void AddLayersCommands(Command& root) {
  // Built once with the tree and kept for the process.
  static layersCLIService service;
  service.newLayers(root);
}

}  // namespace cli::cmd

/*
 * Locates the tool in an installed application, starts the plug-in with it and exports layers
 * through it. Export takes the tool's path from its options, while StartPlugin looks it up with
 * GetPath. Export checks its input, makes the output folder, then runs the tool for one batch of
 * ids after another. A default-constructed error means success.
 */
#include "files/sketch/sketchtool/sketchtool.h"

#include <fmt/format.h>
#include <unistd.h>

#include "files/sketch/sketchtool/internal/batches.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/exe/command_runner.h"
#include "foundation/logger/logger.h"
#include "foundation/native/app_manager.h"
#include "foundation/tracing/tracing.h"
#include "base/fs.h"

namespace files::sketch::sketchtool {

base::Result<std::filesystem::path> GetPath(std::string_view bundle_id, foundation::native::AppManager& apps) {
  if (apps.IsInstalled(bundle_id)) {
    std::map<std::string, std::string> info = apps.Info(bundle_id);
    std::string listed;
    // The map is ordered by key, so the log line is stable: a name of Sketch and an id of x give
    // "map[id:x name:Sketch]".
    for (const auto& [key, value] : info) listed += fmt::format("{}{}:{}", listed.empty() ? "" : " ", key, value);
    foundation::logger::Default()->Log("map[" + listed + "]");
    if (auto path = info.find("path"); path != info.end()) {
      // Only the text of the path is normalised; the disk is not consulted, so a missing tool
      // shows up when it is run.
      return (std::filesystem::path(path->second) / "Contents/Resources/sketchtool/bin/sketchtool").lexically_normal();
    }
  }
  return std::unexpected(base::Error::New("sketch installation not found"));
}

base::Result<std::filesystem::path> PluginPath() {
  // The application-data folder is the home's Library/Application Support.
  auto app_data = foundation::desktop::config::AppDataPath();
  if (!app_data) return std::unexpected(base::Wrap(app_data.error(), "Could not get home directory path"));
  return *app_data / "com.bohemiancoding.sketch3" / "Plugins" / "Varnel.sketchplugin";
}

base::Error StartPlugin(const base::Context& ctx, std::string_view bundle_id, foundation::native::AppManager& apps,
                        foundation::exe::CommandRunner& runner) {
  auto tool = GetPath(bundle_id, apps);
  if (!tool) return base::Wrap(tool.error(), "Could not get sketchtool path");
  auto plugin = PluginPath();
  if (!plugin) return base::Wrap(plugin.error(), "Could not get Varnel sketch plugin path");
  auto run = runner.RunWithContext(ctx, tool->string(), {"run", plugin->string(), "start"});
  if (!run) return base::Wrap(run.error(), "Could not run sketchtool command");
  return {};
}

size_t CommandLineBudget() {
  static const size_t kBudget = [] {
    const long page = sysconf(_SC_PAGESIZE);
    // An unusable answer from sysconf falls back to 4096-byte pages, which gives 131072 bytes. The
    // static keeps the first result for later calls.
    return static_cast<size_t>(page > 0 ? page : 4096) * 32;
  }();
  return kBudget;
}

namespace {

std::string Joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += separator;
    out += part;
  }
  return out;
}

}  // namespace

base::Error Export(const base::Context& ctx, const std::filesystem::path& sketch_file,
                   const std::filesystem::path& output_dir, const std::vector<std::string>& ids,
                   const ExportOptions& options) {
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "sketchtool.Export");
  // Finishes the span on every return below, the early error returns included.
  struct Finish {
    std::shared_ptr<foundation::tracing::Span> span;
    ~Finish() { span->Finish(); }
  } finish{span};
  if (sketch_file.empty()) return base::Error::New("no sketch file path provided");
  std::error_code ec;
  // An error from the check itself, such as a folder that may not be searched, does not count as
  // missing: the export goes on.
  if (!std::filesystem::exists(sketch_file, ec) && !ec) return base::Error::New("sketch file does not exist");
  if (!std::filesystem::exists(output_dir, ec)) {
    if (base::Error err = base::MkdirAll(output_dir, 0755)) {
      foundation::logger::Default()->Logf("can't make output dir {}", output_dir.string());
      return err;
    }
  }

  std::vector<std::string> args = {"export", "layers", sketch_file.string(), "--overwriting", "--use-id-for-name"};
  if (!options.Formats.empty()) args.push_back("--formats=" + Joined(options.Formats, ", "));
  if (!options.Scales.empty()) args.push_back("--scales=" + Joined(options.Scales, ", "));
  args.push_back("--output=" + output_dir.string());
  // Keeps a last slot for the "--items=" argument. Each batch overwrites it, so any fixed argument
  // must be added before this line.
  args.emplace_back();
  foundation::exe::DefaultCommandRunner runner;
  // No ids give no batches, so Export then succeeds without a run, though the output folder has
  // been made.
  for (internal::Batch& batch : internal::Batches(ids, CommandLineBudget(), options.KeepRepeats)) {
    args.back() = std::move(batch.items);
    // Bound to the context, so that a tool that hangs cannot hang its caller.
    foundation::exe::ExecResult run = runner.ExecWithContext(span_ctx, options.SketchtoolPath, args);
    if (run.error) {
      // args still holds this batch's ids, so the command names the run that failed. The message
      // is built before run.error is moved into the payload.
      std::string command = options.SketchtoolPath + " " + Joined(args, " ");
      std::string message = fmt::format("sketchtool command {} failed with error {}", command, run.error.Message());
      return base::Error::WithPayload(std::move(message), CommandError{std::move(command), std::move(run.error)});
    }
    if (options.OnProgress) options.OnProgress(batch.handled_after, ids.size());
  }
  return {};
}

}  // namespace files::sketch::sketchtool

// Sketch's command-line tool, inside the Sketch application bundle: finding
// it, starting the system's Sketch plug-in through it, and exporting layers
// of a .sketch file as image files with it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace foundation::exe { class CommandRunner; }
namespace foundation::native { class AppManager; }

namespace files::sketch::sketchtool {

// The failure of one run of the tool, the payload of the error Export gives
// ("sketchtool command <command> failed with error <err>").
struct CommandError {
  std::string command;  // the tool's path and every argument, joined by blanks
  base::Error err;      // the run's failure
};

struct ExportOptions {
  std::string SketchtoolPath;        // as GetPath gives it
  std::vector<std::string> Formats;  // empty: the tool's default
  std::vector<std::string> Scales;   // empty: the tool's default
  bool KeepRepeats = false;          // send a repeated id again
  // After each batch that succeeded: identifiers handled so far, and all.
  std::function<void(size_t done, size_t total)> OnProgress;
};

// The tool of the installed Sketch of `bundle_id`: the bundle's
// "Contents/Resources/sketchtool/bin/sketchtool". Fails with "sketch
// installation not found" when it is not installed or its path is unknown.
[[nodiscard]] base::Result<std::filesystem::path> GetPath(std::string_view bundle_id,
                                                          foundation::native::AppManager& apps);

// The plug-in bundle Sketch loads, the same for every Sketch variant.
[[nodiscard]] base::Result<std::filesystem::path> PluginPath();

// Runs "sketchtool run <plug-in> start" bounded by the context and returns
// when the tool has exited.
[[nodiscard]] base::Error StartPlugin(const base::Context& ctx, std::string_view bundle_id,
                                      foundation::native::AppManager& apps, foundation::exe::CommandRunner& runner);

// How long the one argument listing a batch's layers may grow: 32 memory
// pages.
size_t CommandLineBudget();

// Exports the layers `ids` of the .sketch file into `output_dir` (made with
// its parents when missing), in batches whose "--items=" argument stays
// within CommandLineBudget(); repeated ids are sent once unless
// KeepRepeats. Each run is killed
// when the context ends. The first failing batch ends the export with a
// CommandError; files of earlier batches stay.
[[nodiscard]] base::Error Export(const base::Context& ctx, const std::filesystem::path& sketch_file,
                                 const std::filesystem::path& output_dir, const std::vector<std::string>& ids,
                                 const ExportOptions& options);

}  // namespace files::sketch::sketchtool

// The plug-in's questions to varnel-cli and its actions through it, each one
// command line (an argument vector) whose JSON output becomes a value or a
// failure, and the error reports that the program's `report` command sends.
//
// A failure that varnel-cli reports arrives as an error whose text is the
// command's error "message". Every operation blocks its caller for the run
// of the child, within the time limit; reports run on the host's background
// queue and never fail their caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VarnelSketchPlugin/api/responses.h"
#include "VarnelSketchPlugin/api/varnel_command.h"
#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::config {
class VarnelConfig;
}
namespace sketchplugin::hostapi {
class Host;
}

namespace sketchplugin::api {

// What the reports tell of the host Sketch and the plug-in.
struct HostFacts {
  std::string sketch_version{};     // "CFBundleShortVersionString" of Sketch
  int32_t sketch_build_number = 0;  // "CFBuildNumber" of Sketch
  std::string sketch_bundle_id{};
  int32_t plugin_build_number = 0;  // "CFBundleVersion" of the plug-in
};

// What a save needs of the saved document's metadata.
struct SaveMetadata {
  std::string fileId{}, projectId{}, branchId{}, name{};
  bool isReadOnly = false;
  bool repoIsOutOfSync = false;
};

using OptionalText = std::optional<std::string>;

class VarnelAPI {
 public:
  // The configuration in force now (its program path, environment and switches).
  using ConfigSource = std::function<std::shared_ptr<config::VarnelConfig>()>;

  VarnelAPI(hostapi::Host& host, ConfigSource config, HostFacts facts,
            std::chrono::milliseconds time_limit = kDefaultCommandTimeLimit);

  // Runs the command and passes its output through CheckResponse.
  base::Result<std::optional<base::json::Value>> RunCommand(std::string command, std::vector<std::string> args) const;
  // The output's "message" when it is a text.
  static OptionalText ErrorMessageFromResponse(const std::optional<base::json::Value>& response);
  // An error whose text is that message, when there is one.
  static base::Error CheckResponse(const std::optional<base::json::Value>& response);

  // "hasChanges" of `projects has-changes`; any failure is reported and gives false.
  bool FileHasChanges(std::string_view file_id, std::string_view project_id) const;
  // `files create-editing-file`; each value given (even empty) adds its argument.
  base::Error CreateEditingFile(const OptionalText& file_id, const OptionalText& project_id,
                                const OptionalText& project_name, const OptionalText& branch_id,
                                const OptionalText& sha) const;
  // `commits notify-desktop`.
  base::Error CommitFile(std::string_view file_id, std::string_view project_id, std::string_view branch_id,
                         bool advanced, std::string_view title, std::string_view description,
                         bool perform_commit) const;
  // `files save` of a saved file; nothing runs for a read-only file or a
  // repository that moved since the file was opened (both logged).
  base::Error SaveToVarnelFile(const std::filesystem::path& path, const SaveMetadata& meta) const;
  base::Result<ChangesetResponse> ProjectChangeset(std::string_view project_id) const;
  base::Result<api::BranchInfo> BranchInfo(std::string_view project_id, std::string_view branch_id) const;
  base::Result<api::BranchInfo> CurrentBranchInfo(std::string_view project_id) const;
  // The file's metadata object, from "data" when the output has one.
  base::Result<base::json::Value> FileMetadata(std::string_view project_id, std::string_view branch_id,
                                               std::string_view file_id, std::string_view project_name,
                                               std::string_view sha) const;
  // {"libraries": ...} from "data" when the output has one; none when the
  // program is missing.
  base::Result<std::optional<base::json::Value>> ProjectLibraryMeta(std::string_view project_id,
                                                                    std::string_view branch_id,
                                                                    std::string_view sha) const;

  // Sends a report; the event identifier (32 hexadecimal digits) at once, or
  // none for no message. The level is "error" when none is given.
  OptionalText ReportMessage(const OptionalText& message, const base::json::Map& extra = {},
                             const OptionalText& level = std::nullopt,
                             const std::vector<std::string>& fingerprint = {}) const;
  // A failure as a report: its text as message, its stack under "stack"
  // unless the extra data has one.
  OptionalText ReportException(const base::Error& exception, const base::json::Map& extra = {},
                               const OptionalText& level = std::nullopt,
                               const std::vector<std::string>& fingerprint = {}) const;
  // "name (identifier@version)" of each plug-in Sketch knows; empty when the
  // lookup fails.
  std::vector<std::string> InstalledPlugins() const;

 private:
  struct Shared;
  base::Result<std::optional<base::json::Value>> Run(std::string command, std::vector<std::string> args) const;
  // Builds and runs one `report` (the background half of ReportMessage).
  base::Error SendReport(const std::string& message, const std::string& level,
                         const std::vector<std::string>& fingerprint, base::json::Map data,
                         const std::string& event_id) const;

  std::shared_ptr<const Shared> shared_;  // kept alive by reports still on their way
};

}  // namespace sketchplugin::api

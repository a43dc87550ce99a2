// The folders and files that the plug-in works with under the configured
// store: repositories, the editing copies that varnel-cli places for Sketch,
// a temporary folder and a cache of file versions.
//
//   <store>/repos/<project>
//   <store>/Documents/<bundle>/Edits/<file>[/<branch>[/<sha>]]/<name>.sketch
//   <store>/Documents/<bundle>/Edits/.fileCache/<project>/<sha>.sketch
//   <store>/Documents/<bundle>/.tmp/<name>
//
// Ids and SHAs become folder names only as single safe path segments; any
// other value is refused with a report and answered with nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "VarnelSketchPlugin/sketch/sketch_instance.h"

namespace sketchplugin::config {
class VarnelConfig;
}

namespace sketchplugin::sdk {

class SketchURLManager {
 public:
  // Sends an error report (message, fingerprint); set by the layer that reports.
  using Reporter = std::function<void(const std::string& message, const std::vector<std::string>& fingerprint)>;

  // Creates the editing and temporary folders when Sketch is installed.
  SketchURLManager(sketch::SketchInstance sketch_instance, std::shared_ptr<config::VarnelConfig> config,
                   Reporter reporter = {});

  std::filesystem::path StoreURL() const;
  std::filesystem::path ReposURL() const;
  std::optional<std::filesystem::path> RepoURL(std::string_view project_id) const;
  std::filesystem::path VarnelDocumentsURL() const;
  std::filesystem::path EditingURL() const;
  std::filesystem::path TmpURL() const;
  std::filesystem::path TmpFileURL(std::string_view name) const;
  // Edits/<file id>[/<branch id>[/<sha>]]/<sketch file name>; the folder is
  // made on every call. Branch and sha levels only when given and not empty.
  std::optional<std::filesystem::path> EditFileURL(std::string_view file_name, std::string_view file_id,
                                                   std::string_view branch_id = {}, std::string_view sha = {}) const;
  // Edits/.fileCache/<project id>, made when missing.
  std::optional<std::filesystem::path> CacheURLForProject(std::string_view project_id) const;
  std::optional<std::filesystem::path> CachedFileURL(std::string_view project_id, std::string_view file_sha) const;

  // Every "/", "\", ":" and "." replaced by "-".
  static std::string SanitizedFilePathPart(std::string_view text);
  // The name without ".sketch", sanitised, with ".sketch" appended.
  static std::string SketchFilename(std::string_view name);

  void EnsureDirectoriesExist() const;
  // Makes the folder with its parents when missing; a failure is logged only.
  static void CreateDirectory(const std::filesystem::path& url);
  void ShowSketchError() const;
  void ReportMessage(const std::string& message, const std::vector<std::string>& fingerprint) const;

 private:
  // False (with a report under `fingerprint`) for a value that is not one safe path segment.
  bool SafeSegment(std::string_view what, std::string_view value, std::string_view fingerprint) const;

  sketch::SketchInstance sketch_instance_;
  std::shared_ptr<config::VarnelConfig> config_;
  Reporter reporter_;
};

// The file's modification time in whole milliseconds since 2001-01-01
// 00:00:00 UTC (the fraction cut off); -1 when it cannot be read.
int64_t Timestamp(const std::filesystem::path& url);

}  // namespace sketchplugin::sdk

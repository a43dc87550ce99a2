/*
 * Builds the plug-in's paths under the configured store and makes the folders that some of them
 * need. The plain getters stack on one another, from the store through the documents folder of the
 * Sketch bundle to the editing and temporary folders, and touch no disk. Ids pass through one
 * segment check before they are joined to a path, and file names are sanitised instead of refused.
 * Refusals go to the log and to the optional reporter, and the caller gets no value.
 */
#include "VarnelSketchPlugin/sdk/url_manager.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>

#include "VarnelSketchPlugin/config/varnel_config.h"
#include "VarnelSketchPlugin/logging/file_logging.h"
#include "foundation/fileutil/path_segment.h"

namespace sketchplugin::sdk {
namespace {

namespace fs = std::filesystem;

// Serves both for stripping and for appending, which is what makes a second pass over a finished
// file name change nothing.
constexpr std::string_view kSketchExtension = ".sketch";
// Seconds between the Unix epoch and 2001-01-01 00:00:00 UTC.
constexpr int64_t kReferenceDateOffset = 978307200;

}  // namespace

SketchURLManager::SketchURLManager(sketch::SketchInstance sketch_instance, std::shared_ptr<config::VarnelConfig> config,
                                   Reporter reporter)
    : sketch_instance_(std::move(sketch_instance)), config_(std::move(config)), reporter_(std::move(reporter)) {
  // Runs last, as it needs the instance and the config already stored.
  EnsureDirectoriesExist();
}

fs::path SketchURLManager::StoreURL() const { return config_ ? fs::path(config_->StorePath()) : fs::path(); }
fs::path SketchURLManager::ReposURL() const { return StoreURL() / "repos"; }

std::optional<fs::path> SketchURLManager::RepoURL(std::string_view project_id) const {
  // Joining with "/" would let ".." climb out of the folder and an absolute value replace the
  // whole path, so the id is checked first.
  if (!SafeSegment("project id", project_id, "RTOSketchURLManager#repoURL")) return std::nullopt;
  return ReposURL() / project_id;
}

fs::path SketchURLManager::VarnelDocumentsURL() const { return StoreURL() / "Documents" / sketch_instance_.BundleId(); }
fs::path SketchURLManager::EditingURL() const { return VarnelDocumentsURL() / "Edits"; }
fs::path SketchURLManager::TmpURL() const { return VarnelDocumentsURL() / ".tmp"; }

fs::path SketchURLManager::TmpFileURL(std::string_view name) const { return TmpURL() / name; }

std::optional<fs::path> SketchURLManager::EditFileURL(std::string_view file_name, std::string_view file_id,
                                                      std::string_view branch_id, std::string_view sha) const {
  constexpr std::string_view kFingerprint = "RTOSketchURLManager#editFileURL";
  if (!SafeSegment("file id", file_id, kFingerprint)) return std::nullopt;
  fs::path folder = EditingURL() / file_id;
  // Each optional level is checked only when given, as an empty value means that the level is left
  // out. A sha without a branch therefore lands directly below the file id.
  if (!branch_id.empty()) {
    if (!SafeSegment("branch id", branch_id, kFingerprint)) return std::nullopt;
    folder /= branch_id;
  }
  if (!sha.empty()) {
    if (!SafeSegment("sha", sha, kFingerprint)) return std::nullopt;
    folder /= sha;
  }
  // Comes after all the checks, so a refused branch or sha leaves no half-made folder chain
  // behind.
  CreateDirectory(folder);
  return folder / SketchFilename(file_name);
}

std::optional<fs::path> SketchURLManager::CacheURLForProject(std::string_view project_id) const {
  constexpr std::string_view kFingerprint = "RTOSketchURLManager#cacheURLForProject";
  // An empty id is told apart from an unsafe one, so the report says that it was missing.
  if (project_id.empty()) {
    ReportMessage("projectId nil", {std::string(kFingerprint)});
    return std::nullopt;
  }
  if (!SafeSegment("project id", project_id, kFingerprint)) return std::nullopt;
  fs::path folder = EditingURL() / ".fileCache" / project_id;
  CreateDirectory(folder);
  return folder;
}

std::optional<fs::path> SketchURLManager::CachedFileURL(std::string_view project_id, std::string_view file_sha) const {
  const std::vector<std::string> fingerprint{"RTOSketchURLManager#cachedFileURL"};
  // Checked here as well as in CacheURLForProject, so that a missing id is reported once and under
  // this method's fingerprint.
  if (project_id.empty()) {
    ReportMessage("projectId nil", fingerprint);
    return std::nullopt;
  }
  if (file_sha.empty()) {
    ReportMessage("fileSha nil", fingerprint);
    return std::nullopt;
  }
  auto folder = CacheURLForProject(project_id);
  if (!folder) {
    // A project id that is present but unsafe gives two reports: one from the segment check and
    // this one, which names the operation that failed.
    ReportMessage("cacheURLForProject nil", fingerprint);
    return std::nullopt;
  }
  return *folder / SketchFilename(file_sha);
}

std::string SketchURLManager::SanitizedFilePathPart(std::string_view text) {
  std::string out(text);
  // The dot is replaced too, so even ".." becomes the ordinary name "--".
  for (char from : {'/', '\\', ':', '.'}) std::replace(out.begin(), out.end(), from, '-');
  return out;
}

std::string SketchURLManager::SketchFilename(std::string_view name) {
  std::string stripped;
  // Copies the text between occurrences of the extension, wherever they stand: "x.sketchy" gives
  // "x" and then "y", so "xy". At the last piece found is npos, and substr cuts the oversized
  // length to what is left.
  for (size_t pos = 0;;) {
    size_t found = name.find(kSketchExtension, pos);
    stripped.append(name.substr(pos, found - pos));
    if (found == std::string_view::npos) break;
    pos = found + kSketchExtension.size();
  }
  // The extension is added after sanitising, otherwise its own dot would turn into "-".
  return SanitizedFilePathPart(stripped) + std::string(kSketchExtension);
}

void SketchURLManager::EnsureDirectoriesExist() const {
  if (!sketch_instance_.IsInstalled()) {
    ShowSketchError();
    return;
  }
  CreateDirectory(EditingURL());
  CreateDirectory(TmpURL());
}

void SketchURLManager::CreateDirectory(const fs::path& url) {
  std::error_code ec;
  if (fs::exists(url, ec)) return;
  // Asks for the error code instead of an exception, because a folder that cannot be made is
  // logged and the caller carries on with its path.
  fs::create_directories(url, ec);
  // Another queue may have made it meanwhile.
  if (ec && !fs::is_directory(url)) logging::Logger()->error("error creating url {}: {}", url.string(), ec.message());
}

void SketchURLManager::ShowSketchError() const {
  logging::Logger()->error("Error! Error Domain=com.kelvane Code=987 \"{} is not installed.\"",
                           sketch_instance_.AppName());
}

void SketchURLManager::ReportMessage(const std::string& message, const std::vector<std::string>& fingerprint) const {
  // The reporter may be left out, and calling an empty std::function would throw.
  if (reporter_) reporter_(message, fingerprint);
}

bool SketchURLManager::SafeSegment(std::string_view what, std::string_view value, std::string_view fingerprint) const {
  base::Error err = foundation::fileutil::CheckPathSegment(what, value);
  if (!err) return true;
  logging::Logger()->error("{}", err.Message());
  ReportMessage(err.Message(), {std::string(fingerprint)});
  return false;
}

int64_t Timestamp(const fs::path& url) {
  struct stat st {};
  if (stat(url.c_str(), &st) != 0) return -1;
  // The offset is taken off in whole seconds before scaling to nanoseconds, which keeps the
  // product small. For 1.5 s after the reference date this is 1 * 1,000,000,000 + 500,000,000, and
  // the division below gives 1500.
  const int64_t nanos = (static_cast<int64_t>(st.st_mtim.tv_sec) - kReferenceDateOffset) * 1'000'000'000 +
                        static_cast<int64_t>(st.st_mtim.tv_nsec);
  return nanos / 1'000'000;  // toward zero, as the fraction is cut off
}

}  // namespace sketchplugin::sdk

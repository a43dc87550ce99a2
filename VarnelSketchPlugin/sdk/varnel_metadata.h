// Which tracked file an open Sketch document is: project, branch, file,
// commit, name, where its versions go and the file's container version.
// varnel-cli writes the same record as "com.varnelapp.metadata.<name>"
// extended attributes onto the editing copies it makes; the plug-in reads it
// back from them (or from the values the document keeps), writes it again
// when it places a copy, and derives from it the document key of the
// bootstrap registry, the editing copy's place and the read-only state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {
class Document;
}
namespace sketchplugin::runtime {
class SketchCommander;
}
namespace sketchplugin::api {
class VarnelAPI;
}

namespace sketchplugin::sdk {

class SketchURLManager;

inline constexpr std::string_view kVarnelMetadataKey = "com.varnelapp.metadata";

// An error with the domain, code and user information the host's error
// objects carry (the status window shows "title" and "description").
struct DomainError {
  std::string domain;
  int64_t code = 0;
  base::json::Map user_info;
};

// The repository is no longer on the file's branch: nothing is recorded.
extern const base::Error ErrBranchMismatch;

class SketchVarnelMetadata {
 public:
  using Text = std::optional<std::string>;

  std::weak_ptr<hostapi::Document> document;  // none for records read from a URL or JSON
  Text name, savePath, branchId, fileId, branchName, projectId, projectName, baseSHA, fileTreeSHA;
  std::optional<int64_t> varnelFileVersion;

  // "name", "fileId", "savePath", "branchId", "branchName", "projectId",
  // "projectName", "baseSHA", "fileTreeSHA", "varnelFileVersion".
  static const std::vector<std::string_view>& AttributeNames();
  // "com.varnelapp.metadata." followed by the attribute name.
  static std::string XattrKey(std::string_view attribute);

  // The document's record; none when its file does not lie in the editing
  // copies folder.
  static std::optional<SketchVarnelMetadata> MetadataWithExistingDocument(
      const std::shared_ptr<hostapi::Document>& document, const runtime::SketchCommander& commander,
      const SketchURLManager& urls);
  // The file's attributes; a file without them gives a record without values.
  static SketchVarnelMetadata MetadataWithURL(const std::filesystem::path& url, const SketchURLManager& urls);
  // From varnel-cli's file metadata JSON; fails with the first missing key.
  static base::Result<SketchVarnelMetadata> InitWithJSON(const base::json::Map& json, const SketchURLManager& urls);

  // The attribute dictionary of the file's metadata attributes; none without
  // a file or without attributes.
  static std::optional<base::json::Map> ReadMetadataFromURL(const std::filesystem::path& url);
  // Sets every attribute that has a value in the dictionary.
  void MapDictionary(const base::json::Map& dictionary);
  // The document's attributes, else its own stored values, else those of its first page.
  void ReadMetadata(const runtime::SketchCommander& commander);
  // A save path is kept only inside the store's repositories folder.
  void KeepSavePathInside(const std::filesystem::path& repos);

  // Writes the attributes onto the file; failures are logged only.
  void SaveToUrl(const std::filesystem::path& url) const;
  // Keeps the dictionary in the document's values and writes the attributes onto its file.
  void AddToDocument(const std::shared_ptr<hostapi::Document>& document, runtime::SketchCommander* commander) const;
  void SaveToDocumentWithCommander(runtime::SketchCommander* commander) const;

  // Every attribute with a value; the version as a number.
  base::json::Map ToDictionary() const;

  std::string ActualSHA() const;
  Text ShortSha() const;
  std::string BaseFileName() const;
  // project/branch/branch name/file/actual SHA/read-only (1 or 0); none without a project.
  Text MetadataKey() const;
  bool IsReadOnly() const;
  bool IsFromLegacyVarnelFile() const;
  std::optional<std::filesystem::path> EditingFileURL(const SketchURLManager& urls) const;
  std::string Description() const;

  // ErrBranchMismatch when the project's current branch is another one or
  // cannot be asked for; none for a read-only copy. Runs varnel-cli once.
  base::Error RepoOutOfSyncError(const api::VarnelAPI& api) const;
  bool RepoIsOutOfSync(const api::VarnelAPI& api) const { return !IsReadOnly() && RepoOutOfSyncError(api); }
};

}  // namespace sketchplugin::sdk

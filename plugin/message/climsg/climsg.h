// The requests that the programs send to the design applications' plug-ins,
// and the reply records their replies decode into.
//
// A default-made request carries a fresh envelope of its kind (NewBaseMsg);
// the sender then fills its own fields. Every record's JSON lists the
// envelope's keys first, then its own in declared order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/varnel/varnelv2/metadata.h"
#include "plugin/message/message.h"

namespace plugin::message::climsg {

// The envelope of a new request of Self's kind; ParseResponse decodes into
// Reply and MarshalJSON writes Self's fields.
template <class Self, class Reply = IncomingBaseMsg>
class Request : public BaseMsg {
 public:
  Request() : BaseMsg(NewBaseMsg(std::string(Self::kType))) {}
  base::Result<std::shared_ptr<Incoming>> ParseResponse(std::string_view data) const override {
    return DecodeReply<Reply>(data);
  }
  base::Result<std::string> MarshalJSON() const override {
    return base::json::EncodeRecord(static_cast<const Self&>(*this));
  }
};

// Replies.

struct ListOpenFilesResponse : IncomingBaseMsg {
  // None when the reply has no "files" or null there; empty for [].
  std::optional<std::vector<files::varnelv2::Metadata>> Files;
};
constexpr auto JSONFields(const ListOpenFilesResponse*) {
  return IncomingEnvelopeAnd(base::json::Field{"files", &ListOpenFilesResponse::Files});
}

struct UpgradeFilesAtPathsResponse : IncomingBaseMsg {
  std::string FilePath;
};
constexpr auto JSONFields(const UpgradeFilesAtPathsResponse*) {
  return IncomingEnvelopeAnd(base::json::Field{"filePath", &UpgradeFilesAtPathsResponse::FilePath});
}

struct UnsupportedFileVersionResponse : IncomingBaseMsg {};

struct ExportBitmapsResponse : IncomingBaseMsg {
  std::string LayerID;
};
constexpr auto JSONFields(const ExportBitmapsResponse*) {
  return IncomingEnvelopeAnd(base::json::Field{"layerId", &ExportBitmapsResponse::LayerID});
}

struct GeneratePreviewsResponse : IncomingBaseMsg {
  std::string ObjectID;
  std::string OutputPath;
};
constexpr auto JSONFields(const GeneratePreviewsResponse*) {
  using R = GeneratePreviewsResponse;
  return IncomingEnvelopeAnd(base::json::Field{"objectId", &R::ObjectID},
                             base::json::Field{"outputPath", &R::OutputPath});
}

// Requests.

struct Ping : Request<Ping> {
  static constexpr std::string_view kType = "server-ping";
};

struct SafeTerminate : Request<SafeTerminate> {
  static constexpr std::string_view kType = "safe-terminate";
};

struct ListOpenFiles : Request<ListOpenFiles, ListOpenFilesResponse> {
  static constexpr std::string_view kType = "list-open-files";
};

struct CloseFiles : Request<CloseFiles> {
  static constexpr std::string_view kType = "close-files";
  std::string ProjectID;
  std::string BranchID;
  bool SaveFiles = false;
  bool CloseReadOnly = false;
  std::vector<std::string> FileIDs;  // left out when empty
};
constexpr auto JSONFields(const CloseFiles*) {
  using base::json::Field;
  using R = CloseFiles;
  return EnvelopeAnd(Field{"projectId", &R::ProjectID}, Field{"branchId", &R::BranchID},
                     Field{"saveFiles", &R::SaveFiles}, Field{"closeReadOnly", &R::CloseReadOnly},
                     Field{"fileIds", &R::FileIDs, base::json::kOmitEmpty});
}

struct OpenFile : Request<OpenFile> {
  static constexpr std::string_view kType = "open-file";
  std::string FilePath;
  bool ReadOnly = false;         // left out when false
  std::string FocusedObjectID;   // left out when empty
};
constexpr auto JSONFields(const OpenFile*) {
  using base::json::Field;
  using R = OpenFile;
  return EnvelopeAnd(Field{"filePath", &R::FilePath}, Field{"readOnly", &R::ReadOnly, base::json::kOmitEmpty},
                     Field{"focusedObjectId", &R::FocusedObjectID, base::json::kOmitEmpty});
}

struct OpenFilePath : Request<OpenFilePath> {
  static constexpr std::string_view kType = "open-file-path";
  std::string FilePath;
  std::string FocusedObjectID;  // left out when empty
};
constexpr auto JSONFields(const OpenFilePath*) {
  using base::json::Field;
  using R = OpenFilePath;
  return EnvelopeAnd(Field{"filePath", &R::FilePath},
                     Field{"focusedObjectId", &R::FocusedObjectID, base::json::kOmitEmpty});
}

struct ImportFile : Request<ImportFile> {
  static constexpr std::string_view kType = "import-file";
  std::string FilePath;
  std::string ProjectID;
  std::string BranchID;
  std::string FileID;
};
constexpr auto JSONFields(const ImportFile*) {
  using base::json::Field;
  using R = ImportFile;
  return EnvelopeAnd(Field{"filePath", &R::FilePath}, Field{"projectId", &R::ProjectID},
                     Field{"branchId", &R::BranchID}, Field{"fileId", &R::FileID});
}

struct UpgradeFilesAtPaths : Request<UpgradeFilesAtPaths, UpgradeFilesAtPathsResponse> {
  static constexpr std::string_view kType = "upgrade-files-at-paths";
  std::optional<std::vector<std::string>> FilePaths;  // null when never set
  bool ResetColorProfile = false;
};
constexpr auto JSONFields(const UpgradeFilesAtPaths*) {
  using base::json::Field;
  using R = UpgradeFilesAtPaths;
  return EnvelopeAnd(Field{"filePaths", &R::FilePaths}, Field{"resetColorProfile", &R::ResetColorProfile});
}

struct NotifyHasChanges : Request<NotifyHasChanges> {
  static constexpr std::string_view kType = "notify-has-changes";
  std::string ProjectID;
  bool HasChanges = false;
  std::string BranchID;
  std::optional<std::vector<std::string>> FileIDs;  // null when never set
};
constexpr auto JSONFields(const NotifyHasChanges*) {
  using base::json::Field;
  using R = NotifyHasChanges;
  return EnvelopeAnd(Field{"projectId", &R::ProjectID}, Field{"hasChanges", &R::HasChanges},
                     Field{"branchId", &R::BranchID}, Field{"fileIds", &R::FileIDs});
}

struct NotifyCommit : Request<NotifyCommit> {
  static constexpr std::string_view kType = "notify-commit";
  std::string ProjectID;
  std::string BranchID;
  std::string Status;
  std::optional<std::vector<std::string>> FileIDs;  // null when never set
};
constexpr auto JSONFields(const NotifyCommit*) {
  using base::json::Field;
  using R = NotifyCommit;
  return EnvelopeAnd(Field{"projectId", &R::ProjectID}, Field{"branchId", &R::BranchID},
                     Field{"status", &R::Status}, Field{"fileIds", &R::FileIDs});
}

// A branch's new name, announced by the service.
struct NotifyBranchesUpdate : Request<NotifyBranchesUpdate> {
  static constexpr std::string_view kType = "notify-branches-update";
  std::string ProjectID;
  std::string BranchID;
  std::string BranchName;
};
constexpr auto JSONFields(const NotifyBranchesUpdate*) {
  using base::json::Field;
  using R = NotifyBranchesUpdate;
  return EnvelopeAnd(Field{"projectId", &R::ProjectID}, Field{"branchId", &R::BranchID},
                     Field{"branchName", &R::BranchName});
}

struct UnsupportedFileVersion : Request<UnsupportedFileVersion, UnsupportedFileVersionResponse> {
  static constexpr std::string_view kType = "unsupported-file-version";
  std::string ProjectID;
  std::string BranchID;
  std::string SHA;  // "sha" here, "SHA" in the export and open requests
  std::string FileID;
};
constexpr auto JSONFields(const UnsupportedFileVersion*) {
  using base::json::Field;
  using R = UnsupportedFileVersion;
  return EnvelopeAnd(Field{"projectId", &R::ProjectID}, Field{"branchId", &R::BranchID}, Field{"sha", &R::SHA},
                     Field{"fileId", &R::FileID});
}

// A notice of a failure text. (The member cannot share the record's name.)
struct Error : Request<Error> {
  static constexpr std::string_view kType = "error";
  std::string ErrorText;
};
constexpr auto JSONFields(const Error*) { return EnvelopeAnd(base::json::Field{"error", &Error::ErrorText}); }

struct ExportBitmaps : Request<ExportBitmaps, ExportBitmapsResponse> {
  static constexpr std::string_view kType = "export-bitmap";
  std::string VarnelFilePath;
  std::string SHA;
  std::string LayerIDsPath;
  int64_t LayerCount = 0;
  std::string OutputPathFmt;
  double Scale = 0;
  // Deletes the id file; one already gone is no failure.
  base::Error Cleanup() override;
};
constexpr auto JSONFields(const ExportBitmaps*) {
  using base::json::Field;
  using R = ExportBitmaps;
  return EnvelopeAnd(Field{"varnelFilePath", &R::VarnelFilePath}, Field{"SHA", &R::SHA},
                     Field{"layerIdsPath", &R::LayerIDsPath}, Field{"layerIdsCount", &R::LayerCount},
                     Field{"outputPathFormat", &R::OutputPathFmt}, Field{"scale", &R::Scale});
}

struct GeneratePreviews : Request<GeneratePreviews, GeneratePreviewsResponse> {
  static constexpr std::string_view kType = "generate-previews";
  std::string FilePath;
  std::vector<std::string> ObjectIDs;  // left out when empty
  std::string ObjectIDsPath;           // left out when empty
  int64_t ObjectIDsCount = 0;          // left out when 0
  std::string OutputPathFmt;
  double Scale = 0;
  // Deletes the id file when there is one.
  base::Error Cleanup() override;
};
constexpr auto JSONFields(const GeneratePreviews*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  using R = GeneratePreviews;
  return EnvelopeAnd(Field{"filePath", &R::FilePath}, Field{"objectIds", &R::ObjectIDs, kOmitEmpty},
                     Field{"objectIdsPath", &R::ObjectIDsPath, kOmitEmpty},
                     Field{"objectIdsCount", &R::ObjectIDsCount, kOmitEmpty},
                     Field{"outputPathFormat", &R::OutputPathFmt}, Field{"scale", &R::Scale});
}

struct SketchOpenFile : Request<SketchOpenFile> {
  static constexpr std::string_view kType = "open-varnel-file";
  std::string VarnelFilePath;
  std::string SHA;
  std::string BaseSHA;
  std::string ProjectID;
  std::string ProjectName;
  std::string BranchID;
  std::string BranchName;
  std::string SavePath;         // left out when empty
  std::string FocusedObjectID;  // left out when empty
};
constexpr auto JSONFields(const SketchOpenFile*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  using R = SketchOpenFile;
  return EnvelopeAnd(Field{"varnelFilePath", &R::VarnelFilePath}, Field{"SHA", &R::SHA},
                     Field{"baseSHA", &R::BaseSHA}, Field{"projectId", &R::ProjectID},
                     Field{"project", &R::ProjectName}, Field{"branchId", &R::BranchID},
                     Field{"branchName", &R::BranchName}, Field{"savePath", &R::SavePath, kOmitEmpty},
                     Field{"layerId", &R::FocusedObjectID, kOmitEmpty});
}

struct AssembleLegacyVarnelFile : Request<AssembleLegacyVarnelFile> {
  static constexpr std::string_view kType = "assemble-legacy-varnel-file";
  std::string FileTreePath;
  std::string OutputPath;
};
constexpr auto JSONFields(const AssembleLegacyVarnelFile*) {
  using base::json::Field;
  using R = AssembleLegacyVarnelFile;
  return EnvelopeAnd(Field{"fileTreePath", &R::FileTreePath}, Field{"outputPath", &R::OutputPath});
}

// Constructors of the requests with file-based arguments.

// Writes the layer ids to a temporary file in `tmp_dir` (ExportBitmaps'
// Cleanup deletes it).
[[nodiscard]] base::Result<std::shared_ptr<ExportBitmaps>> NewExportBitmaps(
    std::string document_path, std::string output_path_format, std::string sha,
    const std::vector<std::string>& layer_ids, double scale, const std::filesystem::path& tmp_dir);

// With `ids_in_file` the ids go to a temporary file in `tmp_dir`, else into
// the request itself.
[[nodiscard]] base::Result<std::shared_ptr<GeneratePreviews>> NewGeneratePreviews(
    std::string document_path, std::string output_path_format, const std::vector<std::string>& object_ids,
    bool ids_in_file, double scale, const std::filesystem::path& tmp_dir);

// A working-tree SHA gets "HEAD/" in front of its base SHA; read-only files
// get no save path.
std::shared_ptr<SketchOpenFile> NewSketchOpenFile(std::string document_path, std::string project_id,
                                                  std::string project_name, std::string branch_id, bool read_only,
                                                  std::string branch_name, std::string sha, std::string base_sha,
                                                  std::string focused_object_id);

// The ids as a JSON array in a new file "object_ids<n>.json" of a new folder
// "cli-export-bitmaps<n>" in `parent`, both made exclusively and for the
// owner only. What earlier steps made stays when a later one fails.
[[nodiscard]] base::Result<std::filesystem::path> writeIDsToTmpJSONPath(const std::vector<std::string>& ids,
                                                                       const std::filesystem::path& parent);

}  // namespace plugin::message::climsg

// The programs' client of the web API and of the object service: asset sync,
// upload, download and error reports; file exports, file information,
// collections and projects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "foundation/httpclient/httpclient.h"

namespace foundation::api {

// The answers that callers recognise by identity after unwrapping.
inline const base::Error ErrUnauthorized =
    base::Error::New("api responded with status code 401; authorization required");
inline const base::Error ErrForbidden = base::Error::New("api responded with status code 403; forbidden");
inline const base::Error ErrNotFound = base::Error::New("api responded with status code 404; not found");
inline const base::Error ErrTooManyRequests =
    base::Error::New("api responded with status code 429; too many requests");
inline const base::Error ErrServiceUnavailable =
    base::Error::New("api responded with status code 503; service unavailable");
inline const base::Error ErrUnexpectedStatus = base::Error::New("api responded with an unexpected status code");
// The object service holds the content already; callers take it as success.
inline const base::Error ErrAssetAlreadyUploaded = base::Error::New("asset is already uploaded");

// The status error of an answer that the operation does not accept.
const base::Error& StatusError(int status);

struct AssetMetadata {
  std::string ProjectID;
  std::string FileID;
  std::string LayerID;
  std::string SHA;
  std::string NestedLayerID;
  std::string Scale;
  std::string FormatName;
  std::string FileFormat;
  std::string NamingScheme;
  std::string LayerName;
  bool DefaultVarnelFormat = false;
  std::string Error;  // not empty when the asset could not be exported
};

constexpr auto JSONFields(const AssetMetadata*) {
  using base::json::Field;
  return base::json::Fields(
      Field{"projectId", &AssetMetadata::ProjectID}, Field{"fileId", &AssetMetadata::FileID},
      Field{"layerId", &AssetMetadata::LayerID}, Field{"sha", &AssetMetadata::SHA},
      Field{"nestedLayerId", &AssetMetadata::NestedLayerID}, Field{"scale", &AssetMetadata::Scale},
      Field{"formatName", &AssetMetadata::FormatName}, Field{"fileFormat", &AssetMetadata::FileFormat},
      Field{"namingScheme", &AssetMetadata::NamingScheme}, Field{"layerName", &AssetMetadata::LayerName},
      Field{"defaultVarnelFormat", &AssetMetadata::DefaultVarnelFormat}, Field{"error", &AssetMetadata::Error});
}

// What the asset operations use of an exported asset.
struct Asset {
  std::string Path;  // the exported file
  std::string ProjectID;
  AssetMetadata Metadata;
};

// Stage, completed count, total count, fraction.
using ExportFileProgress = std::function<void(std::string_view, int64_t, int64_t, double)>;

struct ExportFileRequest {
  std::string ProjectID;
  std::string BranchID;
  std::string SHA;
  std::string FileID;
  std::string ToPath;  // where the document is written
  ExportFileProgress OnProgress;
};

struct ExportFileResponse {
  std::string ExportID;
  std::string ProjectID;
  std::string SHA;
  std::string FileID;
  std::string Status;  // "complete", "failed", or anything else while running
  std::string DownloadURL;
  std::string Path;  // set to the target after a download
};

constexpr auto JSONFields(const ExportFileResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"id", &ExportFileResponse::ExportID},
                            Field{"projectId", &ExportFileResponse::ProjectID}, Field{"sha", &ExportFileResponse::SHA},
                            Field{"fileId", &ExportFileResponse::FileID}, Field{"status", &ExportFileResponse::Status},
                            Field{"downloadUrl", &ExportFileResponse::DownloadURL},
                            Field{"path", &ExportFileResponse::Path, base::json::kOmitEmpty});
}

struct FileInfoParams {
  std::string ProjectID;
  std::string SHA;
  std::string FileID;
};

struct FileInfoResponse {
  std::string ProjectID;
  std::string SHA;
  std::string FileTreeSHA;
  int64_t FileVersion = 0;
  base::json::Map Info;
};

constexpr auto JSONFields(const FileInfoResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"projectId", &FileInfoResponse::ProjectID}, Field{"sha", &FileInfoResponse::SHA},
                            Field{"fileTreeSha", &FileInfoResponse::FileTreeSHA},
                            Field{"fileVersion", &FileInfoResponse::FileVersion}, Field{"info", &FileInfoResponse::Info});
}

// The collection views stay JSON values: "collections", "files", "pages"
// and "layers" lists under "data".
struct CollectionsResponse {
  // Policy name to permission name to allowed; empty when absent.
  std::map<std::string, std::map<std::string, bool>> Policies;
  base::json::Value Data;  // a map, or null when absent
};

constexpr auto JSONFields(const CollectionsResponse*) {
  using base::json::Field;
  return base::json::Fields(Field{"policies", &CollectionsResponse::Policies},
                            Field{"data", &CollectionsResponse::Data});
}

// How long requests and exports may take; tests shorten them.
struct Timing {
  std::chrono::milliseconds request_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds export_poll = std::chrono::seconds(1);
  std::chrono::milliseconds export_deadline = std::chrono::seconds(600);
};

// A base URL (no trailing "/") and the user's token. Keeps no state between
// calls: one Client may serve several tasks at once.
struct Client {
  std::string URL;
  std::string Token;
  api::Timing timing{};

  // Object service. Each request, and the reading of its body, ends with `ctx`.
  [[nodiscard]] base::Error SyncAndUploadAsset(const base::Context& ctx, const Asset& asset) const;
  // GETs an absolute URL; the caller reads the body and closes it. The token
  // goes only to the client's own scheme, host and port.
  [[nodiscard]] base::Result<httpclient::Response> DownloadAsset(const base::Context& ctx,
                                                                 const std::string& url) const;

  // Web API.
  [[nodiscard]] base::Error ReportAssetError(const base::Context& ctx, const Asset& asset) const;
  [[nodiscard]] base::Result<ExportFileResponse> ExportFile(const base::Context& ctx,
                                                            const ExportFileRequest& req) const;
  [[nodiscard]] base::Result<FileInfoResponse> FileInfo(const base::Context& ctx, const FileInfoParams& params) const;
  [[nodiscard]] base::Result<CollectionsResponse> FetchCollections(const std::string& project_id,
                                                                   const std::string& branch_id) const;
  [[nodiscard]] base::Result<CollectionsResponse> FetchCollection(const std::string& project_id,
                                                                  const std::string& collection_id) const;
  [[nodiscard]] base::Result<std::vector<base::json::Map>> GetProjects(const std::string& organization_id) const;
};

// An id as one path segment: everything but unreserved characters is
// percent-escaped, "/" and "." segments included.
std::string PathSegment(std::string_view id);

}  // namespace foundation::api

#include "files/varnel/internal/user_prefs.h"

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/fs.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"

namespace files::varnel::internal {
namespace {

namespace json = base::json;
using foundation::fileutil::CheckPathSegment;

}  // namespace

std::string UserPrefsPath(std::string_view dir, std::string_view fileID) {
  return (std::filesystem::path(dir) / (std::string(fileID) + ".json")).string();
}

base::Result<json::Map> ReadUserPrefs(std::string_view dir, std::string_view fileID) {
  RETURN_IF_ERROR(CheckPathSegment("file id", fileID));
  auto bytes = base::ReadFile(UserPrefsPath(dir, fileID));
  if (!bytes) {
    if (base::ErrnoOf(bytes.error()) == ENOENT) return json::Map();
    return std::unexpected(bytes.error());
  }
  ASSIGN_OR_RETURN(json::FirstValue first, json::DecodeFirst(*bytes));
  const json::Map* map = first.value.IfMap();
  if (map == nullptr) return std::unexpected(base::Error::New("user preferences are not a JSON object"));
  return *map;
}

base::Error WriteUserPrefs(std::string_view dir, std::string_view fileID, const json::Map& prefs) {
  RETURN_IF_ERROR(CheckPathSegment("file id", fileID));
  ASSIGN_OR_RETURN(std::string bytes, json::Encode(json::Value(prefs)));
  RETURN_IF_ERROR(base::MkdirAll(std::filesystem::path(dir), 0755));
  return base::WriteFileByRename(UserPrefsPath(dir, fileID), bytes);
}

json::Map LoadUserPrefs(std::string_view dir, std::string_view fileID) {
  if (dir.empty()) return {};
  auto prefs = ReadUserPrefs(dir, fileID);
  if (prefs) return std::move(*prefs);
  // Failures of the file system (and refused ids) are read errors; the rest
  // come from decoding.
  if (base::ErrnoOf(prefs.error()) != 0 || base::Is(prefs.error(), foundation::fileutil::ErrUnsafePathSegment)) {
    foundation::logger::Default()->Errorf("error reading file prefs: {}", prefs.error().Message());
  } else {
    foundation::logger::Default()->Errorf("error deserializing file prefs: {}", prefs.error().Message());
  }
  return {};
}

}  // namespace files::varnel::internal

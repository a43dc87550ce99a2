#include "files/varnel/internal/user_prefs.h"

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/fs.h"
#include "base/io.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "foundation/fileutil/path_segment.h"
#include "foundation/logger/logger.h"

namespace files::varnel::internal {
namespace {

namespace json = base::json;
using foundation::fileutil::CheckPathSegment;

// How much encoded text is gathered before it goes to the file.
constexpr size_t kPrefsChunk = 64 * 1024;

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
  RETURN_IF_ERROR(base::MkdirAll(std::filesystem::path(dir), 0755));
  const std::filesystem::path target = UserPrefsPath(dir, fileID);
  // A large document's preferences run to megabytes of text: they are
  // encoded into the file a piece at a time (the bytes are the map's
  // encoding all the same), so that the text is never held whole beside the
  // map. A value that cannot be encoded fails the write, and the temporary
  // file goes with it.
  return base::ReplaceFile(target, base::TempPathBeside(target), [&](base::File& file) -> base::Error {
    std::string text;
    json::Encoder encoder(text);
    encoder.BeginMap();
    for (const auto& [key, value] : prefs) {
      encoder.Key(key);
      encoder.Write(value);
      RETURN_IF_ERROR(encoder.Err());
      if (text.size() >= kPrefsChunk) {
        RETURN_IF_ERROR(base::WriteString(file, text));
        text.clear();
      }
    }
    encoder.EndMap();
    return base::WriteString(file, text);
  });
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

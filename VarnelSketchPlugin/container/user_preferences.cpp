/*
 * Keeps one document's preferences as a JSON object in memory, backed by a file named after the
 * document's identifier. The constructor loads the file, the setters change only the map, and
 * nothing reaches the disk until Save is called. An unusable identifier or unreadable file does
 * not stop construction: the object then starts with no preferences.
 */
#include "VarnelSketchPlugin/container/user_preferences.h"

#include <spdlog/spdlog.h>

#include <system_error>

#include "VarnelSketchPlugin/logging/file_logging.h"
#include "base/file.h"
#include "base/fs.h"
#include "base/json/decode.h"
#include "base/json/encode.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/fileutil/path_segment.h"

namespace sketchplugin::container {

namespace fs = std::filesystem;

// Load derives the file's path from `identifier_`, so the member has to be set first.
SketchFileUserPreferences::SketchFileUserPreferences(std::string identifier) : identifier_(std::move(identifier)) {
  if (auto err = Load()) logging::Logger()->error("error reading json file, {}", err.Message());
}

base::Result<fs::path> SketchFileUserPreferences::PreferencesURL() const {
  auto varnel = foundation::desktop::config::VarnelDirectory();
  if (!varnel) return varnel;
  auto folder = *varnel / "UserPreferences";
  // Runs on each path lookup, so even loading creates the folder.
  if (auto err = base::MkdirAll(folder, 0755)) return std::unexpected(err);
  return folder;
}

std::optional<fs::path> SketchFileUserPreferences::FileURL() const {
  // The identifier becomes part of a file name, so it has to be a single path segment.
  if (auto err = foundation::fileutil::CheckPathSegment("document identifier", identifier_)) {
    return std::nullopt;
  }
  auto folder = PreferencesURL();
  if (!folder) return std::nullopt;
  return *folder / (identifier_ + ".json");
}

base::Error SketchFileUserPreferences::Load() {
  auto path = FileURL();
  std::error_code ec;
  // A document without a file, or without a usable path, is no error and keeps the empty map.
  if (!path || !fs::exists(*path, ec)) return {};
  auto bytes = base::ReadFile(*path);
  if (!bytes) return bytes.error();
  auto parsed = base::json::Decode(*bytes);
  if (!parsed || !parsed->IsMap()) {
    logging::Logger()->error("error reading json file, {}", parsed ? "not a JSON object" : parsed.error().Message());
    // Text that is no JSON object is logged here and not returned as an error, and `preferences_`
    // stays as it was.
    return {};
  }
  preferences_ = parsed->AsMap();
  return {};
}

base::Error SketchFileUserPreferences::Save() const {
  auto path = FileURL();
  if (!path) return base::Error::New("no preferences file for " + identifier_);
  // Encoded before the file is touched, so a value that cannot be encoded leaves the stored
  // preferences as they were.
  auto text = base::json::Encode(preferences_, {.indent = "  "});
  if (!text) return text.error();
  return base::WriteFileByRename(*path, *text);
}

void SketchFileUserPreferences::SetPrefValue(const std::optional<base::json::Value>& value, std::string_view key) {
  // An absent value changes nothing: it does not remove what is stored under the key.
  if (value) preferences_.Set(key, *value);
}

void SketchFileUserPreferences::SetPrefValue(const std::optional<base::json::Value>& value, std::string_view key,
                                             std::string_view identifier) {
  SetPrefValue(value, KeyWithIdentifier(key, identifier));
}

std::optional<base::json::Value> SketchFileUserPreferences::PrefValueForKey(std::string_view key) const {
  const auto* value = preferences_.Find(key);
  return value ? std::optional<base::json::Value>(*value) : std::nullopt;
}

std::optional<base::json::Value> SketchFileUserPreferences::PrefValueForKey(std::string_view key,
                                                                            std::string_view identifier) const {
  return PrefValueForKey(KeyWithIdentifier(key, identifier));
}

std::string SketchFileUserPreferences::KeyWithIdentifier(std::string_view key, std::string_view identifier) {
  // The identifier comes first: key "zoom" with identifier "P1" gives "P1.zoom". Such entries
  // share the map with plain keys, so a plain key "P1.zoom" names the same entry.
  return std::string(identifier) + "." + std::string(key);
}

}  // namespace sketchplugin::container

// Per-document settings of the user interface (current page, zoom, scroll
// positions and the like), kept outside the container in
// $HOME/Library/Application Support/Varnel/UserPreferences/<identifier>.json
// as one indented JSON object.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::container {

class SketchFileUserPreferences {
 public:
  // Starts empty and loads the file. The identifier becomes the file name
  // only when it is a single safe path segment; otherwise nothing is read or
  // written.
  explicit SketchFileUserPreferences(std::string identifier);

  const std::string& identifier() const { return identifier_; }
  const base::json::Map& preferences() const { return preferences_; }

  // Reads the file; a missing file or one that does not parse leaves the
  // preferences empty (the latter is logged). A file that exists but cannot
  // be read is an error.
  [[nodiscard]] base::Error Load();
  // Writes the preferences to a temporary beside the file and renames it over.
  [[nodiscard]] base::Error Save() const;

  // Nothing when the value is none.
  void SetPrefValue(const std::optional<base::json::Value>& value, std::string_view key);
  void SetPrefValue(const std::optional<base::json::Value>& value, std::string_view key,
                    std::string_view identifier);
  std::optional<base::json::Value> PrefValueForKey(std::string_view key) const;
  std::optional<base::json::Value> PrefValueForKey(std::string_view key, std::string_view identifier) const;

  // "<identifier>.<key>".
  static std::string KeyWithIdentifier(std::string_view key, std::string_view identifier);

  // None when the home folder is unknown or the identifier is unsafe.
  std::optional<std::filesystem::path> FileURL() const;
  // The folder, created with its parents when missing.
  base::Result<std::filesystem::path> PreferencesURL() const;

 private:
  std::string identifier_;
  base::json::Map preferences_;
};

}  // namespace sketchplugin::container

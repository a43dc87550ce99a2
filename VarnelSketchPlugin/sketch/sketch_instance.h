// The edition of Sketch that hosts the plug-in: its bundle identifier and
// names, its per-user support folders, whether it is installed, starting it
// again after it quits, and making sure it loads the plug-in.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace sketchplugin::hostapi {
class Host;
}

namespace sketchplugin::sketch {

// The host is no Sketch: its bundle identifier lacks "com.bohemiancoding".
inline const base::Error ErrSketchRequired = base::Error::New("Sketch required.: Not hosted inside Sketch. Crash!");

class SketchInstance {
 public:
  // "Sketch Beta"/"beta", "Sketch Private"/"private", else "Sketch"/"stable".
  explicit SketchInstance(std::string bundle_id);

  // The running application, with its bundle for Relaunch.
  static base::Result<SketchInstance> HostSketch(const hostapi::Host& host);

  const std::string& BundleId() const { return bundle_id_; }
  const std::string& AppName() const { return app_name_; }
  const std::string& AppVariant() const { return app_variant_; }

  // $HOME/Library/Application Support/com.bohemiancoding.sketch3/, the same
  // for every edition.
  std::filesystem::path SketchApplicationSupportDirectory() const;
  std::filesystem::path SketchPluginsDirectory() const;

  // Whether an application bundle with this identifier is installed.
  bool IsInstalled() const;

  // Starts the running application's bundle again once `delay` has passed,
  // from a process of its own that outlives this one; returns at once.
  // Nothing happens for an instance without a bundle.
  void Relaunch(std::chrono::milliseconds delay = std::chrono::seconds(3)) const;

  // Removes the plug-in's entry from Sketch's "plugins.plist", keeping the
  // file's format and its other entries; fails silently (logged).
  void EnsurePluginEnabled() const;

 private:
  std::string bundle_id_;
  std::string app_name_;
  std::string app_variant_;
  std::filesystem::path bundle_path_;  // the running application's, for Relaunch
};

}  // namespace sketchplugin::sketch

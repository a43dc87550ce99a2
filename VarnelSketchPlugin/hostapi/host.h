// The running Sketch as the plug-in reaches it: its classes, queues,
// notification centers, documents, file coordination, alerts and the
// application itself.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"

namespace sketchplugin::hostapi {

class Runtime;
class Dispatch;
class NotificationCenter;
class DocumentController;
class FileCoordinator;
class Exporter;
class UserDefaults;
class LibrariesController;
class KeyedCoder;
class ModelObject;
class PluginCommand;

inline constexpr std::string_view kApplicationWillTerminateNotification = "NSApplicationWillTerminateNotification";

// The running application's own bundle.
struct MainBundle {
  std::string bundle_identifier;
  std::filesystem::path bundle_path;  // the "Name.app" folder; empty when the host runs outside one
};

// One plug-in that Sketch's plug-in manager knows.
struct InstalledPlugin {
  std::string name;
  std::string identifier;
  std::string version;
};

struct Alert {
  std::string message_text;
  std::string informative_text;
  std::vector<std::string> buttons;  // in order; the first answers 1000, the next 1001 and so on
};

class Host {
 public:
  virtual ~Host() = default;
  virtual Runtime& ClassRuntime() = 0;
  virtual Dispatch& Queues() = 0;
  virtual NotificationCenter& DefaultCenter() = 0;
  virtual NotificationCenter& DistributedCenter() = 0;
  virtual DocumentController& SharedDocumentController() = 0;
  virtual FileCoordinator& Coordinator() = 0;
  virtual Exporter& LayerExporter() = 0;
  virtual LibrariesController& Libraries() = 0;
  // The user-defaults suite of a domain.
  virtual std::shared_ptr<UserDefaults> DefaultsSuite(std::string_view domain) = 0;
  // The process-wide standard user defaults: the application's own domain,
  // shared by every caller, so suites added to it stay for later reads.
  virtual UserDefaults& StandardUserDefaults() = 0;
  virtual MainBundle MainBundleInfo() const = 0;

  // The host's version as a number (for example 95 for 95.3).
  virtual int Version() const = 0;
  // `MSArchiveHeader`'s `metadataForNewHeader`: a dictionary whose "version"
  // is the host's current document version (a host may answer otherwise).
  virtual base::json::Value MetadataForNewHeader() const = 0;

  // The plug-in manager's command of a plug-in (`commandWithSpecifier:` with
  // an `MSPluginCommandSpecifier`); null when there is none.
  virtual std::shared_ptr<PluginCommand> CommandWithSpecifier(std::string_view plugin_bundle_id,
                                                              std::string_view command_id) = 0;

  // A new object of the named model class from a decoding coder
  // (`initWithUnarchiver:`), or, for an archive of another document version,
  // through the migrating initialiser; null for a class the host lacks.
  virtual std::shared_ptr<ModelObject> InitWithUnarchiver(std::string_view class_name, KeyedCoder& coder) = 0;
  virtual std::shared_ptr<ModelObject> InitWithUnarchiverMigrating(std::string_view class_name, KeyedCoder& coder,
                                                                   int64_t from_version, int64_t to_version) = 0;

  // The plug-ins of the plug-in manager's table, in its order.
  virtual base::Result<std::vector<InstalledPlugin>> InstalledPlugins() const = 0;

  // Shows a modal alert; the button response (1000 for the first button).
  virtual int RunModalAlert(const Alert& alert) = 0;
  // Hands a link to the system; false when it could not be opened.
  virtual bool OpenURL(std::string_view url) = 0;
  // Posts the will-terminate notification, then ends the application.
  virtual void Terminate() = 0;
  // The model of one of the plug-in's windows, by name, read on the main
  // queue whenever the host shows it; an empty function removes it. `press`
  // works one of the window's controls by its name, as a click on it would
  // (main queue; false for a control the window lacks). A host that draws
  // its own windows ignores this.
  virtual void PublishPanel(std::string /*name*/, std::function<base::json::Value()> /*model*/,
                            std::function<bool(std::string_view control)> /*press*/ = {}) {}
};

}  // namespace sketchplugin::hostapi

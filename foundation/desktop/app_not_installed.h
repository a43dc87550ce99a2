// The failure callers return when an application they need is missing.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace foundation::native {
class AppManager;
}

namespace foundation::desktop {

// The payload of "app <bundle id> not installed"; find it with
// base::As<AppNotInstalledError>(err).
struct AppNotInstalledError {
  std::string BundleID;
};

base::Error NewAppNotInstalledError(std::string bundle_id);

// The payload of "<name> is not running": a peer application that nothing of
// answers, named for the user ("the desktop application").
struct AppNotRunningError {
  std::string Name;
};

base::Error NewAppNotRunningError(std::string name);

// Success when the application is installed, else NewAppNotInstalledError.
[[nodiscard]] base::Error CheckInstalled(native::AppManager& apps, std::string_view bundle_id);

}  // namespace foundation::desktop

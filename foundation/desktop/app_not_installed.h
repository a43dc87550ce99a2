// The failure callers return when an application they need is missing.
#pragma once

#include <string>

#include "base/error.h"

namespace foundation::desktop {

// The payload of "app <bundle id> not installed"; find it with
// base::As<AppNotInstalledError>(err).
struct AppNotInstalledError {
  std::string BundleID;
};

base::Error NewAppNotInstalledError(std::string bundle_id);

}  // namespace foundation::desktop

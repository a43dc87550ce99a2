#include "foundation/desktop/app_not_installed.h"

#include <fmt/format.h>

namespace foundation::desktop {

base::Error NewAppNotInstalledError(std::string bundle_id) {
  std::string text = fmt::format("app {} not installed", bundle_id);
  return base::Error::WithPayload(std::move(text), AppNotInstalledError{std::move(bundle_id)});
}

}  // namespace foundation::desktop

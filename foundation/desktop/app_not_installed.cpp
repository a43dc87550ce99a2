/*
 * Builds errors that carry both a text for the user and a typed payload for callers to find.
 */
#include "foundation/desktop/app_not_installed.h"

#include <fmt/format.h>

#include "foundation/native/app_manager.h"

namespace foundation::desktop {

base::Error NewAppNotInstalledError(std::string bundle_id) {
  // Formatted before the move below, which would leave `bundle_id` without a dependable value;
  // NewAppNotRunningError keeps the same order.
  std::string text = fmt::format("app {} not installed", bundle_id);
  return base::Error::WithPayload(std::move(text), AppNotInstalledError{std::move(bundle_id)});
}

base::Error NewAppNotRunningError(std::string name) {
  std::string text = fmt::format("{} is not running", name);
  return base::Error::WithPayload(std::move(text), AppNotRunningError{std::move(name)});
}

base::Error CheckInstalled(native::AppManager& apps, std::string_view bundle_id) {
  if (apps.IsInstalled(bundle_id)) return {};
  return NewAppNotInstalledError(std::string(bundle_id));
}

}  // namespace foundation::desktop

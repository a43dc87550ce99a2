// The file watcher's handler of XD editing copies: each write of a copy that
// the service handed out is saved into its branch's working tree (or draft).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "varneld/fwatcher/fwatcher.h"

namespace varneld::fwatcher::handlers {

// The handler for ".xd" files, saving through OnXDChange.
Handler XDSaveHandler();

// Reads the copy's metadata and saves it; a read-only copy saves nothing.
[[nodiscard]] base::Error OnXDChange(const std::shared_ptr<zub::Store>& store, const std::string& path);

// The host application's bundle id in an editing copy's path: the folder
// after the last "Documents"; none when there is no such folder.
std::string BundleIDFromPath(std::string_view path);

}  // namespace varneld::fwatcher::handlers

// The application-data folder, the product folder inside it and the log files.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace foundation::desktop::config {

// $HOME/Library/Application Support (the user's home from the system when
// HOME is empty).
base::Result<std::filesystem::path> AppDataPath();
// AppDataPath()/Varnel, created with its parents (mode 0755).
base::Result<std::filesystem::path> VarnelDirectory();
// VarnelDirectory()/logs (created, mode 0755) joined with `name`; the file
// itself is not created.
base::Result<std::filesystem::path> LogFilePath(std::string_view name);

}  // namespace foundation::desktop::config

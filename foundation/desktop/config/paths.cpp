/*
 * Builds per-user paths step by step, each function extending the path the one before it returns.
 * Folders are created on the way, and a failure in a lower step gains a prefix in VarnelDirectory
 * and another in LogFilePath.
 */
#include "foundation/desktop/config/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/file.h"
#include "base/fs.h"

namespace foundation::desktop::config {
namespace fs = std::filesystem;
namespace {

base::Result<fs::path> HomeFolder() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  // getpwuid_r returns its error number instead of setting errno, and reports an unknown user as
  // success with a null result, hence the two separate checks. The strings of the entry lie in the
  // buffer, so the folder is copied into a path before the buffer goes.
  int err = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0) return std::unexpected(base::ErrnoError("user: lookup home folder", err));
  if (!found || !found->pw_dir) return std::unexpected(base::Errorf("user: unknown userid {}", getuid()));
  return fs::path(found->pw_dir);
}

}  // namespace

base::Result<fs::path> AppDataPath() {
  ASSIGN_OR_RETURN(fs::path home, HomeFolder());
  return home / "Library" / "Application Support";
}

base::Result<fs::path> VarnelDirectory() {
  auto app_data = AppDataPath();
  if (!app_data) return std::unexpected(base::Wrap(app_data.error(), "could not get app data path"));
  fs::path dir = *app_data / "Varnel";
  if (base::Error err = base::MkdirAll(dir, 0755)) return std::unexpected(base::Wrap(err, "cannot create the Varnel directory"));
  return dir;
}

base::Result<fs::path> LogFilePath(std::string_view name) {
  auto varnel = VarnelDirectory();
  if (!varnel) return std::unexpected(base::Wrap(varnel.error(), "Cannot get Varnel data directory"));
  fs::path logs = *varnel / "logs";
  if (base::Error err = base::MkdirAll(logs, 0755)) {
    return std::unexpected(base::Wrapf(err, "Cannot create logs directory: {}", logs.string()));
  }
  return logs / name;
}

}  // namespace foundation::desktop::config

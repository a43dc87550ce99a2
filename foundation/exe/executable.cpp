/*
 * Finds the path of a program that lies next to a given executable. The executable's own path
 * comes from /proc, the start folder is read once into a constant, and PathBeside takes both as
 * arguments, so it reads no shared state itself.
 */
#include "foundation/exe/executable.h"

#include <filesystem>
#include <system_error>

namespace foundation::exe {
namespace {

std::optional<std::string> WorkingFolder() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return dir.string();
}

const std::optional<std::string> kStartDir = WorkingFolder();

}  // namespace

std::string Executable() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}

const std::optional<std::string>& StartDir() { return kStartDir; }

std::optional<std::string> PathBeside(std::string_view executable, const std::optional<std::string>& start_dir,
                                      std::string_view name) {
  if (executable.empty()) return std::nullopt;
  std::string path(executable);
  if (path.front() != '/') {
    if (!start_dir) return std::nullopt;
    // With start folder /opt/app, "./bin/run" becomes /opt/app/bin/run, and the name "helper" then
    // gives /opt/app/bin/helper.
    if (path.starts_with("./")) path.erase(0, 2);
    path = *start_dir + "/" + path;
  }
  return (std::filesystem::path(path).parent_path() / name).lexically_normal().string();
}

}  // namespace foundation::exe

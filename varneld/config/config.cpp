/*
 * Builds the settings of one service instance and keeps the JSON record that names its process and
 * port. The constructing functions only fill a Config in memory; the record reaches the disk with
 * WriteState. Reading and removing share one decoder that takes no lock itself, so the public
 * methods hold the Config's mutex around it. That mutex works within one process; towards other
 * processes the code relies on rename, link and unlink.
 */
#include "varneld/config/config.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "base/file.h"
#include "base/fs.h"
#include "base/json/record.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/logger/logger.h"
#include "varneld/config/internal/state_file.h"

namespace varneld::config {
namespace {

std::string ExecutablePath(std::string_view fallback) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(fallback) : path.string();
}

// Must not lock: RemoveOwnState reaches it through RemoveIfOwnedBy while holding the mutex
// exclusively.
base::Result<foundation::config::State> ReadStateFile(const std::filesystem::path& path) {
  auto text = base::ReadFile(path);
  if (!text) {
    return std::unexpected(base::Wrap(base::Wrap(text.error(), "could not read file"), "could not read state file"));
  }
  auto state = base::json::DecodeRecord<foundation::config::State>(*text);
  if (!state) {
    return std::unexpected(
        base::Wrap(base::Wrap(state.error(), "could not decode json content"), "could not read state file"));
  }
  return state;
}

base::Error RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return base::ErrnoError("remove " + path.string(), errno);
  return {};
}

}  // namespace

namespace internal {

// The rename comes first so that the record checked is the very one deleted. For pid 42,
// "varneld.state" becomes "varneld.state.removing-42", a name that differs between processes
// removing at the same time.
base::Error RemoveIfOwnedBy(const std::filesystem::path& path, pid_t pid) {
  auto aside = std::filesystem::path(path.string() + ".removing-" + std::to_string(pid));
  if (::rename(path.c_str(), aside.c_str()) != 0) return base::ErrnoError("remove " + path.string(), errno);
  auto taken = ReadStateFile(aside);
  if (taken && taken->Pid == pid) return RemoveFile(aside);
  // Another instance's record: put it back unless a newer one was written
  // meanwhile, which link(2) refuses to replace.
  int link_err = ::link(aside.c_str(), path.c_str()) == 0 ? 0 : errno;
  // The side name goes in either case. After a successful link the file has two names and loses
  // just this one; after EEXIST the older record is dropped.
  base::Error removed = RemoveFile(aside);
  if (taken) foundation::logger::Default()->Infof("NOT removing state file owned by {}", taken->Pid);
  if (link_err != 0 && link_err != EEXIST) return base::ErrnoError("restore " + path.string(), link_err);
  return removed;
}

}  // namespace internal

std::string InstanceName(std::string_view environment) {
  if (environment.empty() || environment == "prod" || environment == "production") return "varneld";
  return "varneld-" + std::string(environment);
}

base::Result<std::unique_ptr<Config>> New(std::string_view environment, std::string_view store_path,
                                          std::string_view version, int64_t port) {
  auto dir = foundation::desktop::config::VarnelDirectory();
  if (!dir) return std::unexpected(base::Wrap(dir.error(), "could not get varnel directory"));
  return NewWithVarnelDir(environment, *dir, store_path, version, port);
}

std::unique_ptr<Config> NewWithVarnelDir(std::string_view environment, const std::filesystem::path& varnel_dir,
                                         std::string_view store_path, std::string_view version, int64_t port) {
  auto config = std::make_unique<Config>();
  config->Name = InstanceName(environment);
  // The null check is needed because a string_view must not be built from a null pointer.
  config->BinPath = ExecutablePath(program_invocation_name ? program_invocation_name : "");
  // The state file stays in varnel_dir even when store_path points elsewhere.
  config->StateFile = varnel_dir / (config->Name + ".state");
  config->StorePath = store_path.empty() ? varnel_dir.string() : std::string(store_path);
  config->State = {.Pid = ::getpid(), .Port = port, .Version = std::string(version)};
  return config;
}

base::Result<foundation::config::State> Config::ReadState() const {
  std::shared_lock lock(mutex_);
  return ReadStateFile(StateFile);
}

base::Result<foundation::config::State> Config::WriteState() {
  // Held exclusively over encoding and replacing, so the file matches State and the returned copy
  // matches both.
  std::unique_lock lock(mutex_);
  auto text = base::json::EncodeRecord(State, {.indent = "  "});
  if (!text) return std::unexpected(base::Wrap(base::Wrap(text.error(), "could not json encode state"),
                                               "could not write state file"));
  // Through a temporary and a rename: a start command or client reading the
  // file meanwhile sees the old record or the new one, never half of one.
  if (auto err = base::WriteFileByRename(StateFile, *text, 0644)) {
    return std::unexpected(base::Wrap(err, "could not write state file"));
  }
  return State;
}

base::Error Config::RemoveOwnState() {
  // ReadState takes and releases the shared lock itself, so it has to run before the exclusive
  // lock: a shared_mutex cannot be locked twice by one thread.
  auto state = ReadState();
  if (!state) return base::Wrap(state.error(), "could not read state");
  std::unique_lock lock(mutex_);
  // Settles the usual case without moving another instance's file aside even briefly.
  if (state->Pid != ::getpid()) {
    foundation::logger::Default()->Infof("NOT removing state file owned by {}", state->Pid);
    return {};
  }
  // The record read above may have been replaced since.
  return internal::RemoveIfOwnedBy(StateFile, ::getpid());
}

// The record must be readable for the deletion to happen: a missing or undecodable file returns an
// error before the unlink. The pid only decides whether a line is logged.
base::Error Config::RemoveAnyState() {
  auto state = ReadState();
  if (!state) return base::Wrap(state.error(), "could not read state");
  std::unique_lock lock(mutex_);
  if (state->Pid != ::getpid()) {
    foundation::logger::Default()->Infof("removing state file owned by {}", state->Pid);
  }
  return RemoveFile(StateFile);
}

}  // namespace varneld::config

// The service's settings for one run and its state file: the record that
// tells start commands and clients which process serves on which port.
#pragma once

#include <filesystem>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "foundation/config/state.h"
#include "store/store.h"

namespace varneld::config {

using State = foundation::config::State;

// The built-in endpoints; the start command's flags replace them.
inline constexpr std::string_view kDefaultRemoteURL = "https://git.varnelapp.com";
inline constexpr std::string_view kDefaultAPIURL = "https://api.varnelapp.com";
inline constexpr std::string_view kDefaultDQNURL = "https://dqn.varnelapp.com";

class Config {
 public:
  std::string Name;  // "varneld", or "varneld-<environment>"
  std::string Host = "127.0.0.1";
  std::string BinPath;
  std::filesystem::path StateFile;
  std::string StorePath;
  std::string RemoteURL = std::string(kDefaultRemoteURL);
  std::string APIURL = std::string(kDefaultAPIURL);
  std::string DQNURL = std::string(kDefaultDQNURL);
  store::User DefaultStoreUser;
  foundation::config::State State;  // this process's own record; guarded by the lock while serving

  // Decodes the state file leniently (unknown keys ignored, missing ones
  // zero). Fails with "could not read state file: could not read file: ..."
  // (the errno kept) or "...: could not decode json content: ...".
  base::Result<foundation::config::State> ReadState() const;
  // Writes this process's record (mode 0644 when new), replacing the file
  // whole through a temporary beside it and a rename.
  base::Result<foundation::config::State> WriteState();
  // Deletes the state file only while it names this process. The file is
  // first renamed aside and checked there, so that a record another instance
  // wrote in the meantime is put back (or kept, when it was rewritten again)
  // rather than deleted.
  [[nodiscard]] base::Error RemoveOwnState();
  // Deletes the state file whichever process it names.
  [[nodiscard]] base::Error RemoveAnyState();

 private:
  mutable std::shared_mutex mutex_;  // guards State and the state file
};

// The instance name of an environment: "varneld" for "", "prod" and
// "production", else "varneld-<environment>".
std::string InstanceName(std::string_view environment);

// Resolves the product data folder; fails with "could not get varnel directory".
base::Result<std::unique_ptr<Config>> New(std::string_view environment, std::string_view store_path,
                                          std::string_view version, int64_t port);
std::unique_ptr<Config> NewWithVarnelDir(std::string_view environment, const std::filesystem::path& varnel_dir,
                                         std::string_view store_path, std::string_view version, int64_t port);

}  // namespace varneld::config

// The repository's "config" file with typed members (core settings, the pack
// delta window, remotes, branches, submodules) over the whole file in raw
// form, so that a rewrite keeps every section and key not modelled here.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "gitengine/config/ref_mapping.h"
#include "gitengine/plumbing/format/config/common.h"
#include "gitengine/plumbing/reference.h"

namespace gitengine::config {

namespace format = plumbing::format::config;

inline const base::Error ErrInvalid = base::Error::New("config invalid key in remote or branch");
inline const base::Error ErrRemoteConfigEmptyName = base::Error::New("remote config: empty name");
inline const base::Error ErrRemoteConfigEmptyURL = base::Error::New("remote config: empty URL");
inline const base::Error ErrBranchEmptyName = base::Error::New("branch config: empty name");
inline const base::Error ErrBranchInvalidMerge = base::Error::New("branch config: invalid merge");
inline const base::Error ErrBranchInvalidRebase =
    base::Error::New("branch config: rebase must be one of 'true' or 'interactive'");
inline const base::Error ErrModuleEmptyPath = base::Error::New("module config: empty path");
inline const base::Error ErrModuleEmptyURL = base::Error::New("module config: empty URL");
inline const base::Error ErrModuleBadPath = base::Error::New("submodule has an invalid path");

inline constexpr uint32_t kDefaultPackWindow = 10;

struct RemoteConfig {
  std::string Name{};
  std::vector<std::string> URLs{};  // the first is the one used
  std::vector<RefSpec> Fetch{};
  std::shared_ptr<format::Subsection> raw{};  // read from or last written to

  // A name, a URL and valid refspecs; a remote without fetch refspecs gets
  // "+refs/heads/*:refs/remotes/<name>/*".
  [[nodiscard]] base::Error Validate();
  // Whether the first URL is a local path; the caller makes sure there is one.
  bool IsFirstURLLocal() const;
};

struct Branch {
  std::string Name{};
  std::string Remote{};
  plumbing::ReferenceName Merge{};
  std::string Rebase{};
  std::shared_ptr<format::Subsection> raw{};

  [[nodiscard]] base::Error Validate() const;
};

struct Submodule {
  std::string Name{};
  std::string Path{};
  std::string URL{};
  std::string Branch{};
  std::shared_ptr<format::Subsection> raw{};

  // A path, a URL, and no ".." segment in the path.
  [[nodiscard]] base::Error Validate() const;
};

// The ".gitmodules" file.
struct Modules {
  std::map<std::string, Submodule> Submodules{};
  format::Config raw;

  // Submodules with a ".." segment in their path are left out.
  [[nodiscard]] base::Error Unmarshal(std::string_view text);
};

Modules NewModules();

struct Config {
  struct CoreSettings {
    bool IsBare = false;
    std::string Worktree{};
    std::string CommentChar{};
  };
  struct PackSettings {
    uint32_t Window = kDefaultPackWindow;  // objects compared when looking for deltas
  };

  CoreSettings Core{};
  PackSettings Pack{};
  std::map<std::string, RemoteConfig> Remotes{};
  std::map<std::string, config::Submodule> Submodules{};
  std::map<std::string, config::Branch> Branches{};
  format::Config Raw{};

  // Parses the text into Raw and fills the members; stops at the first
  // failure, leaving what was read before it.
  [[nodiscard]] base::Error Unmarshal(std::string_view text);
  // Writes the members into Raw and returns the encoded text.
  base::Result<std::string> Marshal();
  // Checks every remote and branch (their keys must be their names) and
  // gives remotes without fetch refspecs the default one.
  [[nodiscard]] base::Error Validate();
};

Config NewConfig();

}  // namespace gitengine::config

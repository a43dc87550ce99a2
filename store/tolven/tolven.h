// The repository backend over the built-in git engine: references, branches,
// commits and read-only trees, and the network and pack upkeep that the
// libgit2 backend lacks: clone, fetch and push with progress, garbage
// collection, repack and partial repack. Commits, tree building, the index,
// checkout and differences fail with storeapi::ErrNotImplemented.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/storeapi/storeapi.h"

namespace gitengine::plumbing::progress {
class Clock;
}

namespace store::tolven {

// A clone or fetch during which the remote sent no progress for the whole
// network hang time-out; the transfer was ended.
inline const base::Error ErrNetworkHangTimeout =
    base::Error::New("network hang time-out: the remote sent no progress in time");

// The paces and bounds of the backend; tests shorten them.
struct Settings {
  // How often the caller's fetch progress callback is called.
  std::chrono::nanoseconds ProgressPeriod = std::chrono::seconds(1);
  // The network hang time-out of options that give none.
  std::chrono::nanoseconds DefaultHangTimeout = std::chrono::seconds(300);
  // A repack that reaches this bound before merging its packs does not merge them.
  std::chrono::nanoseconds RepackBound = std::chrono::seconds(300);
  // Loose objects that no reference reaches are deleted by garbage
  // collection only when older than this (git's grace period).
  std::chrono::nanoseconds PruneGracePeriod = std::chrono::hours(24 * 14);
  // The ticker of the progress callback; null: the system clock.
  std::shared_ptr<gitengine::plumbing::progress::Clock> Clock;
};

base::Result<storeapi::RepositoryPtr> InitRepository(std::string_view path, const Settings& settings = {});
base::Result<storeapi::RepositoryPtr> InitBareRepository(std::string_view path, const Settings& settings = {});
// `path` must be the repository's own folder; no parent folder is searched.
base::Result<storeapi::RepositoryPtr> OpenRepository(const base::Context& ctx, std::string_view path,
                                                     const Settings& settings = {});
// Clones `url` into the folder `path` and checks out the fetched commit. A
// failed clone leaves what it wrote; the caller clones into a folder of its own.
base::Result<storeapi::RepositoryPtr> CloneRepository(const base::Context& ctx, std::string_view url,
                                                      std::string_view path, const storeapi::CloneOpts& opts,
                                                      const Settings& settings = {});

// "refs/heads/", "refs/remotes/varnel/", "refs/meta/" and "refs/meta-remote/"
// followed by the name.
using storeapi::LocalBranchRefName;
using storeapi::LocalMetaRefName;
using storeapi::RemoteBranchRefName;
using storeapi::RemoteMetaRefName;

}  // namespace store::tolven

// Where a user's repositories lie, which URL each has on the remote, and which
// backend opens, initialises or clones them. The only place where a backend is
// chosen by name.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "store/storeapi/storeapi.h"

namespace store {

// The backend selector.
using Impl = std::string_view;
inline constexpr Impl ImplG2G = "g2g";
inline constexpr Impl ImplBuiltinEngine = "tolven";
// Used by the operations that take no selector; never changed.
inline constexpr Impl DefaultImpl = ImplG2G;

inline const base::Error ErrCloneWithG2G = base::Error::New("clone with g2g not implemented");

// The per-user mail domain of commit signatures.
inline constexpr std::string_view kUserMailDomain = "users.varnelapp.com";

struct User {
  std::string ID;  // a UUID
  std::string Name;
  std::string Email;
  std::string Token;  // never logged or printed

  // Name, "<ID>@<mail domain>" and the current time.
  storeapi::CommitSignature Signature() const;
};

struct Store {
  std::string StorePath;
  std::string RemoteURL;  // without a trailing "/"
  store::User User;

  std::string ReposPath() const;
  std::string TmpPath() const;
  // The repository folder of a project; an id that is not a UUID is refused,
  // so no id can lead out of the repos folder.
  base::Result<std::string> RepoPath(std::string_view id) const;
  // RemoteURL + "/" + id, refused like RepoPath for an id that is not a UUID.
  base::Result<std::string> RepoURL(std::string_view id) const;
  // Creates the repos and tmp folders (0755); existing ones are no error.
  base::Error CreateDirs() const;

  base::Result<storeapi::RepositoryPtr> OpenRepo(const base::Context& ctx, std::string_view id) const;
  base::Result<storeapi::RepositoryPtr> OpenRepoWithImpl(const base::Context& ctx, std::string_view id,
                                                         Impl impl) const;
  base::Result<storeapi::RepositoryPtr> InitRepo(std::string_view id) const;
  base::Result<storeapi::RepositoryPtr> InitRepoWithImpl(std::string_view id, Impl impl) const;
  base::Result<storeapi::RepositoryPtr> InitBareRepo(std::string_view id) const;
  base::Result<storeapi::RepositoryPtr> InitBareRepoWithImpl(std::string_view id, Impl impl) const;
  // Clones RepoURL(id) into path, which the caller chooses.
  base::Result<storeapi::RepositoryPtr> Clone(const base::Context& ctx, std::string_view id, std::string_view path,
                                              const storeapi::CloneOpts& opts) const;
  base::Result<storeapi::RepositoryPtr> CloneWithImpl(const base::Context& ctx, std::string_view id,
                                                      std::string_view path, Impl impl,
                                                      const storeapi::CloneOpts& opts) const;
  // Removes the entries of TmpPath() older than maxAge; lists what it could
  // not do, in order (empty: success).
  std::vector<base::Error> CleanTmp(std::chrono::nanoseconds maxAge) const;
};

// The dispatch: "g2g" first, then the built-in engine; any other text fails
// with "unsupported implementation: <text>" before any file is touched.
base::Result<storeapi::RepositoryPtr> OpenRepo(const base::Context& ctx, std::string_view path, Impl impl);
base::Result<storeapi::RepositoryPtr> InitRepo(std::string_view path, Impl impl);
base::Result<storeapi::RepositoryPtr> InitBareRepo(std::string_view path, Impl impl);
base::Result<storeapi::RepositoryPtr> Clone(const base::Context& ctx, std::string_view url, std::string_view path,
                                            Impl impl, const storeapi::CloneOpts& opts);

}  // namespace store

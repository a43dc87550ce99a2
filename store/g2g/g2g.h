// The repository backend over libgit2: references, branches, commits, trees
// and tree builders, differences, the index, checkout and push. It has no
// fetch, clone or pack upkeep; those fail with an error that says so.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "store/storeapi/storeapi.h"

struct git_commit;
struct git_repository;

namespace store::g2g {

inline const base::Error ErrInvalidCommit = base::Error::New("g2g: invalid commit object");
inline const base::Error ErrInvalidIndex = base::Error::New("g2g: invalid index");
inline const base::Error ErrFetchNotImplemented = base::Error::New("fetch with g2g not implemented");
inline const base::Error& ErrNotImplemented = storeapi::ErrNotImplemented;
// A push the server refused for one of its references; the text carries the
// server's reason.
inline const base::Error ErrPushRefused = base::Error::New("push refused");

base::Result<storeapi::RepositoryPtr> InitRepository(std::string_view path);
base::Result<storeapi::RepositoryPtr> InitBareRepository(std::string_view path);
base::Result<storeapi::RepositoryPtr> OpenRepository(const base::Context& ctx, std::string_view path);

// "refs/heads/", "refs/remotes/varnel/", "refs/meta/" and "refs/meta-remote/"
// followed by the name.
using storeapi::LocalBranchRefName;
using storeapi::LocalMetaRefName;
using storeapi::RemoteBranchRefName;
using storeapi::RemoteMetaRefName;

// The libgit2 handle of a repository of this backend, for callers that work on
// libgit2 directly; null for any other repository. Valid while repo is held.
git_repository* GitRepo(const storeapi::Repository& repo);
// The libgit2 commit of a commit of this backend, shared with it; null for
// any other commit.
std::shared_ptr<git_commit> GitCommit(const storeapi::Commit& commit);

}  // namespace store::g2g

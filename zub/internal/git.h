// libgit2 helpers of the model's sources; included by .cpp files only, so
// that <git2.h> stays out of the model's headers.
#pragma once

#include <git2.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zub::internal {

// libgit2's last failure as the cause, wrapped with `what`.
base::Error LastGitError(std::string_view what);
// 40 lower-case hexadecimal digits.
std::string OidText(const git_oid* oid);
// True only for 40 hexadecimal digits.
bool ParseOid(std::string_view sha, git_oid* oid);

template <class T, void (*Free)(T*)>
struct GitFree {
  void operator()(T* p) const { Free(p); }
};
using OwnedTree = std::unique_ptr<git_tree, GitFree<git_tree, git_tree_free>>;
using OwnedCommit = std::unique_ptr<git_commit, GitFree<git_commit, git_commit_free>>;
using OwnedReference = std::unique_ptr<git_reference, GitFree<git_reference, git_reference_free>>;
using OwnedIndex = std::unique_ptr<git_index, GitFree<git_index, git_index_free>>;
using OwnedDiff = std::unique_ptr<git_diff, GitFree<git_diff, git_diff_free>>;

// Commits only `local` has and commits only `upstream` has; a malformed SHA
// is store::storeapi::ErrInvalidSHA. Failures are wrapped with `what`.
base::Result<std::pair<size_t, size_t>> AheadBehind(git_repository* repo, std::string_view local,
                                                    std::string_view upstream, std::string_view what);

// Points `ref_name` at `target` only while it still names `expected`
// (libgit2 refuses otherwise), with a reflog message; a failure is wrapped
// with `what`.
[[nodiscard]] base::Error MoveRefFrom(git_repository* repo, const std::string& ref_name, const git_oid& target,
                                      const git_oid& expected, const std::string& message, std::string_view what);

}  // namespace zub::internal

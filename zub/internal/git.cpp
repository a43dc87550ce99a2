/*
 * Wraps the libgit2 calls for ids, branch distance and guarded ref updates, turning failures into
 * base errors that carry the caller's `what`. Failed calls go through LastGitError, which must run
 * before another libgit2 call can replace the stored error.
 */
#include "zub/internal/git.h"

#include "store/storeapi/storeapi.h"

namespace zub::internal {

base::Error LastGitError(std::string_view what) {
  const git_error* e = git_error_last();
  return base::Wrap(base::Error::New(e != nullptr ? e->message : "unknown libgit2 error"), what);
}

std::string OidText(const git_oid* oid) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof(text), oid);
  return text;
}

bool ParseOid(std::string_view sha, git_oid* oid) {
  // The length is checked first because git_oid_fromstrn also accepts shorter prefixes.
  return sha.size() == GIT_OID_HEXSZ && git_oid_fromstrn(oid, sha.data(), sha.size()) == 0;
}

base::Result<std::pair<size_t, size_t>> AheadBehind(git_repository* repo, std::string_view local,
                                                    std::string_view upstream, std::string_view what) {
  git_oid a, b;
  if (!ParseOid(local, &a) || !ParseOid(upstream, &b)) {
    return std::unexpected(base::Wrap(store::storeapi::ErrInvalidSHA, what));
  }
  size_t ahead = 0, behind = 0;
  if (git_graph_ahead_behind(&ahead, &behind, repo, &a, &b) < 0) return std::unexpected(LastGitError(what));
  return std::pair{ahead, behind};
}

base::Error MoveRefFrom(git_repository* repo, const std::string& ref_name, const git_oid& target,
                        const git_oid& expected, const std::string& message, std::string_view what) {
  git_reference* moved = nullptr;
  // The 1 is libgit2's force flag, needed to overwrite an existing ref; the comparison with
  // `expected` still applies.
  if (git_reference_create_matching(&moved, repo, ref_name.c_str(), &target, 1, &expected, message.c_str()) < 0) {
    return LastGitError(what);
  }
  git_reference_free(moved);
  return {};
}

}  // namespace zub::internal

// Handles, errors and object ids of libgit2.
#include <git2.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "store/g2g/internal/records.h"

namespace store::g2g::internal {
namespace {

struct GitCode {
  int code;
};

template <class T, void (*Free)(T*)>
std::shared_ptr<T> Wrap(T* p) {
  if (!p) return nullptr;
  return std::shared_ptr<T>(p, [](T* h) { Free(h); });
}

}  // namespace

RepoHandle Own(git_repository* p) { return Wrap<git_repository, git_repository_free>(p); }
CommitHandle Own(git_commit* p) { return Wrap<git_commit, git_commit_free>(p); }
TreeHandle Own(git_tree* p) { return Wrap<git_tree, git_tree_free>(p); }
RefHandle Own(git_reference* p) { return Wrap<git_reference, git_reference_free>(p); }
RemoteHandle Own(git_remote* p) { return Wrap<git_remote, git_remote_free>(p); }
ConfigHandle Own(git_config* p) { return Wrap<git_config, git_config_free>(p); }
IndexHandle Own(git_index* p) { return Wrap<git_index, git_index_free>(p); }
DiffHandle Own(git_diff* p) { return Wrap<git_diff, git_diff_free>(p); }

void EnsureInit() {
  // Never shut down: handles may live until the process ends.
  static std::once_flag once;
  std::call_once(once, [] {
    git_libgit2_init();
    // libgit2 keeps no tree above 4 KiB in its object cache, so each path
    // lookup below a folder of a few thousand objects (a document's "data")
    // read, hashed and parsed that folder's tree again. The cache's total
    // bound stays libgit2's.
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_TREE, static_cast<size_t>(1) << 20);
    // Commits are read once per walk and held by whoever walks them: kept in
    // the cache, a listing of a long history held every commit it passed
    // (4 MiB for 10,000) until the repository was closed.
    git_libgit2_opts(GIT_OPT_SET_CACHE_OBJECT_LIMIT, GIT_OBJECT_COMMIT, static_cast<size_t>(0));
  });
}

base::Error GitError(int code) {
  const int os_error = errno;
  const git_error* e = git_error_last();
  if (e && e->message) {
    std::string text = e->message;
    // libgit2 ends a system failure that left no errno in ": " and nothing:
    // for a file read to be hashed, one that ended before the size its stat
    // gave, so it changed or was replaced while it was read.
    if (e->klass == GIT_ERROR_OS && text.ends_with(": ")) {
      text += text.starts_with("error reading file for hashing") ? "the file changed while it was read"
                                                                 : "no reason given";
    }
    return base::Error::WithPayload(std::move(text), GitCode{code});
  }
  // libgit2 sets no text when writing a loose object finds no room; the
  // system's reason is the one its write left. Any other errno may be stale.
  const bool no_room = os_error == ENOSPC || os_error == EDQUOT;
  std::string text = no_room ? fmt::format("libgit2 error {}: {}", code, std::strerror(os_error))
                             : fmt::format("libgit2 error {}", code);
  return base::Error::WithPayload(std::move(text), GitCode{code});
}

int GitCodeOf(const base::Error& err) {
  const auto* p = base::As<GitCode>(err);
  return p ? p->code : 0;
}

std::string OidToSHA(const git_oid* oid) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string sha(GIT_OID_HEXSZ, '0');
  for (size_t i = 0; i < GIT_OID_RAWSZ; ++i) {
    sha[2 * i] = kHex[oid->id[i] >> 4];
    sha[2 * i + 1] = kHex[oid->id[i] & 15];
  }
  return sha;
}

bool ParseSHA(std::string_view sha, git_oid* out) {
  if (sha.size() != GIT_OID_HEXSZ) return false;
  return git_oid_fromstrn(out, sha.data(), sha.size()) == 0;
}

}  // namespace store::g2g::internal

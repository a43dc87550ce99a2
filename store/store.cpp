/*
 * Maps project ids to folders and remote URLs, and passes open, init and clone requests to one of
 * two backends. The Store methods check the id first by way of RepoPath or RepoURL, then call the
 * free function of the same kind, which picks the backend from the selector text. CreateDirs
 * prepares the repos and tmp folders, and CleanTmp later clears old entries from the latter.
 */
#include "store/store.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "base/file.h"
#include "base/uuid.h"
#include "store/g2g/g2g.h"
#include "store/tolven/tolven.h"

namespace store {
namespace {

namespace stdfs = std::filesystem;

// Joined and cleaned, without a trailing separator.
std::string JoinClean(const std::string& a, std::string_view b) {
  // Works on text alone and does not resolve links. An absolute second part would replace the
  // first, so callers pass a fixed name or a checked UUID.
  stdfs::path p = (stdfs::path(a) / stdfs::path(b)).lexically_normal();
  std::string s = p.string();
  // Normalising keeps a final slash, which is dropped here; the size check leaves the root "/"
  // whole.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

enum class Backend { kG2G, kBuiltinEngine };

// The match is exact and case-sensitive, so "G2G" and an empty selector both fail.
base::Result<Backend> Choose(Impl impl) {
  if (impl == ImplG2G) return Backend::kG2G;
  if (impl == ImplBuiltinEngine) return Backend::kBuiltinEngine;
  return std::unexpected(base::Errorf("unsupported implementation: {}", impl));
}

}  // namespace

// The address is built from ID, and the Email field plays no part: ID "u1" gives "u1@" and the
// mail domain.
storeapi::CommitSignature User::Signature() const {
  return {Name, fmt::format("{}@{}", ID, kUserMailDomain), {std::chrono::system_clock::now(), 0}};
}

std::string Store::ReposPath() const { return JoinClean(StorePath, "repos"); }
std::string Store::TmpPath() const { return JoinClean(StorePath, "tmp"); }

base::Result<std::string> Store::RepoPath(std::string_view id) const {
  // The check must come before the join: "../other" would be normalised to a folder beside repos,
  // and "/etc" would replace the path altogether.
  RETURN_IF_ERROR(base::ValidateUUID(id));
  return JoinClean(ReposPath(), id);
}

base::Result<std::string> Store::RepoURL(std::string_view id) const {
  RETURN_IF_ERROR(base::ValidateUUID(id));
  // Plain text joining, so an empty RemoteURL gives "/" followed by the id.
  return RemoteURL + "/" + std::string(id);
}

// Missing parents, StorePath included, are created too. It stops at the first failure, so repos
// may exist without tmp.
base::Error Store::CreateDirs() const {
  for (const std::string& dir : {ReposPath(), TmpPath()}) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec) return base::ErrnoError("create folder " + dir, ec.value());
  }
  return {};
}

base::Result<storeapi::RepositoryPtr> Store::OpenRepo(const base::Context& ctx, std::string_view id) const {
  return OpenRepoWithImpl(ctx, id, DefaultImpl);
}
base::Result<storeapi::RepositoryPtr> Store::OpenRepoWithImpl(const base::Context& ctx, std::string_view id,
                                                              Impl impl) const {
  ASSIGN_OR_RETURN(std::string path, RepoPath(id));
  // The store:: prefix is needed, because the member OpenRepo hides the free function. The id is
  // checked before the selector, so a bad id is the error reported when both are wrong.
  return store::OpenRepo(ctx, path, impl);
}
base::Result<storeapi::RepositoryPtr> Store::InitRepo(std::string_view id) const {
  return InitRepoWithImpl(id, DefaultImpl);
}
base::Result<storeapi::RepositoryPtr> Store::InitRepoWithImpl(std::string_view id, Impl impl) const {
  ASSIGN_OR_RETURN(std::string path, RepoPath(id));
  return store::InitRepo(path, impl);
}
base::Result<storeapi::RepositoryPtr> Store::InitBareRepo(std::string_view id) const {
  return InitBareRepoWithImpl(id, DefaultImpl);
}
base::Result<storeapi::RepositoryPtr> Store::InitBareRepoWithImpl(std::string_view id, Impl impl) const {
  ASSIGN_OR_RETURN(std::string path, RepoPath(id));
  return store::InitBareRepo(path, impl);
}
base::Result<storeapi::RepositoryPtr> Store::Clone(const base::Context& ctx, std::string_view id,
                                                   std::string_view path, const storeapi::CloneOpts& opts) const {
  return CloneWithImpl(ctx, id, path, DefaultImpl, opts);
}
base::Result<storeapi::RepositoryPtr> Store::CloneWithImpl(const base::Context& ctx, std::string_view id,
                                                           std::string_view path, Impl impl,
                                                           const storeapi::CloneOpts& opts) const {
  // Only the id is checked; the target path goes on as the caller gave it.
  ASSIGN_OR_RETURN(std::string url, RepoURL(id));
  return store::Clone(ctx, url, path, impl, opts);
}

// Judges each direct entry of tmp by its own modification time; for a directory, the times of the
// files inside do not count.
std::vector<base::Error> Store::CleanTmp(std::chrono::nanoseconds maxAge) const {
  std::string tmp = TmpPath();
  std::error_code ec;
  // A tmp folder that does not exist has nothing to clean and is no error.
  if (!stdfs::exists(stdfs::symlink_status(tmp, ec))) return {};
  stdfs::directory_iterator it(tmp, ec);
  if (ec) return {base::Wrap(base::ErrnoError("open " + tmp, ec.value()), "could not open tmp directory")};
  // The entries are collected before anything is removed, so that removals cannot disturb the
  // iteration.
  std::vector<stdfs::path> entries;
  // A failed increment turns the iterator into the end iterator, so the loop stops and the check
  // below sees the error.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) entries.push_back(it->path());
  if (ec) return {base::Wrap(base::ErrnoError("read " + tmp, ec.value()), "could not read contents of tmp directory")};

  std::vector<base::Error> errs;
  auto now = std::chrono::system_clock::now();
  for (const stdfs::path& entry : entries) {
    struct stat st;
    // lstat takes the time of a symbolic link itself, not of its target.
    if (lstat(entry.c_str(), &st) != 0) continue;  // gone meanwhile
    auto modified = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                          std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // An entry exactly maxAge old is kept; it has to be older to go.
    if (now - modified <= maxAge) continue;
    // Removes directories with their contents, and a link without its target. A failure is noted
    // and the loop goes on to the next entry.
    stdfs::remove_all(entry, ec);
    if (ec) errs.push_back(base::Wrap(base::ErrnoError("remove " + entry.string(), ec.value()),
                                      "could not remove file/directory"));
  }
  return errs;
}

base::Result<storeapi::RepositoryPtr> OpenRepo(const base::Context& ctx, std::string_view path, Impl impl) {
  ASSIGN_OR_RETURN(Backend backend, Choose(impl));
  if (backend == Backend::kBuiltinEngine) return tolven::OpenRepository(ctx, path);
  return g2g::OpenRepository(ctx, path);
}

base::Result<storeapi::RepositoryPtr> InitRepo(std::string_view path, Impl impl) {
  ASSIGN_OR_RETURN(Backend backend, Choose(impl));
  if (backend == Backend::kBuiltinEngine) return tolven::InitRepository(path);
  return g2g::InitRepository(path);
}

base::Result<storeapi::RepositoryPtr> InitBareRepo(std::string_view path, Impl impl) {
  ASSIGN_OR_RETURN(Backend backend, Choose(impl));
  if (backend == Backend::kBuiltinEngine) return tolven::InitBareRepository(path);
  return g2g::InitBareRepository(path);
}

base::Result<storeapi::RepositoryPtr> Clone(const base::Context& ctx, std::string_view url, std::string_view path,
                                            Impl impl, const storeapi::CloneOpts& opts) {
  ASSIGN_OR_RETURN(Backend backend, Choose(impl));
  // Comes after Choose, so an unknown selector gets its own error. Store::Clone passes
  // DefaultImpl, which is g2g, so with a valid id it ends here.
  if (backend == Backend::kG2G) return std::unexpected(ErrCloneWithG2G);
  return tolven::CloneRepository(ctx, url, path, opts);
}

}  // namespace store

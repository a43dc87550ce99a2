/*
 * Opens, creates and deletes the project repositories of one store, and makes the commit
 * signatures of its user. Paths and URLs come from a store::Store built from the present fields on
 * each call, so the Store keeps no derived state. Creating a project with a first commit runs
 * inside MakeProject, which clears away a failed attempt. Projects are given a shared pointer to
 * their store, so a Store has to be owned by a shared_ptr, as the NewStore functions arrange.
 */
#include "zub/store.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>

#include <git2.h>

#include "base/file.h"
#include "base/fs.h"
#include "foundation/desktop/config/paths.h"
#include "foundation/tracing/tracing.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/meta.h"
#include "zub/project.h"
#include "zub/refs.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
using store::storeapi::CommitPtr;

// Adds a slash only where one is missing: "/a" and "/a/" with "service" both give "/a/service",
// and an empty folder gives just "service".
std::string Join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

// Follows symbolic links, so a link to a folder counts as one. A failed stat, for whatever reason,
// counts as no folder.
bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The store's folders are the user's alone.
base::Error MakePrivateFolder(const std::string& path) {
  // Makes the last path component only, so the parent must exist already. The mode applies to a
  // new folder; one that stands keeps its own.
  if (mkdir(path.c_str(), 0700) == 0) return {};
  // Saved at once, because the stat inside IsFolder may overwrite errno before the error is built.
  const int err = errno;
  // mkdir reports EEXIST for a plain file of that name too, hence the second check. A folder made
  // meanwhile by another process passes as success.
  if (err == EEXIST && IsFolder(path)) return {};
  return base::ErrnoError("mkdir " + path, err);
}

// Writes the first commit to refs/heads/master, points HEAD at that branch and, if asked, fills
// the working tree from the commit. A failure part way undoes nothing here; that is left to
// MakeProject.
base::Error CreateInitialCommit(Project& project, bool checkout) {
  CommitMeta meta;
  meta.Type = CommitTypeProjectCreated;
  base::Result<std::string> meta_bytes = base::json::EncodeRecord(meta);
  if (!meta_bytes) return base::Wrap(meta_bytes.error(), "could not marshal new commit meta");
  const std::map<std::string, std::string> files = {
      {".gitignore", std::string(kDefaultGitignore)},
      {std::string(kCommitMetaEntry), *meta_bytes},
  };
  base::Result<CommitPtr> commit = project.WriteCommit(LocalRefName(kMasterBranchID), files, kInitialCommitMessage);
  if (!commit) return base::Wrap(commit.error(), "could not write initial commit");
  // git init may have named another first branch after the user's settings.
  RETURN_IF_ERROR(project.Repo()->SetHead(kMasterBranchID));
  // A bare repository has no working tree to fill, so its creation ends here.
  if (!checkout) return {};
  store::storeapi::CheckoutOpts opts;
  opts.Force = true;
  return project.Repo()->CheckoutTreeWithOpts((*commit)->Tree(), &opts);
}

base::Error EnsureVarnelRemote(Project& project) {
  ASSIGN_OR_RETURN(std::string url, project.Store()->RepoURL(project.ID()));
  base::Result<store::storeapi::RemotePtr> remote = project.Repo()->CreateRemote(kRemoteName, url);
  if (remote) return {};
  base::Error err = base::Wrap(remote.error(), "could not create remote");
  // A remote that is already there counts as success. The test runs on the wrapped error, so
  // wrapping must keep the cause findable for base::Is.
  if (base::Is(err, store::storeapi::ErrRemoteAlreadyExists)) return {};
  return base::Wrap(err, "could not ensure the remote exists");
}

}  // namespace

// libgit2 allocates the signature along with its strings, so it must be released by libgit2's own
// function and not by delete.
void GitSignatureDeleter::operator()(git_signature* signature) const { git_signature_free(signature); }

std::string Store::RepoPath() const { return StoreStore().ReposPath(); }
base::Result<std::string> Store::RepoDir(std::string_view project_id) const {
  return StoreStore().RepoPath(project_id);
}
std::string Store::TmpPath() const { return StoreStore().TmpPath(); }
std::string Store::UserPrefsDir() const { return Join(StorePath, "UserPreferences"); }
std::string Store::ServiceFile() const { return Join(StorePath, "service"); }
base::Result<std::string> Store::RepoURL(std::string_view project_id) const {
  return StoreStore().RepoURL(project_id);
}

// Replaces id, name and token; the email given to NewStoreWithUser stays as it was.
void Store::RegisterUser(std::string_view id, std::string_view name, std::string_view token) {
  User.ID = id;
  User.Name = name;
  User.Token = token;
}

store::Store Store::StoreStore() const { return store::Store{StorePath, RemoteURL, User}; }

store::storeapi::CommitSignature Store::GitSignature() const { return User.Signature(); }

base::Result<store::storeapi::CommitSignature> Store::Signer() const {
  // GitSignature makes no such check, so code that needs a named author has to come through here.
  if (User.Name.empty()) return std::unexpected(NewMissingUserError("name"));
  return GitSignature();
}

base::Result<GitSignaturePtr> Store::Signature() const {
  // A function-local static runs its initializer once, even with several threads calling, and
  // before the first libgit2 call below. No shutdown is paired with it, so the library stays
  // initialized.
  static const int init = git_libgit2_init();
  (void)init;
  ASSIGN_OR_RETURN(const store::storeapi::CommitSignature s, Signer());
  git_signature* out = nullptr;
  // Stamps the signature with the current time. On failure the message is fetched straight away,
  // before another libgit2 call on this thread can replace it.
  if (git_signature_now(&out, s.Name.c_str(), s.Email.c_str()) < 0) {
    const git_error* e = git_error_last();
    return std::unexpected(base::Errorf("could not make a signature: {}", e ? e->message : "unknown"));
  }
  // From here the smart pointer owns the signature and frees it through GitSignatureDeleter.
  return GitSignaturePtr(out);
}

std::vector<base::Error> Store::CleanTmpDirectory(std::chrono::nanoseconds max_age) const {
  return StoreStore().CleanTmp(max_age);
}

bool Store::ProjectExists(std::string_view project_id) const {
  if (project_id.empty()) return false;
  base::Result<std::string> dir = RepoDir(project_id);
  if (!dir) return false;
  struct stat st {};
  // Only ENOENT means absent. With EACCES, for example, the answer is true, so MakeProject will
  // not remove a folder that it merely could not look at. errno is read only after stat has
  // failed.
  return stat(dir->c_str(), &st) == 0 || errno != ENOENT;
}

base::Result<std::shared_ptr<Project>> Store::GetProject(std::string_view project_id) {
  return GetProjectWithContext(base::Context::Background(), project_id);
}

base::Result<std::shared_ptr<Project>> Store::GetProjectWithContext(const base::Context& ctx,
                                                                    std::string_view project_id) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Store.GetProjectWithContext");
  // Ends the span on every return path below, the early error returns included.
  FinishOnExit finish(span);
  // Asked first, so that a missing project gives ErrProjectNotFound and not a wrapped error from
  // opening the repository.
  if (!ProjectExists(project_id)) return std::unexpected(ErrProjectNotFound);
  ASSIGN_OR_RETURN(std::string dir, RepoDir(project_id));
  base::Result<store::storeapi::RepositoryPtr> repo = store::OpenRepo(span_ctx, dir, GitImpl);
  if (!repo) return std::unexpected(base::Wrapf(repo.error(), "could not open a repo with {}", GitImpl));
  // shared_from_this throws if no shared_ptr owns the store.
  base::Result<std::shared_ptr<Project>> project = NewProject(span_ctx, shared_from_this(), project_id, *repo);
  if (!project) return std::unexpected(base::Wrapf(project.error(), "could not open project with {}", GitImpl));
  // A context that ended during the opening turns even a successful result into its error.
  if (base::Error err = ctx.Err()) return std::unexpected(err);
  return project;
}

base::Result<std::shared_ptr<Project>> Store::InitNewProject(const base::Context& ctx, std::string_view project_id) {
  return InitProject(ctx, project_id, false);
}

base::Result<std::shared_ptr<Project>> Store::InitNewBareProject(const base::Context& ctx,
                                                                 std::string_view project_id) {
  return InitProject(ctx, project_id, true);
}

// Makes the bare repository and its Project object; the first commit and the remote are up to the
// callers.
base::Result<std::shared_ptr<Project>> Store::InitProject(const base::Context& ctx, std::string_view project_id,
                                                          bool bare) {
  ASSIGN_OR_RETURN(std::string dir, RepoDir(project_id));
  base::Result<store::storeapi::RepositoryPtr> repo = bare ? store::InitBareRepo(dir, GitImpl)
                                                           : store::InitRepo(dir, GitImpl);
  if (!repo) return std::unexpected(base::Wrapf(repo.error(), "could not init a repo with {}", GitImpl));
  base::Result<std::shared_ptr<Project>> project = NewProject(ctx, shared_from_this(), project_id, *repo);
  if (!project) return std::unexpected(base::Wrapf(project.error(), "could not create project with {}", GitImpl));
  return project;
}

// Runs `make` and, when it fails, removes the project's folder, but only if nothing stood there
// before. If the removal fails as well, the error returned carries both messages.
base::Result<std::shared_ptr<Project>> Store::MakeProject(
    std::string_view project_id, const std::function<base::Result<std::shared_ptr<Project>>()>& make) {
  ASSIGN_OR_RETURN(std::string dir, RepoDir(project_id));
  // Must be asked before make(), which may create the folder. If creation fails for an id that
  // already has a repository, this is true and that repository stays.
  const bool existed = ProjectExists(project_id);
  base::Result<std::shared_ptr<Project>> project = make();
  if (!project && !existed) {
    // No half-made repository stays behind under the project's id.
    if (base::Error err = base::RemoveAll(dir)) return std::unexpected(base::Wrap(project.error(), err.Message()));
  }
  return project;
}

base::Result<std::shared_ptr<Project>> Store::CreateProject(std::string_view project_id) {
  // All steps run inside the callback, so a failure in the remote or the commit also leads to the
  // cleanup, not just one in the init.
  return MakeProject(project_id, [&]() -> base::Result<std::shared_ptr<Project>> {
    base::Result<std::shared_ptr<Project>> project = InitNewProject(base::Context::Background(), project_id);
    if (!project) return std::unexpected(base::Wrap(project.error(), "could not create project"));
    RETURN_IF_ERROR(EnsureVarnelRemote(**project));
    if (base::Error err = CreateInitialCommit(**project, true)) {
      return std::unexpected(base::Wrap(err, "could not create initial commit"));
    }
    return project;
  });
}

base::Result<std::shared_ptr<Project>> Store::CreateBareProject(std::string_view project_id) {
  // Does not go through MakeProject, so a failure here removes nothing.
  return InitNewBareProject(base::Context::Background(), project_id);
}

base::Result<std::shared_ptr<Project>> Store::CreateBareProjectWithInitialCommit(std::string_view project_id) {
  return MakeProject(project_id, [&]() -> base::Result<std::shared_ptr<Project>> {
    ASSIGN_OR_RETURN(std::shared_ptr<Project> project, InitNewBareProject(base::Context::Background(), project_id));
    // No checkout, as the repository is bare, and unlike CreateProject no remote is set up.
    RETURN_IF_ERROR(CreateInitialCommit(*project, false));
    return project;
  });
}

base::Error Store::DeleteProject(std::string_view project_id) {
  // Deleting a project that is not there is an error, so a second delete of the same id fails.
  if (!ProjectExists(project_id)) return ErrProjectNotFound;
  ASSIGN_OR_RETURN(std::string dir, RepoDir(project_id));
  return base::RemoveAll(dir);
}

base::Result<std::shared_ptr<Store>> NewStoreWithRemoteURL(std::string_view store_path, std::string_view remote_url) {
  auto s = std::make_shared<Store>();
  s->StorePath = store_path;
  s->RemoteURL = remote_url;
  // The service opens the store for every call: one that stands already
  // costs two lookups, not a failed mkdir and a stat for each folder.
  const std::string repos = s->RepoPath(), tmp = s->TmpPath();
  // Both must stand to skip the loop. If one is missing, all three are tried, and those already
  // there pass through the EEXIST case.
  if (IsFolder(repos) && IsFolder(tmp)) return s;
  // The store folder comes first because mkdir does not create parents.
  for (const std::string& dir : {s->StorePath, repos, tmp}) {
    RETURN_IF_ERROR(MakePrivateFolder(dir));
  }
  return s;
}

base::Result<std::shared_ptr<Store>> NewStore(std::string_view store_path) {
  return NewStoreWithRemoteURL(store_path, kDefaultRemoteURL);
}

base::Result<std::shared_ptr<Store>> NewStoreWithUser(std::string_view store_path, std::string_view user_id,
                                                      std::string_view email, std::string_view name,
                                                      std::string_view token) {
  ASSIGN_OR_RETURN(std::shared_ptr<Store> s, NewStore(store_path));
  // The fields go in as id, name, email, token, while the parameters come as id, email, name,
  // token. All are strings, so the compiler would not notice a swap.
  s->User = store::User{std::string(user_id), std::string(name), std::string(email), std::string(token)};
  return s;
}

base::Result<std::string> DefaultStorePath() {
  ASSIGN_OR_RETURN(std::filesystem::path dir, foundation::desktop::config::VarnelDirectory());
  return dir.string();
}

}  // namespace zub

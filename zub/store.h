// A user's store of projects: one git repository per project under
// "<store>/repos/<project id>", a "tmp" folder, user preferences, and the
// identity that signs commits. Built for one command or one request; shared
// by pointer and read-only after construction except through RegisterUser.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/store.h"
#include "store/storeapi/storeapi.h"

struct git_signature;

namespace zub {

class Project;

// The product's git server, the remote of stores made without one.
inline constexpr std::string_view kDefaultRemoteURL = "https://git.varnelapp.com";

// The fixed .gitignore of a new project.
inline constexpr std::string_view kDefaultGitignore =
    "# Varnel default gitignore\n.DS_Store\n.gitkeep\n.varnel\n.git\n";
inline constexpr std::string_view kInitialCommitMessage = "Project created";

struct GitSignatureDeleter {
  void operator()(git_signature* signature) const;
};
using GitSignaturePtr = std::unique_ptr<git_signature, GitSignatureDeleter>;

class Store : public std::enable_shared_from_this<Store> {
 public:
  std::string StorePath;
  std::string RemoteURL;
  store::User User;
  // The backend that opens and creates repositories.
  std::string GitImpl = std::string(store::DefaultImpl);

  // "<store>/repos", the repository of a project (the id must be a UUID, so
  // that no id leads elsewhere), "<store>/tmp", "<store>/UserPreferences",
  // "<store>/service".
  std::string RepoPath() const;
  base::Result<std::string> RepoDir(std::string_view project_id) const;
  std::string TmpPath() const;
  std::string UserPrefsDir() const;
  std::string ServiceFile() const;
  // RemoteURL, "/", the id (refused like RepoDir).
  base::Result<std::string> RepoURL(std::string_view project_id) const;

  // Sets the user's id, name and token; the e-mail address stays.
  void RegisterUser(std::string_view id, std::string_view name, std::string_view token);
  // The backend layer's record of this store.
  store::Store StoreStore() const;
  // The user's name, "<id>@<the user mail domain>", now.
  store::storeapi::CommitSignature GitSignature() const;
  // GitSignature for a commit to make: a MissingUserError when the user has
  // no name, which libgit2 refuses and the built-in engine would write as it is.
  base::Result<store::storeapi::CommitSignature> Signer() const;
  // Signer as a libgit2 signature.
  base::Result<GitSignaturePtr> Signature() const;
  // Removes what lies in "tmp" for longer than maxAge; lists what it could not.
  std::vector<base::Error> CleanTmpDirectory(std::chrono::nanoseconds max_age) const;

  // False for an empty or malformed id; otherwise false only when the
  // repository folder does not exist.
  bool ProjectExists(std::string_view project_id) const;
  base::Result<std::shared_ptr<Project>> GetProject(std::string_view project_id);
  // ErrProjectNotFound when there is no such project.
  base::Result<std::shared_ptr<Project>> GetProjectWithContext(const base::Context& ctx,
                                                               std::string_view project_id);
  // An empty repository with a working tree, and its handle.
  base::Result<std::shared_ptr<Project>> InitNewProject(const base::Context& ctx, std::string_view project_id);
  // A new project: the repository, the remote "varnel" (an existing one is
  // kept) and the first commit "Project created" on master, checked out. A
  // failure removes the repository it made.
  base::Result<std::shared_ptr<Project>> CreateProject(std::string_view project_id);
  base::Result<std::shared_ptr<Project>> CreateBareProject(std::string_view project_id);
  base::Result<std::shared_ptr<Project>> CreateBareProjectWithInitialCommit(std::string_view project_id);
  // Removes the project's repository; ErrProjectNotFound when there is none.
  [[nodiscard]] base::Error DeleteProject(std::string_view project_id);

 private:
  base::Result<std::shared_ptr<Project>> InitNewBareProject(const base::Context& ctx, std::string_view project_id);
  base::Result<std::shared_ptr<Project>> InitProject(const base::Context& ctx, std::string_view project_id, bool bare);
  // Runs `make` and removes the repository folder again when `make` fails and
  // the folder was not there before.
  base::Result<std::shared_ptr<Project>> MakeProject(
      std::string_view project_id, const std::function<base::Result<std::shared_ptr<Project>>()>& make);
};

// Makes the store folder (its parent must exist), "repos" and "tmp", mode 0700.
base::Result<std::shared_ptr<Store>> NewStoreWithRemoteURL(std::string_view store_path, std::string_view remote_url);
base::Result<std::shared_ptr<Store>> NewStore(std::string_view store_path);
base::Result<std::shared_ptr<Store>> NewStoreWithUser(std::string_view store_path, std::string_view user_id,
                                                      std::string_view email, std::string_view name,
                                                      std::string_view token);
// The product's application-data folder, made when missing.
base::Result<std::string> DefaultStorePath();

}  // namespace zub

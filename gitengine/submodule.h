// Submodules: repositories checked out at a path inside a parent worktree,
// their storage kept in the parent's storage folder. A submodule is updated
// by fetching and checking out the commit the parent's index records.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "gitengine/config/config.h"
#include "gitengine/options.h"
#include "gitengine/plumbing/hash.h"
#include "gitengine/plumbing/reference.h"

namespace gitengine::plumbing::format::index {
struct Index;
}

namespace gitengine {

class Repository;
class Worktree;

inline const base::Error ErrSubmoduleAlreadyInitialized = base::Error::New("submodule already initialized");
inline const base::Error ErrSubmoduleNotInitialized = base::Error::New("submodule not initialized");

struct SubmoduleStatus {
  std::string Path{};
  plumbing::Hash Current{};   // the submodule's HEAD; zero when not initialised or unborn
  plumbing::Hash Expected{};  // what the parent's index records; zero without an entry
  plumbing::ReferenceName Branch{};

  bool IsClean() const { return Current == Expected; }
  // As `git submodule status` prints it: state, recorded id, path, detail.
  std::string String() const;
};

class SubmodulesStatus : public std::vector<SubmoduleStatus> {
 public:
  // One line per status.
  std::string String() const;
};

class Submodule {
 public:
  // `w` is the parent worktree, not owned; it must outlive the submodule.
  Submodule(Worktree* w, config::Submodule c, bool initialized) : initialized_(initialized), c_(std::move(c)), w_(w) {}

  const config::Submodule& Config() const { return c_; }
  bool Initialized() const { return initialized_; }

  // Records the submodule in the parent's configuration.
  [[nodiscard]] base::Error Init();
  base::Result<SubmoduleStatus> Status();
  // The submodule's repository, made (with remote "origin") on first use.
  base::Result<std::shared_ptr<gitengine::Repository>> Repository();
  [[nodiscard]] base::Error Update(const SubmoduleUpdateOptions& o);
  [[nodiscard]] base::Error UpdateContext(const base::Context& ctx, const SubmoduleUpdateOptions& o);

 private:
  friend class Submodules;
  base::Result<SubmoduleStatus> StatusWith(const plumbing::format::index::Index& idx);
  base::Error UpdateWith(const base::Context& ctx, const SubmoduleUpdateOptions& o, const plumbing::Hash& forced);
  base::Error FetchAndCheckout(const base::Context& ctx, gitengine::Repository& r, const SubmoduleUpdateOptions& o,
                               const plumbing::Hash& h);
  base::Error DoRecursiveUpdate(gitengine::Repository& r, const SubmoduleUpdateOptions& o);

  bool initialized_;
  config::Submodule c_;
  Worktree* w_;
};

class Submodules : public std::vector<std::shared_ptr<Submodule>> {
 public:
  [[nodiscard]] base::Error Init();
  [[nodiscard]] base::Error Update(const SubmoduleUpdateOptions& o);
  [[nodiscard]] base::Error UpdateContext(const base::Context& ctx, const SubmoduleUpdateOptions& o);
  base::Result<SubmodulesStatus> Status();
};

}  // namespace gitengine

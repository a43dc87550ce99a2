/*
 * Tracks, creates and updates the repositories nested in a parent worktree. Init records a
 * submodule in the parent's configuration, and must have happened before Repository will open or
 * create the nested repository. The update calls meet in UpdateWith, which picks the target
 * commit, fetches, checks it out and then descends into nested submodules. Status compares the
 * nested HEAD with the parent's index, and the list class applies the same operations to its
 * elements in order.
 */
#include "gitengine/submodule.h"

#include <fmt/format.h>

#include "gitengine/plumbing/error.h"
#include "gitengine/plumbing/format/index/index.h"
#include "gitengine/plumbing/storer/reference.h"
#include "gitengine/remote.h"
#include "gitengine/repository.h"
#include "gitengine/worktree.h"

namespace gitengine {

using plumbing::Hash;

std::string SubmoduleStatus::String() const {
  char state = '+';
  // The zero test comes first: with both ids zero, Current equals Expected, yet the line must show
  // '-' and not the blank of a match.
  if (Current.IsZero()) {
    state = '-';
  } else if (Current == Expected) {
    state = ' ';
  }
  std::string detail;
  if (!Branch.empty()) {
    std::string_view b = Branch.String();
    // Drops the five characters of "refs/", so "refs/heads/main" is shown as "heads/main".
    if (b.starts_with("refs/")) b.remove_prefix(5);
    detail = fmt::format(" ({})", b);
  } else if (!Current.IsZero()) {
    detail = fmt::format(" ({})", Current.String().substr(0, 7));
  }
  return fmt::format("{}{} {}{}", state, Expected.String(), Path, detail);
}

std::string SubmodulesStatus::String() const {
  std::string out;
  for (const SubmoduleStatus& s : *this) {
    out += s.String();
    out += '\n';
  }
  return out;
}

base::Error Submodule::Init() {
  gitengine::Repository* parent = w_->Repository();
  ASSIGN_OR_RETURN(config::Config cfg, parent->Config());
  // Entries are keyed by name. A second Init stops here, before the flag or the configuration is
  // touched.
  if (cfg.Submodules.contains(c_.Name)) return ErrSubmoduleAlreadyInitialized;
  initialized_ = true;
  cfg.Submodules[c_.Name] = c_;
  return parent->Storer()->SetConfig(cfg);
}

base::Result<std::shared_ptr<Repository>> Submodule::Repository() {
  if (!initialized_) return std::unexpected(ErrSubmoduleNotInitialized);
  ASSIGN_OR_RETURN(std::unique_ptr<storage::Storer> module, w_->Repository()->Storer()->Module(c_.Name));
  std::shared_ptr<storage::Storer> s = std::move(module);
  // HEAD serves as the mark of a storage already set up. Only "reference not found" means a new
  // one; any other error is returned, so that a read failure doesn't lead to initialising over
  // existing data.
  auto head = s->Reference(plumbing::HEAD);
  if (!head && !base::Is(head.error(), plumbing::ErrReferenceNotFound)) return std::unexpected(head.error());
  ASSIGN_OR_RETURN(utils::fs::Filesystem wt, w_->Filesystem().Chroot(c_.Path));
  if (head) return gitengine::Open(s, wt);
  ASSIGN_OR_RETURN(auto r, gitengine::Init(s, wt));
  auto [remote, err] = r->CreateRemote({.Name = std::string(kDefaultRemoteName), .URLs = {c_.URL}});
  if (err) return std::unexpected(err);
  return r;
}

base::Result<SubmoduleStatus> Submodule::Status() {
  ASSIGN_OR_RETURN(auto idx, w_->Repository()->Storer()->Index());
  return StatusWith(idx);
}

base::Result<SubmoduleStatus> Submodule::StatusWith(const plumbing::format::index::Index& idx) {
  SubmoduleStatus st{.Path = c_.Path};
  // A failed lookup isn't an error here: Expected just stays zero.
  if (auto e = idx.Entry(c_.Path)) st.Expected = (*e)->Hash;
  // Must precede the Repository call, which refuses an uninitialised submodule. Past this point,
  // asking for the status can create the repository.
  if (!initialized_) return st;
  ASSIGN_OR_RETURN(auto r, Repository());
  auto head = r->Head();
  if (head) {
    st.Current = (*head)->Hash();
  } else if (!base::Is(head.error(), plumbing::ErrReferenceNotFound)) {
    return std::unexpected(head.error());
  }
  return st;
}

base::Error Submodule::Update(const SubmoduleUpdateOptions& o) { return UpdateContext(base::Context::Background(), o); }

base::Error Submodule::UpdateContext(const base::Context& ctx, const SubmoduleUpdateOptions& o) {
  return UpdateWith(ctx, o, Hash());
}

base::Error Submodule::UpdateWith(const base::Context& ctx, const SubmoduleUpdateOptions& o, const Hash& forced) {
  if (!initialized_) {
    if (!o.Init) return ErrSubmoduleNotInitialized;
    RETURN_IF_ERROR(Init());
  }
  ASSIGN_OR_RETURN(auto idx, w_->Repository()->Storer()->Index());
  Hash h = forced;
  // A zero hash means that no commit was forced, and the one recorded in the parent's index is
  // used. Unlike in StatusWith, a missing entry ends the call, as there is nothing to check out.
  if (h.IsZero()) {
    ASSIGN_OR_RETURN(auto e, idx.Entry(c_.Path));
    h = e->Hash;
  }
  ASSIGN_OR_RETURN(auto r, Repository());
  RETURN_IF_ERROR(FetchAndCheckout(ctx, *r, o, h));
  return DoRecursiveUpdate(*r, o);
}

base::Error Submodule::FetchAndCheckout(const base::Context& ctx, gitengine::Repository& r,
                                        const SubmoduleUpdateOptions& o, const Hash& h) {
  if (!o.NoFetch) {
    FetchOptions fo{.Auth = o.Auth};
    base::Error err = r.FetchContext(ctx, fo);
    // Having nothing new to fetch counts as success; the wanted commit may still differ from the
    // one checked out.
    if (err && !base::Is(err, ErrAlreadyUpToDate)) return err;
  }
  ASSIGN_OR_RETURN(auto w, r.Worktree());
  CheckoutOptions co{.Hash = h};
  RETURN_IF_ERROR(w->Checkout(co));
  // HEAD is written as a plain commit id, which leaves the submodule detached from any branch. A
  // failed checkout returns before this write.
  return r.Storer()->SetReference(plumbing::NewHashReference(plumbing::HEAD, h));
}

base::Error Submodule::DoRecursiveUpdate(gitengine::Repository& r, const SubmoduleUpdateOptions& o) {
  // The depth counts down to zero. With 2, the direct children are updated with 1 and the
  // grandchildren with 0, where the descent ends.
  if (o.RecurseSubmodules == 0) return {};
  ASSIGN_OR_RETURN(auto w, r.Worktree());
  ASSIGN_OR_RETURN(auto subs, w->Submodules());
  SubmoduleUpdateOptions inner{
      .Init = o.Init, .NoFetch = o.NoFetch, .RecurseSubmodules = o.RecurseSubmodules - 1, .Auth = o.Auth};
  for (const auto& s : subs) RETURN_IF_ERROR(s->UpdateWith(base::Context::Background(), inner, Hash()));
  return {};
}

// Stops at the first error, which includes a member that is already initialised; the members
// before it stay recorded.
base::Error Submodules::Init() {
  for (const auto& s : *this) RETURN_IF_ERROR(s->Init());
  return {};
}

base::Error Submodules::Update(const SubmoduleUpdateOptions& o) {
  return UpdateContext(base::Context::Background(), o);
}

base::Error Submodules::UpdateContext(const base::Context& ctx, const SubmoduleUpdateOptions& o) {
  for (const auto& s : *this) RETURN_IF_ERROR(s->UpdateWith(ctx, o, Hash()));
  return {};
}

base::Result<SubmodulesStatus> Submodules::Status() {
  SubmodulesStatus out;
  // front() on an empty vector is undefined, so this return must come before it. The parent is
  // then taken from the first element, which assumes that the members share one worktree.
  if (empty()) return out;
  Repository* r = front()->w_->Repository();
  for (const auto& s : *this) {
    ASSIGN_OR_RETURN(auto idx, r->Storer()->Index());
    ASSIGN_OR_RETURN(SubmoduleStatus st, s->StatusWith(idx));
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace gitengine

#include "zub/branch_meta.h"

#include <array>
#include <set>

#include "base/path_unescape.h"
#include "foundation/logger/logger.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/internal/git.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"

namespace zub {

namespace {

using internal::LastGitError;

constexpr std::array<std::string_view, 9> kStatuses = {
    BranchMetaStatusActive,   BranchMetaStatusWIP,     BranchMetaStatusFeedback,
    BranchMetaStatusReview,   BranchMetaStatusArchived, BranchMetaStatusDeleted,
    BranchMetaStatusMerged,   BranchMetaStatusPaused,  BranchMetaStatusDevelopment,
};

// Follows "parent" links from `start`, calling `visit` with each parent until
// it answers true; a link back to a record already met ends the walk, logged,
// as if the chain had ended there.
base::Result<std::shared_ptr<BranchMeta>> WalkParents(
    BranchMeta& start, const std::function<base::Result<bool>(const std::shared_ptr<BranchMeta>&)>& visit) {
  std::set<std::string, std::less<>> met = {start.ID()};
  ASSIGN_OR_RETURN(std::shared_ptr<BranchMeta> p, start.ParentMeta());
  while (p) {
    if (!met.insert(p->ID()).second) {
      foundation::logger::Default()->Errorf("the parents of branch {} loop at {}", start.ID(), p->ID());
      return nullptr;
    }
    ASSIGN_OR_RETURN(bool found, visit(p));
    if (found) return p;
    ASSIGN_OR_RETURN(p, p->ParentMeta());
  }
  return nullptr;
}

}  // namespace

bool BranchMetaStatusValid(std::string_view status) {
  for (std::string_view s : kStatuses) {
    if (s == status) return true;
  }
  return false;
}

base::Result<bool> IsWorkedOn(std::string_view status) {
  if (!BranchMetaStatusValid(status)) {
    return std::unexpected(base::Errorf("cannot use {} (type string) as type BranchMetaStatus", status));
  }
  return status != BranchMetaStatusMerged && status != BranchMetaStatusArchived &&
         status != BranchMetaStatusDeleted;
}

std::optional<std::string> BranchMeta::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = latest_.find(key); it != latest_.end()) return it->second;
  if (auto it = loaded_.find(key); it != loaded_.end()) return it->second;
  if (!store_tree_) return std::nullopt;
  // Most keys are absent from most branches: asked first, so that no
  // failure is made for them.
  if (base::Result<bool> exists = store_tree_->EntryExists(key); !exists || !*exists) return std::nullopt;
  base::Result<std::string> bytes = store_tree_->EntryBytes(key);
  if (!bytes) return std::nullopt;
  loaded_.emplace(std::string(key), *bytes);
  return *bytes;
}

void BranchMeta::Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mu_);
  latest_.insert_or_assign(std::string(key), std::string(value));
}

bool BranchMeta::IsMaster() const { return project_ == nullptr; }

base::Error BranchMeta::Write() {
  if (IsMaster()) return {};
  MetaValues values;
  {
    std::lock_guard lock(mu_);
    values = latest_;
  }
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, git_commit_.get()) < 0) return LastGitError("could not get g2g tree");
  std::unique_ptr<git_tree, void (*)(git_tree*)> owned(tree, git_tree_free);
  return WriteBranchMeta(*project_, BranchMetaRefName(branch_id_), {git_commit_.get()}, tree, values);
}

base::Error BranchMeta::MarkAsDeleted() {
  Set(kMetaStatus, BranchMetaStatusDeleted);
  return Write();
}
base::Error BranchMeta::MarkAsArchived() {
  Set(kMetaStatus, BranchMetaStatusArchived);
  return Write();
}
base::Error BranchMeta::MarkAsActive() {
  Set(kMetaStatus, BranchMetaStatusActive);
  return Write();
}

std::string BranchMeta::Name() {
  if (IsMaster()) return "Master";
  const std::string suffix = Get(kMetaDivergedFromBranchID).has_value() ? " (Diverged Copy)" : "";
  const std::string name = GetString(kMetaName);
  if (!name.empty()) return name + suffix;
  return base::PathUnescape(branch_id_).value_or(branch_id_) + suffix;
}

std::string BranchMeta::SHA() const { return store_commit_ ? store_commit_->SHA() : ""; }
store::storeapi::Timestamp BranchMeta::CreatedAt() const {
  return first_store_commit_ ? first_store_commit_->Time() : store::storeapi::Timestamp{};
}
store::storeapi::Timestamp BranchMeta::UpdatedAt() const {
  return store_commit_ ? store_commit_->Time() : store::storeapi::Timestamp{};
}
std::string BranchMeta::UserName() const { return first_store_commit_ ? first_store_commit_->AuthorName() : ""; }
std::string BranchMeta::UserID() const {
  return first_store_commit_ ? std::string(store::storeapi::AuthorIDFromEmail(first_store_commit_->AuthorEmail()))
                             : "";
}
std::string BranchMeta::AuthorID() const {
  return store_commit_ ? std::string(store::storeapi::AuthorIDFromEmail(store_commit_->AuthorEmail())) : "";
}

base::Result<std::shared_ptr<BranchMeta>> BranchMeta::MergedIntoBranchMeta() {
  std::optional<std::string> id = Get(kMetaMergedIntoBranchID);
  if (!id) return nullptr;
  return NewBranchMeta(*id, project_);
}

base::Result<std::shared_ptr<BranchMeta>> BranchMeta::ParentMeta() {
  const std::string parent = ParentID();
  if (parent.empty()) return nullptr;
  base::Result<std::shared_ptr<BranchMeta>> meta = NewBranchMeta(parent, project_);
  if (meta) return meta;
  if (!base::Is(meta.error(), store::storeapi::ErrRefNotFound)) return std::unexpected(meta.error());
  foundation::logger::Default()->Errorf("cannot find the parent branch of {}: {}", branch_id_,
                                        ErrParentBranchMetaNotFound.Message());
  base::json::Map extras;
  extras.Set("branch_id", branch_id_);
  project_->ReportToSentry(base::Error::New("cannot find the parent branch"), extras);
  return nullptr;
}

base::Result<std::shared_ptr<BranchMeta>> BranchMeta::ComputedParentMeta() {
  return WalkParents(*this, [](const std::shared_ptr<BranchMeta>& p) -> base::Result<bool> {
    if (p->IsMaster()) return true;
    return p->IsWorkedOn();
  });
}

base::Result<std::shared_ptr<BranchMeta>> BranchMeta::LastInactiveParent() {
  std::shared_ptr<BranchMeta> last;
  ASSIGN_OR_RETURN(std::shared_ptr<BranchMeta> in_use,
                   WalkParents(*this, [&](const std::shared_ptr<BranchMeta>& p) -> base::Result<bool> {
                     bool worked_on = p->IsMaster();
                     if (!worked_on) {
                       ASSIGN_OR_RETURN(worked_on, p->IsWorkedOn());
                     }
                     if (!worked_on) last = p;
                     return worked_on;
                   }));
  return in_use ? last : nullptr;
}

base::Result<std::string> BranchMeta::ComputedStartedAtSHA() {
  ASSIGN_OR_RETURN(std::shared_ptr<BranchMeta> skipped, LastInactiveParent());
  if (skipped) {
    if (std::optional<std::string> sha = skipped->Get(kMetaStartedAtSHA)) return *sha;
  }
  return OriginalStartedAtSHA();
}

std::shared_ptr<BranchMeta> MasterBranchMeta() {
  auto meta = std::make_shared<BranchMeta>();
  meta->branch_id_ = kMasterBranchID;
  meta->loaded_.emplace(kMetaName, "Master");
  meta->loaded_.emplace(kMetaStatus, BranchMetaStatusActive);
  return meta;
}

base::Result<std::shared_ptr<BranchMeta>> NewBranchMeta(std::string_view id, const std::shared_ptr<Project>& project) {
  if (id == kMasterBranchID) return MasterBranchMeta();
  return NewBranchMetaFromRef(id, project, BranchMetaRefName(id));
}

base::Result<std::shared_ptr<BranchMeta>> NewBranchMetaFromRef(std::string_view id,
                                                               const std::shared_ptr<Project>& project,
                                                               std::string_view ref_name) {
  const store::storeapi::RepositoryPtr& repo = project->Repo();
  base::Result<std::string> target = repo->GetRefTarget(ref_name);
  if (!target) return std::unexpected(base::Wrap(target.error(), "could not get ref target"));
  base::Result<store::storeapi::CommitPtr> head = repo->GetCommit(*target);
  if (!head) return std::unexpected(base::Wrap(head.error(), "could not get commit from target"));
  auto meta = std::make_shared<BranchMeta>();
  if (base::Result<store::storeapi::CommitPtr> first = FirstCommitOn(*project, *target)) {
    meta->first_store_commit_ = std::move(*first);
  } else if (!base::Is(first.error(), store::storeapi::ErrObjectMissing)) {
    return std::unexpected(base::Wrap(first.error(), "could not walk all commits"));
  }
  std::shared_ptr<Commit> wrapped = NewCommitFromStore(project, *head);
  meta->git_commit_ = wrapped->GitCommit();
  if (!meta->git_commit_) return std::unexpected(base::Error::New("could not get commit "));
  meta->store_commit_ = *head;
  meta->store_tree_ = (*head)->Tree();
  meta->branch_id_ = id;
  meta->project_ = project;
  return meta;
}

base::Error WriteBranchMeta(Project& project, std::string_view ref_name,
                            const std::vector<const git_commit*>& parents, const git_tree* tree,
                            const MetaValues& values) {
  ASSIGN_OR_RETURN(git_repository * repo, project.GitRepo());
  git_treebuilder* raw = nullptr;
  if (git_treebuilder_new(&raw, repo, tree) < 0) return LastGitError("could not make a tree builder");
  std::unique_ptr<git_treebuilder, void (*)(git_treebuilder*)> builder(raw, git_treebuilder_free);
  for (const auto& [key, value] : values) {
    git_oid blob;
    if (git_blob_create_from_buffer(&blob, repo, value.data(), value.size()) < 0) {
      return LastGitError("could not write a blob");
    }
    if (git_treebuilder_insert(nullptr, builder.get(), key.c_str(), &blob, GIT_FILEMODE_BLOB) < 0) {
      return LastGitError("could not insert " + key);
    }
  }
  git_oid tree_oid;
  if (git_treebuilder_write(&tree_oid, builder.get()) < 0) return LastGitError("could not write the tree");
  git_tree* written = nullptr;
  if (git_tree_lookup(&written, repo, &tree_oid) < 0) return LastGitError("could not look the tree up");
  std::unique_ptr<git_tree, void (*)(git_tree*)> owned(written, git_tree_free);
  ASSIGN_OR_RETURN(GitSignaturePtr signature, project.Store()->Signature());
  const std::string ref(ref_name);
  const std::string message = "Updated " + ref;
  std::vector<const git_commit*> parent_list = parents;
  git_oid commit;
  if (git_commit_create(&commit, repo, ref.c_str(), signature.get(), signature.get(), nullptr, message.c_str(),
                        written, parent_list.size(), parent_list.data()) < 0) {
    return LastGitError("could not create the commit");
  }
  return {};
}

}  // namespace zub

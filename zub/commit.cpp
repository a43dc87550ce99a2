/*
 * Reads a project's commits, with their files and their meta records, and writes new commits
 * derived from existing ones. A Commit pairs a store commit, which serves trees and messages, with
 * a libgit2 commit that may be looked up only when first asked for. Meta passes from tree entry to
 * bytes to decoded record, with the bytes kept per project and the last record per thread, while
 * files and project meta are cached in the Commit itself. UpdateMeta and FinalizeCommit write a
 * commit again with new meta through the store, whereas CreateCommitFromParent builds its commit
 * with libgit2 directly.
 */
#include "zub/commit.h"

#include "files/fileapi/types.h"
#include "files/registry/registry.h"
#include "foundation/tracing/tracing.h"
#include "store/g2g/g2g.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/internal/git.h"
#include "zub/project.h"
#include "zub/refs.h"
#include "zub/store.h"

namespace zub {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartSpan;
using internal::LastGitError;
using internal::OidText;

constexpr std::string_view kFileSuffix = ".varnel";

std::string FileEntryName(std::string_view file_id) { return std::string(file_id) + std::string(kFileSuffix); }

// Takes over the caller's reference: the commit is freed with the returned pointer and must not be
// freed elsewhere.
GitCommitPtr OwnCommit(git_commit* commit) { return GitCommitPtr(commit, git_commit_free); }

// Gives null alike for a missing repository, a malformed SHA and a commit that is not there, so
// callers cannot tell these apart.
GitCommitPtr LookUpGitCommit(git_repository* git, const std::string& sha) {
  if (git == nullptr) return nullptr;
  git_oid oid;
  git_commit* found = nullptr;
  if (git_oid_fromstr(&oid, sha.c_str()) < 0 || git_commit_lookup(&found, git, &oid) < 0) return nullptr;
  return OwnCommit(found);
}

// The libgit2 commit of a store commit: the libgit2 backend's own, else
// (another backend) from the project's libgit2 handle of the same folder;
// null when neither has it.
GitCommitPtr LookUpGitCommit(const std::shared_ptr<Project>& project, const store::storeapi::CommitPtr& commit) {
  if (GitCommitPtr own = store::g2g::GitCommit(*commit)) return own;
  if (!project) return nullptr;
  base::Result<git_repository*> git = project->GitRepo();
  return git ? LookUpGitCommit(*git, commit->SHA()) : nullptr;
}

// commit.json's bytes, empty without the entry; kept by commit id, for only
// a commit of the repository itself has an id that fixes its tree.
base::Result<std::string> CommitMetaBytes(const Commit& commit) {
  // The order matters: for a kept commit the test stops at the first half, so reading its meta
  // does not set off the libgit2 lookup that GitCommit would make.
  const bool of_repository = IsKeptCommit(*commit.StoreCommit()) || commit.GitCommit();
  CommitFacts* facts = of_repository && commit.Project() ? &CommitMetaFacts(*commit.Project()) : nullptr;
  const std::string sha = facts != nullptr ? commit.SHA() : std::string();
  // An empty value found here is a real answer, meaning that the commit has no meta entry or an
  // empty one. Only a missing value leads on to the tree.
  if (facts != nullptr) {
    if (std::optional<std::string_view> known = facts->Find(sha)) return std::string(*known);
  }
  const store::storeapi::TreePtr& tree = commit.Tree();
  ASSIGN_OR_RETURN(bool exists, tree->EntryExists(kCommitMetaEntry));
  std::string bytes;
  if (exists) {
    ASSIGN_OR_RETURN(bytes, tree->EntryBytes(kCommitMetaEntry));
  }
  // Reached only after the reads have succeeded, so a failed read is tried again next time instead
  // of being remembered as empty.
  if (facts != nullptr) facts->Remember(sha, bytes);
  return bytes;
}

// commit.json's record over the defaults. Commits in a row mostly have the
// same bytes (the same kind of change to the same files), so a thread keeps
// the last record it decoded.
base::Result<zub::CommitMeta> DecodeCommitMeta(std::string_view bytes) {
  struct Last {
    std::string bytes;
    zub::CommitMeta meta;
  };
  thread_local std::optional<Last> last;
  // Returns a copy, so a caller may change its record, as CommitMeta does with the branch names,
  // without altering the one kept for the next commit.
  if (last && last->bytes == bytes) return last->meta;
  zub::CommitMeta meta;
  // Set before decoding, so that a record without a type, or no record at all, counts as a normal
  // commit.
  meta.Type = CommitTypeNormal;
  if (bytes.empty()) return meta;
  ASSIGN_OR_RETURN(base::json::Value value, base::json::Decode(bytes, {.keep_integers = true}));
  RETURN_IF_ERROR(base::json::FromValue(value, meta));
  // Replaced only once decoding has succeeded: malformed bytes give their error each time and
  // leave the previous record in place.
  last = Last{std::string(bytes), meta};
  return meta;
}

}  // namespace

// The libgit2 lookup is left pending only for a kept commit that came without a libgit2 commit.
// For other commits, a null handle passed in here is final.
Commit::Commit(std::shared_ptr<zub::Project> project, store::storeapi::CommitPtr commit, GitCommitPtr git_commit)
    : project_(std::move(project)),
      commit_(std::move(commit)),
      git_commit_(std::move(git_commit)),
      git_commit_pending_(!git_commit_ && commit_ && IsKeptCommit(*commit_)) {}

// The pending flag is cleared before the lookup, so it runs at most once and a failed one leaves
// null for the life of this object. Members of this class that need the handle must call this
// before touching git_commit_.
const GitCommitPtr& Commit::GitCommit() const {
  if (git_commit_pending_) {
    git_commit_pending_ = false;
    git_commit_ = LookUpGitCommit(project_, commit_);
  }
  return git_commit_;
}

std::string Commit::Title() const { return std::string(store::storeapi::MessageTitle(commit_->Message())); }
std::string Commit::Description() const {
  return std::string(store::storeapi::MessageDescription(commit_->Message()));
}

// Counts parents from 0 and gives null for an index past the last one, as well as when there is no
// libgit2 commit. The caller owns the result.
GitCommitPtr Commit::Parent(unsigned index) const {
  if (!GitCommit()) return nullptr;
  git_commit* parent = nullptr;
  if (git_commit_parent(&parent, git_commit_.get(), index) < 0) return nullptr;
  return OwnCommit(parent);
}

base::Result<bool> Commit::FileExists(std::string_view file_id) { return Tree()->EntryExists(FileEntryName(file_id)); }

// Tests for the entry first, so that a file absent from this commit is reported as
// ErrObjectNotFound, which callers can tell from a failed read.
base::Result<std::string> Commit::FileTreeSHA(std::string_view file_id) {
  ASSIGN_OR_RETURN(bool exists, FileExists(file_id));
  if (!exists) return std::unexpected(files::fileapi::ErrObjectNotFound);
  return Tree()->EntrySHA(FileEntryName(file_id));
}

base::Result<std::vector<std::string>> Commit::FileIDs() {
  std::vector<std::string> ids;
  base::Error err = Tree()->EachEntry("", [&](const store::storeapi::TreeEntry& entry) {
    // Entries starting with a dot are skipped even if they carry the suffix, so an ID taken from
    // the rest is never empty. For example, "abc.varnel" has 10 characters, and dropping the
    // suffix's 7 leaves "abc".
    if (entry.Name.starts_with('.') || !entry.Name.ends_with(kFileSuffix)) return;
    ids.push_back(entry.Name.substr(0, entry.Name.size() - kFileSuffix.size()));
  });
  if (err) return std::unexpected(err);
  return ids;
}

// Reads every file anew, neither consulting nor filling the cache that File uses, so its objects
// are distinct from those File returns. The first file that cannot be read ends the call, and no
// partial list is returned.
base::Result<std::vector<std::shared_ptr<files::fileapi::File>>> Commit::Files(const base::Context& ctx) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Commit.Files");
  FinishOnExit finish(span);
  ASSIGN_OR_RETURN(std::vector<std::string> ids, FileIDs());
  std::vector<std::shared_ptr<files::fileapi::File>> out;
  for (const std::string& id : ids) {
    base::Result<std::shared_ptr<files::fileapi::File>> file =
        files::registry::ReadFromTree(span_ctx, Tree()->TreeAt(FileEntryName(id)));
    if (!file) return std::unexpected(file.error());
    (*file)->SetUserPrefsDir(project_->Store()->UserPrefsDir());
    out.push_back(std::move(*file));
  }
  return out;
}

base::Result<std::shared_ptr<files::fileapi::File>> Commit::File(const base::Context& ctx, std::string_view file_id) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.Commit.File");
  FinishOnExit finish(span);
  // Repeated calls share one file object, so a change made through one pointer is seen through the
  // others. Failed reads are not cached.
  if (auto it = files_cache_.find(file_id); it != files_cache_.end()) return it->second;
  ASSIGN_OR_RETURN(bool exists, FileExists(file_id));
  if (!exists) return std::unexpected(files::fileapi::ErrObjectNotFound);
  ASSIGN_OR_RETURN(std::shared_ptr<files::fileapi::File> file,
                   files::registry::ReadFromTree(span_ctx, Tree()->TreeAt(FileEntryName(file_id))));
  file->SetUserPrefsDir(project_->Store()->UserPrefsDir());
  files_cache_[file->ID()] = file;
  return file;
}

// A missing entry is a valid state and is cached as the default record. An entry that exists but
// is empty is an error, and like other errors it is not cached, so the next call reads the tree
// again.
base::Result<zub::ProjectMeta> Commit::ProjectMeta() {
  if (project_meta_cache_) return *project_meta_cache_;
  ASSIGN_OR_RETURN(bool exists, Tree()->EntryExists(kProjectMetaEntry));
  if (!exists) {
    project_meta_cache_ = zub::ProjectMeta{};
    return *project_meta_cache_;
  }
  ASSIGN_OR_RETURN(std::string bytes, Tree()->EntryBytes(kProjectMetaEntry));
  if (bytes.empty()) return std::unexpected(ErrEmptyEntry);
  ASSIGN_OR_RETURN(zub::ProjectMeta meta, base::json::DecodeRecord<zub::ProjectMeta>(bytes));
  project_meta_cache_ = meta;
  return meta;
}

// The stored branch names are replaced with what CurrentBranchName gives for their IDs, so the
// result can differ from the commit's bytes and between calls.
base::Result<zub::CommitMeta> Commit::CommitMeta() {
  ASSIGN_OR_RETURN(std::string bytes, CommitMetaBytes(*this));
  ASSIGN_OR_RETURN(zub::CommitMeta meta, DecodeCommitMeta(bytes));
  // Branches may have been renamed since the commit was made.
  if (!meta.SourceBranchID.empty()) meta.SourceBranchName = CurrentBranchName(meta.SourceBranchID, project_);
  if (!meta.DestinationBranchID.empty()) {
    meta.DestinationBranchName = CurrentBranchName(meta.DestinationBranchID, project_);
  }
  return meta;
}

// Decodes the same record as CommitMeta but leaves out the branch name lookups, which the type
// does not depend on.
base::Result<std::string> Commit::CommitType() {
  ASSIGN_OR_RETURN(std::string bytes, CommitMetaBytes(*this));
  ASSIGN_OR_RETURN(zub::CommitMeta meta, DecodeCommitMeta(bytes));
  return std::move(meta.Type);
}

// Commits are immutable, so this makes a new one from the same tree with only the meta entry
// replaced, and the current object stays as it was. Without parents given, the new commit takes
// this one's parents and so stands in its place, not on top of it. A list that is given but empty
// is used as it is.
base::Result<std::shared_ptr<Commit>> Commit::UpdateMeta(const std::shared_ptr<zub::Project>& project,
                                                         const zub::CommitMeta& meta, std::string_view message,
                                                         std::string_view ref_name,
                                                         const std::optional<std::vector<std::string>>& parents) {
  base::Result<std::string> bytes = base::json::EncodeRecord(meta);
  if (!bytes) return std::unexpected(base::Wrap(bytes.error(), "could not encode the meta to json"));
  store::storeapi::TreeBuilderPtr builder = Tree()->TreeBuilder();
  if (base::Error err = builder->WriteBlob(kCommitMetaEntry, *bytes)) {
    return std::unexpected(base::Wrap(err, "could not insert file in tree"));
  }
  base::Result<std::string> sha = builder->Write();
  if (!sha) return std::unexpected(base::Wrap(sha.error(), "could not write the tree"));
  // The builder yields only a SHA, while CreateCommit takes a tree, so the tree just written is
  // looked up again.
  base::Result<store::storeapi::TreePtr> tree = project->Repo()->GetTree(*sha);
  if (!tree) return std::unexpected(base::Wrap(tree.error(), "could not lookup new tree"));
  ASSIGN_OR_RETURN(const store::storeapi::CommitSignature signature, project->Store()->Signer());
  base::Result<store::storeapi::CommitPtr> commit =
      project->Repo()->CreateCommit(ref_name, signature, message, *tree, parents ? *parents : ParentSHAs());
  if (!commit) return std::unexpected(base::Wrap(commit.error(), "could not create commit"));
  return NewCommitFromStore(project, *commit);
}

std::shared_ptr<Commit> NewCommitFromStore(const std::shared_ptr<Project>& project,
                                           store::storeapi::CommitPtr commit) {
  // For a kept commit the lookup is put off until GitCommit is called. For others it has to happen
  // now, because the constructor will not leave it pending.
  GitCommitPtr git = IsKeptCommit(*commit) ? nullptr : LookUpGitCommit(project, commit);
  return std::make_shared<Commit>(project, std::move(commit), std::move(git));
}

base::Result<std::shared_ptr<Commit>> NewCommit(const std::shared_ptr<Project>& project, git_commit* commit) {
  // Null in gives a successful result holding null, so callers must test the pointer as well as
  // the result.
  if (commit == nullptr) return std::shared_ptr<Commit>();
  const std::string sha = OidText(git_commit_id(commit));
  base::Result<store::storeapi::CommitPtr> found = project->Repo()->GetCommit(sha);
  if (!found) return std::unexpected(base::Wrapf(found.error(), "could not find commit {}", sha));
  git_commit* copy = nullptr;
  // The caller keeps its own reference, and the copy belongs to the new object, so each side frees
  // its own.
  if (git_commit_dup(&copy, commit) < 0) return std::unexpected(LastGitError("could not keep the commit"));
  return std::make_shared<Commit>(project, std::move(*found), OwnCommit(copy));
}

// Runs the cacher on the commit and then writes the commit again on the branch with the given
// meta. The cacher has to come first, since a failure there must stop the branch from receiving
// the new commit.
base::Result<std::shared_ptr<Commit>> FinalizeCommit(const base::Context& ctx, Branch& branch, Commit& commit,
                                                     const zub::CommitMeta& meta, const ChangesetCacher& cacher,
                                                     const std::optional<std::vector<std::string>>& parents) {
  const std::shared_ptr<Project>& project = branch.Project();
  // Read before anything is changed, because both the index reset after a failure and the checkout
  // at the end depend on it.
  base::Result<std::string> current = project->CurrentBranchID();
  if (!current) return std::unexpected(base::Wrap(current.error(), "could not get the current branch id"));
  // The last point at which cancelling stops the call directly; from here on only the cacher's own
  // failure or that of a later step does.
  RETURN_IF_ERROR(ctx.Err());
  if (base::Error err = cacher(branch, commit)) {
    // The index is put back to the checked-out branch before the cacher's error is returned. If
    // the reset fails too, its error is returned in place of the cacher's.
    if (base::Error reset = project->ResetIndex(*current)) {
      return std::unexpected(base::Wrap(reset, "could not reset index"));
    }
    return std::unexpected(base::Wrap(err, "could not cache changeset"));
  }
  base::Result<std::shared_ptr<Commit>> finalised =
      commit.UpdateMeta(project, meta, commit.Message(), LocalRefName(branch.ID), parents);
  if (!finalised) return std::unexpected(base::Wrap(finalised.error(), "could not set the meta"));
  // Only the checked-out branch has working files that need to follow the new meta entry. The
  // background context keeps a cancelled caller from leaving them behind a commit that is already
  // written.
  if (*current == branch.ID) {
    if (base::Error err = branch.CheckoutPaths(base::Context::Background(), {std::string(kCommitMetaEntry)})) {
      return std::unexpected(base::Wrap(err, "could not checkout the commit files"));
    }
  }
  return finalised;
}

// Starts from the parent's root tree and lays the entries over it: a name already there is
// replaced, a new one is added, and the rest carry over. Nothing can be removed this way. The new
// commit has exactly one parent, and only its SHA is returned.
base::Result<std::string> CreateCommitFromParent(std::string_view ref_name, const Commit& parent,
                                                 std::string_view message, const std::vector<RootEntry>& entries) {
  base::Result<git_repository*> repo = parent.Project()->GitRepo();
  if (!repo) return std::unexpected(base::Wrap(repo.error(), "could not open project repo"));
  if (!parent.GitCommit()) return std::unexpected(base::Wrap(base::Error::New("no libgit2 commit"), "get commit tree"));
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, parent.GitCommit().get()) < 0) return std::unexpected(LastGitError("get commit tree"));
  std::unique_ptr<git_tree, void (*)(git_tree*)> parent_tree(tree, git_tree_free);
  git_treebuilder* raw_builder = nullptr;
  if (git_treebuilder_new(&raw_builder, *repo, parent_tree.get()) < 0) {
    return std::unexpected(LastGitError("tree builder from tree"));
  }
  std::unique_ptr<git_treebuilder, void (*)(git_treebuilder*)> builder(raw_builder, git_treebuilder_free);
  for (const RootEntry& entry : entries) {
    git_oid oid;
    // git_oid_fromstr reads just the first 40 hex digits, so a string of 50 would pass on its
    // first 40. The length test rejects it.
    if (git_oid_fromstr(&oid, entry.SHA.c_str()) < 0 || entry.SHA.size() != GIT_OID_HEXSZ) {
      return std::unexpected(base::Wrap(base::Errorf("invalid sha {}", entry.SHA), "oid from file sha"));
    }
    if (git_treebuilder_insert(nullptr, builder.get(), entry.Name.c_str(), &oid,
                               static_cast<git_filemode_t>(entry.Mode)) < 0) {
      return std::unexpected(LastGitError("treebuilder insert"));
    }
  }
  git_oid tree_oid;
  if (git_treebuilder_write(&tree_oid, builder.get()) < 0) return std::unexpected(LastGitError("treebuilder write"));
  git_tree* new_tree = nullptr;
  if (git_tree_lookup(&new_tree, *repo, &tree_oid) < 0) return std::unexpected(LastGitError("lookup tree"));
  std::unique_ptr<git_tree, void (*)(git_tree*)> written(new_tree, git_tree_free);
  base::Result<GitSignaturePtr> signature = parent.Project()->Store()->Signature();
  if (!signature) return std::unexpected(base::Wrap(signature.error(), "create commit"));
  const std::string ref(ref_name);
  const std::string text(message);
  const git_commit* parents[] = {parent.GitCommit().get()};
  git_oid commit_oid;
  // An empty ref name becomes null, which makes libgit2 create the commit without moving a
  // reference. With a name, libgit2 requires the parent to be the current tip of an existing
  // reference and fails otherwise.
  if (git_commit_create(&commit_oid, *repo, ref.empty() ? nullptr : ref.c_str(), signature->get(), signature->get(),
                        nullptr, text.c_str(), written.get(), 1, parents) < 0) {
    return std::unexpected(LastGitError("create commit"));
  }
  return OidText(&commit_oid);
}

// Adds only a tracing span: the context is not passed on, so cancelling it does not interrupt the
// work.
base::Result<std::string> CreateCommitFromParentWithContext(const base::Context& ctx, std::string_view ref_name,
                                                            const Commit& parent, std::string_view message,
                                                            const std::vector<RootEntry>& entries) {
  auto [span, span_ctx] = StartSpan(ctx, "zub.CreateCommitFromparent");
  FinishOnExit finish(span);
  return CreateCommitFromParent(ref_name, parent, message, entries);
}

}  // namespace zub

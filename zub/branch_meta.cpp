/*
 * Loads, caches and rewrites branch records stored as git commits. NewBranchMetaFromRef resolves a
 * reference to a commit id, then builds the record from facts kept under that id or, failing that,
 * from the commit, its history and its tree. Lookups try pending values first, then loaded ones,
 * then the tree. Set only stages a value, and Write hands the staged values to WriteBranchMeta,
 * which commits them over the loaded head's tree. Parent queries share one loop-proof walk that
 * loads a record per step. One mutex per record guards its value maps and the lazily loaded
 * commit.
 */
#include "zub/branch_meta.h"

#include <array>
#include <charconv>
#include <chrono>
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

// IsWorkedOn also relies on this list, so a status missing here is an error there, not merely
// inactive. A new status needs an entry and a larger array size.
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
  // Seeded with the start itself, so a chain A -> B -> A visits B once and stops on coming back to
  // A.
  std::set<std::string, std::less<>> met = {start.ID()};
  ASSIGN_OR_RETURN(std::shared_ptr<BranchMeta> p, start.ParentMeta());
  while (p) {
    // The check comes before the visit, so no record is visited twice and the walk ends even when
    // records point at each other.
    if (!met.insert(p->ID()).second) {
      foundation::logger::Default()->Errorf("the parents of branch {} loop at {}", start.ID(), p->ID());
      return nullptr;
    }
    ASSIGN_OR_RETURN(bool found, visit(p));
    if (found) return p;
    // An error from loading a parent leaves the walk as an error. A null result just ends the
    // loop, which is also how master ends it, having no parent value.
    ASSIGN_OR_RETURN(p, p->ParentMeta());
  }
  return nullptr;
}

// Every entry of `tree` into `values`; false when the tree is missing, has an
// entry that is not a blob, or one that cannot be read.
bool ReadAllBlobs(const store::storeapi::TreePtr& tree, MetaValues& values) {
  if (!tree) return false;
  bool blobs_only = true;
  std::vector<std::string> names;
  // The walk only gathers names and types; contents are read afterwards, so a tree with a non-blob
  // entry is turned down before any blob is read.
  if (tree->EachEntry("", [&](const store::storeapi::TreeEntry& entry) {
        if (entry.Type != store::storeapi::ObjectBlob) blobs_only = false;
        names.push_back(entry.Name);
      })) {
    return false;
  }
  if (!blobs_only) return false;
  for (const std::string& name : names) {
    base::Result<std::string> bytes = tree->EntryBytes(name);
    // Failing here can leave `values` partly filled, so a caller must not use it after a false
    // result.
    if (!bytes) return false;
    values.insert_or_assign(name, std::move(*bytes));
  }
  return true;
}

// Fields of the kept facts: each a decimal length, a colon and the bytes.
void PutField(std::string& out, std::string_view field) {
  // "abc" becomes "3:abc" and an empty field "0:". The length comes first, so a field may hold
  // colons, digits or any other byte without escaping.
  out.append(std::to_string(field.size())).push_back(':');
  out.append(field);
}

// Takes one field off the front of `rest`: "3:abc2:xy" gives "abc" and leaves "2:xy". On failure
// `rest` is untouched. The result is a view into the caller's bytes and must not outlive them.
std::optional<std::string_view> TakeField(std::string_view& rest) {
  size_t length = 0;
  auto [next, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), length);
  // The end test must come before `*next` is read, since a length with nothing after it leaves
  // `next` one past the last byte. A length too large for size_t is caught by `ec`.
  if (ec != std::errc() || next == rest.data() || next == rest.data() + rest.size() || *next != ':') {
    return std::nullopt;
  }
  const size_t start = static_cast<size_t>(next - rest.data()) + 1;
  // Compared by subtraction because `start + length` could wrap around for a huge length. `start`
  // is at most rest.size(), as the colon was found inside it.
  if (length > rest.size() - start) return std::nullopt;
  const std::string_view field = rest.substr(start, length);
  rest.remove_prefix(start + length);
  return field;
}

// The number must fill its whole field and fit `Int`: "12" is taken, while "12x", an empty field
// or an out-of-range value gives none. The field is consumed even when its text is refused.
template <class Int>
std::optional<Int> TakeNumber(std::string_view& rest) {
  std::optional<std::string_view> field = TakeField(rest);
  if (!field) return std::nullopt;
  Int value = 0;
  auto [next, ec] = std::from_chars(field->data(), field->data() + field->size(), value);
  if (ec != std::errc() || field->empty() || next != field->data() + field->size()) return std::nullopt;
  return value;
}

// Two fields: the time as a count of system_clock's own ticks, then the offset in minutes.
// TakeTime rebuilds the time with the same duration type, so the two must change together.
void PutTime(std::string& out, const store::storeapi::Timestamp& time) {
  PutField(out, std::to_string(static_cast<int64_t>(time.When.time_since_epoch().count())));
  PutField(out, std::to_string(time.OffsetMinutes));
}

std::optional<store::storeapi::Timestamp> TakeTime(std::string_view& rest) {
  std::optional<int64_t> ticks = TakeNumber<int64_t>(rest);
  std::optional<int> offset = TakeNumber<int>(rest);
  if (!ticks || !offset) return std::nullopt;
  store::storeapi::Timestamp time;
  time.When = std::chrono::system_clock::time_point(std::chrono::system_clock::duration(*ticks));
  time.OffsetMinutes = *offset;
  return time;
}

// Written first and compared first when decoding. Change it whenever the fields, their order or
// their meaning change: older bytes are then refused and the record is read from the repository
// again.
constexpr std::string_view kFactsLayout = "1";

}  // namespace

// The order of the fields is the format, with nothing naming them, so DecodeMetaCommitFacts must
// take them in this same order. The first commit's fields are written even when HasFirst is false,
// which keeps the layout fixed.
std::string EncodeMetaCommitFacts(const MetaCommitFacts& facts) {
  std::string out;
  PutField(out, kFactsLayout);
  PutTime(out, facts.HeadTime);
  PutField(out, facts.HeadEmail);
  PutField(out, facts.HasFirst ? "1" : "0");
  PutTime(out, facts.FirstTime);
  PutField(out, facts.FirstName);
  PutField(out, facts.FirstEmail);
  PutField(out, std::to_string(facts.Values.size()));
  for (const auto& [key, value] : facts.Values) {
    PutField(out, key);
    PutField(out, value);
  }
  return out;
}

std::optional<MetaCommitFacts> DecodeMetaCommitFacts(std::string_view bytes) {
  MetaCommitFacts facts;
  // An absent optional differs from any value, so this refuses both unreadable bytes and another
  // layout.
  if (TakeField(bytes) != kFactsLayout) return std::nullopt;
  // Each call advances `bytes`, so these reads have to stay in this order. They are checked
  // together afterwards, before any of them is dereferenced.
  std::optional<store::storeapi::Timestamp> head_time = TakeTime(bytes);
  std::optional<std::string_view> head_email = TakeField(bytes);
  std::optional<std::string_view> has_first = TakeField(bytes);
  std::optional<store::storeapi::Timestamp> first_time = TakeTime(bytes);
  std::optional<std::string_view> first_name = TakeField(bytes);
  std::optional<std::string_view> first_email = TakeField(bytes);
  std::optional<size_t> count = TakeNumber<size_t>(bytes);
  if (!head_time || !head_email || !has_first || (*has_first != "0" && *has_first != "1") || !first_time ||
      !first_name || !first_email || !count) {
    return std::nullopt;
  }
  facts.HeadTime = *head_time;
  facts.HeadEmail = *head_email;
  facts.HasFirst = *has_first == "1";
  facts.FirstTime = *first_time;
  facts.FirstName = *first_name;
  facts.FirstEmail = *first_email;
  // The count reserves nothing: if it is larger than the pairs present, the first missing field
  // ends the decoding. A repeated key is refused too, because emplace then reports no insertion.
  for (size_t i = 0; i < *count; ++i) {
    std::optional<std::string_view> key = TakeField(bytes);
    std::optional<std::string_view> value = TakeField(bytes);
    if (!key || !value || !facts.Values.emplace(std::string(*key), std::string(*value)).second) return std::nullopt;
  }
  // Bytes left over after the counted pairs mean the data does not match its count, so the whole
  // is refused.
  if (!bytes.empty()) return std::nullopt;
  return facts;
}

bool BranchMetaStatusValid(std::string_view status) {
  for (std::string_view s : kStatuses) {
    if (s == status) return true;
  }
  return false;
}

// A record without a status passes "" here and gets the error, and a parent walk that meets such a
// record fails with it.
base::Result<bool> IsWorkedOn(std::string_view status) {
  if (!BranchMetaStatusValid(status)) {
    return std::unexpected(base::Errorf("cannot use {} (type string) as type BranchMetaStatus", status));
  }
  return status != BranchMetaStatusMerged && status != BranchMetaStatusArchived &&
         status != BranchMetaStatusDeleted;
}

// A staged value hides the loaded one. A value read from the tree is cached in loaded_, so the
// tree is asked for it once. The mutex is not recursive: calling this on a thread that already
// holds Lock() would deadlock.
std::optional<std::string> BranchMeta::Get(std::string_view key) {
  std::lock_guard lock(mu_);
  if (auto it = latest_.find(key); it != latest_.end()) return it->second;
  if (auto it = loaded_.find(key); it != loaded_.end()) return it->second;
  // With complete_ set, a miss in loaded_ is final. Master has no tree, so keys outside its fixed
  // values end here as well.
  if (complete_ || !store_tree_) return std::nullopt;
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

// The missing project is what marks master, not the id: MasterBranchMeta leaves it unset, and
// NewBranchMetaFromRef sets it.
bool BranchMeta::IsMaster() const { return project_ == nullptr; }

base::Error BranchMeta::Write() {
  if (IsMaster()) return {};
  // A record built from kept facts holds no commit, and one is needed below as parent and base
  // tree. LoadGitCommit takes mu_ itself, so it must run before the lock here.
  RETURN_IF_ERROR(LoadGitCommit());
  MetaValues values;
  {
    std::lock_guard lock(mu_);
    // Copied so that the repository work runs without holding the mutex.
    values = latest_;
  }
  git_tree* tree = nullptr;
  if (git_commit_tree(&tree, git_commit_.get()) < 0) return LastGitError("could not get g2g tree");
  std::unique_ptr<git_tree, void (*)(git_tree*)> owned(tree, git_tree_free);
  // The loaded head's tree is the base, so keys that were not set keep their stored values in the
  // new commit.
  return WriteBranchMeta(*project_, BranchMetaRefName(branch_id_), {git_commit_.get()}, tree, values);
}

// The record and its reference stay; only the status changes. Write commits every staged value, so
// earlier Set calls go into the same commit. If it fails, the new status remains staged in memory.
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
  // Only the key's existence counts, so an empty value still adds the suffix.
  const std::string suffix = Get(kMetaDivergedFromBranchID).has_value() ? " (Diverged Copy)" : "";
  const std::string name = GetString(kMetaName);
  if (!name.empty()) return name + suffix;
  // An id "a%2Fb" shows as "a/b"; one that cannot be decoded is shown as it is.
  return base::PathUnescape(branch_id_).value_or(branch_id_) + suffix;
}

store::storeapi::Timestamp BranchMeta::CreatedAt() const { return first_time_; }
store::storeapi::Timestamp BranchMeta::UpdatedAt() const { return head_time_; }
std::string BranchMeta::UserName() const { return first_name_; }
std::string BranchMeta::UserID() const { return std::string(store::storeapi::AuthorIDFromEmail(first_email_)); }
std::string BranchMeta::AuthorID() const { return std::string(store::storeapi::AuthorIDFromEmail(head_email_)); }

base::Error BranchMeta::LoadGitCommit() {
  std::lock_guard lock(mu_);
  if (git_commit_ || IsMaster()) return {};
  // Looks up the id recorded at load time, not the reference's present target, so Write builds on
  // the commit this snapshot came from even if the branch has moved since.
  base::Result<store::storeapi::CommitPtr> head = project_->Repo()->GetCommit(head_sha_);
  if (!head) return base::Wrap(head.error(), "could not get commit from target");
  GitCommitPtr commit = NewCommitFromStore(project_, *head)->GitCommit();
  if (!commit) return base::Error::New("could not get commit ");
  // Assigned only after every step succeeded, so a failed call leaves the record as it was and can
  // be repeated.
  git_commit_ = std::move(commit);
  return {};
}

// Unlike ParentMeta, a named branch without a record is an error here. Master has no such key and
// returns before its null project is used.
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
  // Only a missing reference counts as having no parent. Other failures are passed on, so that a
  // read error is not mistaken for the end of the chain.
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

// For parents B1 (merged), B2 (archived), then master, the walk overwrites `last` with B1, then
// B2, and stops at master: the result is B2. If the first parent is in use, nothing was skipped
// and the result is null.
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

// The last skipped record is the one whose own parent is in use, so its start is preferred. If it
// lacks the key, this record's value is used, which may be empty.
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

// Master is settled before a reference name is built, so the repository is not asked for it.
base::Result<std::shared_ptr<BranchMeta>> NewBranchMeta(std::string_view id, const std::shared_ptr<Project>& project) {
  if (id == kMasterBranchID) return MasterBranchMeta();
  return NewBranchMetaFromRef(id, project, BranchMetaRefName(id));
}

std::string CurrentBranchName(std::string_view id, const std::shared_ptr<Project>& project) {
  base::Result<std::shared_ptr<BranchMeta>> branch = NewBranchMeta(id, project);
  // Any failure to load gives "Unknown", not only a missing record.
  return branch ? (*branch)->Name() : std::string("Unknown");
}

base::Result<std::shared_ptr<BranchMeta>> NewBranchMetaFromRef(std::string_view id,
                                                               const std::shared_ptr<Project>& project,
                                                               std::string_view ref_name) {
  const store::storeapi::RepositoryPtr& repo = project->Repo();
  base::Result<std::string> target = repo->GetRefTarget(ref_name);
  if (!target) return std::unexpected(base::Wrap(target.error(), "could not get ref target"));
  auto meta = std::make_shared<BranchMeta>();
  meta->branch_id_ = id;
  meta->project_ = project;
  meta->head_sha_ = *target;
  // Commits are immutable, so facts kept under a commit id cannot go stale: a moved reference
  // simply leads to another key.
  CommitFacts& kept = MetaCommitFactsOf(*project);
  if (std::optional<std::string_view> bytes = kept.Find(*target)) {
    // Bytes that do not decode are treated like absent ones, and the slow path below replaces them
    // when it can.
    if (std::optional<MetaCommitFacts> facts = DecodeMetaCommitFacts(*bytes)) {
      meta->head_time_ = facts->HeadTime;
      meta->head_email_ = std::move(facts->HeadEmail);
      meta->first_time_ = facts->FirstTime;
      meta->first_name_ = std::move(facts->FirstName);
      meta->first_email_ = std::move(facts->FirstEmail);
      meta->loaded_ = std::move(facts->Values);
      // git_commit_ and store_tree_ stay empty on this path. Lookups need neither, and
      // LoadGitCommit fetches the commit when it is wanted.
      meta->complete_ = true;
      return meta;
    }
  }

  base::Result<store::storeapi::CommitPtr> head = repo->GetCommit(*target);
  if (!head) return std::unexpected(base::Wrap(head.error(), "could not get commit from target"));
  MetaCommitFacts facts;
  if (base::Result<store::storeapi::CommitPtr> first = FirstCommitOn(*project, *target)) {
    if (*first) {
      facts.HasFirst = true;
      facts.FirstTime = (*first)->Time();
      facts.FirstName = (*first)->AuthorName();
      facts.FirstEmail = (*first)->AuthorEmail();
    }
  } else if (!base::Is(first.error(), store::storeapi::ErrObjectMissing)) {
    return std::unexpected(base::Wrap(first.error(), "could not walk all commits"));
  }
  std::shared_ptr<Commit> wrapped = NewCommitFromStore(project, *head);
  meta->git_commit_ = wrapped->GitCommit();
  if (!meta->git_commit_) return std::unexpected(base::Error::New("could not get commit "));
  facts.HeadTime = (*head)->Time();
  facts.HeadEmail = (*head)->AuthorEmail();
  meta->head_time_ = facts.HeadTime;
  meta->head_email_ = facts.HeadEmail;
  meta->first_time_ = facts.FirstTime;
  meta->first_name_ = facts.FirstName;
  meta->first_email_ = facts.FirstEmail;
  // Set before the bulk read, so if that read is skipped or fails, Get can still fetch single
  // entries from the tree.
  meta->store_tree_ = (*head)->Tree();
  // Only a chain that ends in its first commit and a tree of blobs alone,
  // all read, is kept: anything else is read afresh each time.
  if (facts.HasFirst && ReadAllBlobs(meta->store_tree_, facts.Values)) {
    // Copied, not moved, because the encoding below still needs the values.
    meta->loaded_ = facts.Values;
    meta->complete_ = true;
    kept.Remember(*target, EncodeMetaCommitFacts(facts));
  }
  return meta;
}

// Blobs and tree are written before the commit, and the reference moves only in the last call. An
// earlier failure can leave unreferenced objects behind but does not change the branch.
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
    // Inserting under an existing name replaces that entry, which is how a new value overrides the
    // one in the base tree.
    if (git_treebuilder_insert(nullptr, builder.get(), key.c_str(), &blob, GIT_FILEMODE_BLOB) < 0) {
      return LastGitError("could not insert " + key);
    }
  }
  git_oid tree_oid;
  if (git_treebuilder_write(&tree_oid, builder.get()) < 0) return LastGitError("could not write the tree");
  git_tree* written = nullptr;
  // Writing the builder yields only an id, while git_commit_create takes a tree object, hence the
  // lookup.
  if (git_tree_lookup(&written, repo, &tree_oid) < 0) return LastGitError("could not look the tree up");
  std::unique_ptr<git_tree, void (*)(git_tree*)> owned(written, git_tree_free);
  ASSIGN_OR_RETURN(GitSignaturePtr signature, project.Store()->Signature());
  const std::string ref(ref_name);
  const std::string message = "Updated " + ref;
  std::vector<const git_commit*> parent_list = parents;
  git_oid commit;
  // Given a reference name, libgit2 checks that its tip is the first parent. If the record was
  // loaded at X and another writer moved the reference to Y, this call fails instead of dropping
  // Y. The order of `parents` therefore matters.
  if (git_commit_create(&commit, repo, ref.c_str(), signature.get(), signature.get(), nullptr, message.c_str(),
                        written, parent_list.size(), parent_list.data()) < 0) {
    return LastGitError("could not create the commit");
  }
  return {};
}

}  // namespace zub

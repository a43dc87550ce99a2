#include "zub/objhistory/find.h"

#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json/decode.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "foundation/logger/logger.h"
#include "foundation/plog/plog.h"
#include "foundation/tracing/tracing.h"
#include "gitengine/plumbing/object/commit.h"
#include "zub/errors.h"
#include "zub/meta.h"
#include "zub/objhistory/internal/branch_meta_view.h"
#include "zub/refs.h"

namespace zub::objhistory {

namespace {

namespace fileapi = files::fileapi;
namespace storeapi = store::storeapi;
using foundation::tracing::FinishOnExit;

constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kSourceSHAKey = "sourceSha";
constexpr std::string_view kSourceBranchIDKey = "sourceBranchId";
constexpr std::string_view kStartedAtSHAKey = "startedAtSha";

using CommitMeta = std::optional<base::json::Map>;

// The commit's commit.json as a map; none when it is absent or not one JSON
// object.
base::Result<CommitMeta> GetCommitMeta(storeapi::Commit& commit) {
  storeapi::TreePtr tree = commit.Tree();
  ASSIGN_OR_RETURN(bool exists, tree->EntryExists(kCommitMetaEntry));
  if (!exists) return std::nullopt;
  ASSIGN_OR_RETURN(std::string bytes, tree->EntryBytes(kCommitMetaEntry));
  base::Result<base::json::Value> value = base::json::Decode(bytes);
  if (!value || !value->IsMap()) return std::nullopt;
  return value->AsMap();
}

// A text value of the meta; anything else counts as none.
std::string MetaText(const CommitMeta& meta, std::string_view key) {
  if (!meta) return {};
  const base::json::Value* v = meta->Find(key);
  const std::string* text = v != nullptr ? v->IfText() : nullptr;
  return text != nullptr ? *text : std::string();
}

bool IsType(const CommitMeta& meta, std::string_view type) { return MetaText(meta, kTypeKey) == type; }

// The start SHA of the branch a merge commit merged: that of the farthest of
// its inactive parents, else its own.
std::string MergedBranchStartSHA(const storeapi::RepositoryPtr& repo, const CommitMeta& meta) {
  if (!IsType(meta, CommitTypeMerge)) return {};
  const std::string branch = MetaText(meta, kSourceBranchIDKey);
  if (branch.empty() || branch == kMasterBranchID) return {};
  std::shared_ptr<internal::BranchMetaView> view = internal::BranchMetaView::Find(repo, branch);
  if (!view) return {};
  std::shared_ptr<internal::BranchMetaView> parent = view->FindLastInactiveParent();
  return (parent ? parent : view)->Get(kStartedAtSHAKey);
}

std::shared_ptr<Object> NewRecord(fileapi::VarnelObject& o, std::string sha, storeapi::Timestamp time,
                                  std::string guess) {
  auto record = std::make_shared<Object>();
  record->FileID = o.FileID();
  record->ID = o.ID();
  record->ObjectType = o.ObjectType();
  record->SHA = std::move(sha);
  record->Time = time;
  record->NextSHAGuess = std::move(guess);
  return record;
}

// What one find carries through its walk.
struct FindState {
  base::Context ctx;
  storeapi::RepositoryPtr repo;
  Cache* cache;
  HistoryPtr result;
  VarnelObjects remaining;
  ObjectMap* last_seen;
  bool files_only = false;
  // Why the walk stopped, when it stopped early.
  base::Error failure;
  bool deadline = false;
  bool cut_short = false;

  // Moves every remaining key that the cached history holds into the result,
  // taking the cached record itself.
  void TakeCached(const History& cached) {
    for (auto it = remaining.begin(); it != remaining.end();) {
      auto found = cached.Objects.find(it->first);
      if (found == cached.Objects.end()) {
        ++it;
        continue;
      }
      result->Objects.insert_or_assign(it->first, found->second);
      it = remaining.erase(it);
    }
  }

  void Settle(const std::string& key, ObjectPtr record) {
    remaining.erase(key);
    result->Objects.insert_or_assign(key, record);
    last_seen->insert_or_assign(key, std::move(record));
  }
};

// The work on one visited commit C and its first parent P.
class WalkBuilder {
 public:
  WalkBuilder(FindState& find, storeapi::CommitPtr commit, storeapi::CommitPtr parent,
              std::unordered_map<std::string, storeapi::Delta> deltas, HistoryPtr parent_history,
              const CommitMeta& meta)
      : find_(find),
        commit_(std::move(commit)),
        parent_(std::move(parent)),
        deltas_(std::move(deltas)),
        parent_history_(std::move(parent_history)),
        sha_(commit_->SHA()),
        time_(commit_->Time()),
        tree_(commit_->Tree()),
        parent_tree_(parent_->Tree()) {
    if (IsType(meta, CommitTypeRestore)) restore_source_sha_ = MetaText(meta, kSourceSHAKey);
    merge_start_sha_ = MergedBranchStartSHA(find_.repo, meta);
  }

  // The two passes over what remains: every object is checked first, and
  // files and pages take the parent's record only after that, so that one
  // whose object changed here is recorded as changed here.
  base::Error Visit() {
    std::vector<std::string> keys;
    keys.reserve(find_.remaining.size());
    for (const auto& [key, o] : find_.remaining) keys.push_back(key);
    for (const std::string& key : keys) {
      auto it = find_.remaining.find(key);
      if (it == find_.remaining.end()) continue;
      std::shared_ptr<fileapi::VarnelObject> o = it->second;
      ASSIGN_OR_RETURN(bool changed, ObjectChanged(o));
      if (changed) {
        RETURN_IF_ERROR(MarkAsChanged(key));
      } else if (o->ObjectType() != fileapi::kObjectTypeFile && o->ObjectType() != fileapi::kObjectTypePage) {
        UseParentHistory(key);
      }
    }
    for (const std::string& key : keys) UseParentHistory(key);
    return {};
  }

 private:
  base::Result<bool> ObjectChanged(const std::shared_ptr<fileapi::VarnelObject>& sought) {
    fileapi::VarnelObject& o = *sought;
    if (find_.files_only) return SimpleChangedForObj(o);
    std::shared_ptr<fileapi::File> file = o.GetFile();
    if (!file) return std::unexpected(base::Error::New("object file was nil: " + o.ID()));
    const std::string folder = file->Filename();
    const fileapi::ObjectType type = o.ObjectType();
    if (type == fileapi::kObjectTypeFile) return ChangedFiles().contains(o.ID());

    auto found = deltas_.end();
    if (type == fileapi::kObjectTypeResource) {
      found = deltas_.find(folder + "/" + o.Path());
    } else {
      const std::string base = folder + "/" + o.Path() + "/";
      found = deltas_.find(base + "data");
      if (found == deltas_.end()) found = deltas_.find(base + "meta");
    }
    if (found != deltas_.end()) return found->second != storeapi::DeltaDeleted;
    if (type == fileapi::kObjectTypeResource) return false;

    std::shared_ptr<fileapi::Object> object;
    if (sha_ == find_.result->SHA) {
      object = std::dynamic_pointer_cast<fileapi::Object>(sought);
    } else {
      object = ObjectAtCommit(o);
    }
    if (!object) return false;
    for (const auto& dependency : object->DependenciesIncludingIndirect()) {
      if (deltas_.contains(folder + "/" + dependency->Path() + "/data")) return true;
    }
    return false;
  }

  // Files only: two entry lookups per tree decide, without a difference.
  base::Result<bool> SimpleChangedForObj(fileapi::VarnelObject& o) {
    const std::string path = o.Path();
    ASSIGN_OR_RETURN(bool now, tree_->EntryExists(path));
    ASSIGN_OR_RETURN(bool before, parent_tree_->EntryExists(path));
    if (!now && !before) return false;
    if (now != before) return true;
    ASSIGN_OR_RETURN(std::string sha_now, tree_->EntrySHA(path));
    ASSIGN_OR_RETURN(std::string sha_before, parent_tree_->EntrySHA(path));
    return sha_now != sha_before;
  }

  // File ids of the changed paths "<id>.varnel/...", made on first use.
  const std::unordered_set<std::string>& ChangedFiles() {
    if (!changed_files_) {
      changed_files_.emplace();
      for (const auto& [path, delta] : deltas_) {
        size_t dot = path.find('.');
        if (dot == std::string::npos) continue;
        if (std::string_view(path).substr(dot + 1).starts_with("varnel")) changed_files_->insert(path.substr(0, dot));
      }
    }
    return *changed_files_;
  }

  base::Error MarkAsChanged(const std::string& key) {
    auto it = find_.remaining.find(key);
    if (it == find_.remaining.end()) return {};
    std::shared_ptr<fileapi::VarnelObject> o = it->second;
    std::shared_ptr<Object> record = NewRecord(*o, sha_, time_, {});
    SetNextGuess(*record, *o, key);
    find_.Settle(key, std::move(record));
    const fileapi::ObjectType type = o->ObjectType();
    if (type != fileapi::kObjectTypeFile) RETURN_IF_ERROR(MarkAsChanged(FileKey(o->FileID())));
    if (type == fileapi::kObjectTypeLayer) {
      auto item = std::dynamic_pointer_cast<fileapi::PageItem>(o);
      if (!item) return base::Error::New("object type was page item, but object wasn't a page item");
      if (std::shared_ptr<fileapi::Page> page = item->Page()) {
        RETURN_IF_ERROR(MarkAsChanged(ObjectKey(item->FileID(), fileapi::kObjectTypePage, page->ID())));
      }
    }
    return {};
  }

  void UseParentHistory(const std::string& key) {
    if (!parent_history_ || !find_.remaining.contains(key)) return;
    auto found = parent_history_->Objects.find(key);
    if (found == parent_history_->Objects.end()) {
      UseLastSeen(key);
      return;
    }
    TakeOver(key, *found->second);
  }

  void UseLastSeen(const std::string& key) {
    if (!find_.remaining.contains(key)) return;
    auto found = find_.last_seen->find(key);
    if (found == find_.last_seen->end()) return;
    ObjectPtr seen = found->second;  // Settle replaces the map's entry
    TakeOver(key, *seen);
  }

  // A new record with the identity of the sought object and the change of `from`.
  void TakeOver(const std::string& key, const Object& from) {
    std::shared_ptr<fileapi::VarnelObject> o = find_.remaining.at(key);
    std::shared_ptr<Object> record = NewRecord(*o, from.SHA, from.Time, from.NextSHAGuess);
    SetNextGuess(*record, *o, key);
    find_.Settle(key, std::move(record));
  }

  // Fills in the guess of a new record: the parent's record, the last one
  // seen, the restore's source, the merged branch's start, else itself.
  // `key` is the record's own (sought objects are keyed by their object keys).
  void SetNextGuess(Object& record, fileapi::VarnelObject& o, const std::string& key) {
    if (!record.NextSHAGuess.empty() || !parent_history_) return;
    if (auto p = parent_history_->Objects.find(key); p != parent_history_->Objects.end()) {
      record.NextSHAGuess = p->second->SHA;
    } else if (auto s = find_.last_seen->find(key); s != find_.last_seen->end()) {
      record.NextSHAGuess = s->second->SHA;
    } else if (!restore_source_sha_.empty()) {
      record.NextSHAGuess = restore_source_sha_;
    } else if (!merge_start_sha_.empty() && ObjectExistsAtSHA(o, merge_start_sha_)) {
      record.NextSHAGuess = merge_start_sha_;
    } else {
      record.NextSHAGuess = record.SHA;
    }
  }

  // The object as it is at the visited commit; null when its file or the
  // object is not there.
  std::shared_ptr<fileapi::Object> ObjectAtCommit(fileapi::VarnelObject& o) {
    const std::string key = ObjectKey(o.FileID(), o.ObjectType(), o.ID());
    if (auto it = objects_at_commit_.find(key); it != objects_at_commit_.end()) return it->second;
    std::shared_ptr<fileapi::File> file;
    if (auto it = files_at_commit_.find(o.FileID()); it != files_at_commit_.end()) {
      file = it->second;
    } else {
      base::Result<std::shared_ptr<fileapi::File>> read =
          files::registry::ReadFromTree(find_.ctx, tree_->TreeAt(o.GetFile()->Filename()));
      if (!read || *read == nullptr) return nullptr;
      file = *read;
      files_at_commit_.emplace(o.FileID(), file);
    }
    base::Result<std::shared_ptr<fileapi::Object>> object = file->Object(o.ID());
    if (!object || *object == nullptr) return nullptr;
    objects_at_commit_.emplace(key, *object);
    return *object;
  }

  bool ObjectExistsAtSHA(fileapi::VarnelObject& o, const std::string& sha) {
    const std::string key = ObjectKey(o.FileID(), o.ObjectType(), o.ID());
    if (auto it = objects_at_sha_.find(sha); it != objects_at_sha_.end()) return it->second.contains(key);
    base::Result<HistoryPtr> cached = find_.cache->Read(find_.result->ProjectID, sha);
    if (cached && *cached && (*cached)->Objects.contains(key)) return true;
    base::Result<storeapi::CommitPtr> commit = find_.repo->GetCommit(sha);
    if (!commit) return false;
    base::Result<std::vector<std::string>> entries = (*commit)->Tree()->Entries(".");
    if (!entries) return false;
    std::unordered_set<std::string> keys;
    for (const auto& [k, object] : ObjectSet(find_.ctx, **commit, *entries)) keys.insert(k);
    return objects_at_sha_.emplace(sha, std::move(keys)).first->second.contains(key);
  }

  FindState& find_;
  storeapi::CommitPtr commit_;
  storeapi::CommitPtr parent_;
  std::unordered_map<std::string, storeapi::Delta> deltas_;
  HistoryPtr parent_history_;
  std::string sha_;
  storeapi::Timestamp time_;
  std::string restore_source_sha_;
  std::string merge_start_sha_;
  std::unordered_map<std::string, std::shared_ptr<fileapi::File>> files_at_commit_;
  std::unordered_map<std::string, std::shared_ptr<fileapi::Object>> objects_at_commit_;
  std::unordered_map<std::string, std::unordered_set<std::string>> objects_at_sha_;
  std::optional<std::unordered_set<std::string>> changed_files_;
  storeapi::TreePtr tree_;
  storeapi::TreePtr parent_tree_;
};

// One commit of the walk; false ends the walk.
bool VisitCommit(FindState& find, const base::Context& find_ctx, const storeapi::CommitPtr& commit) {
  if (base::Error err = find.ctx.Err()) {
    find.deadline = base::Is(err, base::ErrDeadlineExceeded);
    find.cut_short = true;
    return false;
  }
  auto [span, span_ctx] = foundation::tracing::StartSpan(find_ctx, "objhistory.Find.walk.iter");
  FinishOnExit finish(span);
  const std::vector<std::string> parents = commit->ParentSHAs();
  if (parents.empty()) return false;
  auto fail = [&](base::Error err) {
    find.failure = std::move(err);
    return false;
  };

  base::Result<HistoryPtr> parent_history = find.cache->Read(find.result->ProjectID, parents[0]);
  if (!parent_history) return fail(parent_history.error());
  base::Result<CommitMeta> meta = GetCommitMeta(*commit);
  if (!meta) return fail(meta.error());

  // A file upgrade never counts as a change.
  if (IsType(*meta, CommitTypeFileUpgraded)) {
    if (*parent_history) find.TakeCached(**parent_history);
    return !find.remaining.empty();
  }

  base::Result<storeapi::CommitPtr> parent = find.repo->GetCommit(parents[0]);
  if (!parent) return fail(parent.error());
  std::unordered_map<std::string, storeapi::Delta> deltas;
  if (!find.files_only) {
    base::Result<storeapi::DiffPtr> diff = find.repo->DiffCommitToCommit(*parent, commit, nullptr);
    if (!diff) return fail(diff.error());
    base::Result<std::unordered_map<std::string, storeapi::Delta>> d = (*diff)->Deltas();
    if (!d) return fail(d.error());
    deltas = std::move(*d);
  }

  WalkBuilder builder(find, commit, *parent, std::move(deltas), *parent_history, *meta);
  if (base::Error err = builder.Visit()) return fail(std::move(err));
  return !find.remaining.empty();
}

}  // namespace

namespace internal {

base::Result<HistoryPtr> Find(const base::Context& ctx, const storeapi::RepositoryPtr& repo, const CachePtr& cache,
                              std::string_view project_id, const VarnelObjects& objects, std::string_view sha,
                              ObjectMap* last_seen, bool* cut_short) {
  foundation::tracing::StartOptions options;
  options.tags = {{"project-id", std::string(project_id)}, {"sha", std::string(sha)}};
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "objhistory.Find", std::move(options));
  FinishOnExit finish(span);
  if (cut_short != nullptr) *cut_short = false;

  FindState find;
  find.ctx = ctx;
  find.repo = repo;
  CachePtr none = cache ? nullptr : NewNoopCache();
  find.cache = cache ? cache.get() : none.get();
  find.result = std::make_shared<History>();
  find.result->ProjectID = std::string(project_id);
  find.result->SHA = std::string(gitengine::plumbing::object::TrimSpace(sha));
  if (objects.empty()) return find.result;
  ObjectMap fresh;
  find.last_seen = last_seen != nullptr ? last_seen : &fresh;
  find.remaining = objects;
  find.files_only = true;
  for (const auto& [key, o] : objects) find.files_only = find.files_only && o->ObjectType() == fileapi::kObjectTypeFile;

  base::Result<HistoryPtr> cached = find.cache->Read(project_id, find.result->SHA);
  if (!cached) {
    foundation::plog::Log("history-cache-read-error", {"error", cached.error().Message(), "project_id",
                                                       std::string(project_id), "sha", find.result->SHA});
  } else if (*cached) {
    find.TakeCached(**cached);
    if (find.remaining.empty()) return find.result;
  }

  ASSIGN_OR_RETURN(storeapi::CommitPtr current, repo->GetCommit(find.result->SHA));
  ASSIGN_OR_RETURN(CommitMeta meta, GetCommitMeta(*current));
  // Climb over file upgrades: their changes are not changes of the objects.
  while (IsType(meta, CommitTypeFileUpgraded)) {
    const std::vector<std::string> parents = current->ParentSHAs();
    if (parents.empty()) break;
    ASSIGN_OR_RETURN(HistoryPtr parent_history, find.cache->Read(project_id, parents[0]));
    if (parent_history) {
      find.TakeCached(*parent_history);
      if (find.remaining.empty()) return find.result;
    }
    ASSIGN_OR_RETURN(current, repo->GetCommit(parents[0]));
    if (current->ParentSHAs().empty()) break;
    ASSIGN_OR_RETURN(meta, GetCommitMeta(*current));
  }

  // The root: everything still sought was made here.
  if (current->ParentSHAs().empty()) {
    const std::string root_sha = current->SHA();
    const storeapi::Timestamp root_time = current->Time();
    for (const auto& [key, o] : VarnelObjects(find.remaining)) find.Settle(key, NewRecord(*o, root_sha, root_time, {}));
    return find.result;
  }

  base::Error walk_err = repo->Walk(current->SHA(), nullptr, [&](const storeapi::CommitPtr& commit) {
    return VisitCommit(find, span_ctx, commit);
  });
  if (cut_short != nullptr) *cut_short = find.cut_short;
  if (walk_err) return std::unexpected(walk_err);
  if (find.deadline) return std::unexpected(ErrExecutionTimeout);
  if (find.failure) return std::unexpected(find.failure);
  for (const auto& [key, o] : find.remaining) {
    foundation::logger::Default()->Logf("finished building history, but missing: {}", key);
  }
  return find.result;
}

}  // namespace internal

base::Result<HistoryPtr> FindWithLastSeen(const base::Context& ctx, const storeapi::RepositoryPtr& repo,
                                          const CachePtr& cache, std::string_view project_id,
                                          const VarnelObjects& objects, std::string_view sha, ObjectMap* last_seen) {
  return internal::Find(ctx, repo, cache, project_id, objects, sha, last_seen, nullptr);
}

}  // namespace zub::objhistory

#include "zub/objhistory/find.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/json/decode.h"
#include "files/fileapi/file.h"
#include "files/registry/registry.h"
#include "foundation/logger/logger.h"
#include "foundation/plog/plog.h"
#include "foundation/tracing/tracing.h"
#include "gitengine/plumbing/object/commit.h"
#include "zub/commit_facts.h"
#include "zub/errors.h"
#include "zub/meta.h"
#include "zub/objhistory/changes.h"
#include "zub/objhistory/internal/branch_meta_view.h"
#include "zub/project.h"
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
// From this many sought objects on, one difference of the whole trees costs
// less than looking up each object's paths.
constexpr size_t kWholeDifferenceFrom = 48;
// From this many sought files on, listing the root folders once costs less
// than looking up each file's entry in both.
constexpr size_t kListRootFrom = 8;

using CommitMeta = std::optional<base::json::Map>;

// A name that is one entry of the root folder, as its listing names it.
bool IsRootName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The commit.json of the commits of one walk, read once per blob: ordinary
// commits share one, so a walk of thousands of commits reads a few.
class CommitMetas {
 public:
  // The commit.json in `tree` as a map; none when it is absent or not one
  // JSON object.
  base::Result<CommitMeta> Of(storeapi::Tree& tree) {
    ASSIGN_OR_RETURN(bool exists, tree.EntryExists(kCommitMetaEntry));
    if (!exists) return std::nullopt;
    ASSIGN_OR_RETURN(std::string blob, tree.EntrySHA(kCommitMetaEntry));
    if (auto it = read_.find(blob); it != read_.end()) return it->second;
    ASSIGN_OR_RETURN(std::string bytes, tree.EntryBytes(kCommitMetaEntry));
    base::Result<base::json::Value> value = base::json::Decode(bytes);
    CommitMeta meta;
    if (value && value->IsMap()) meta = value->AsMap();
    return read_.emplace(std::move(blob), std::move(meta)).first->second;
  }

 private:
  std::unordered_map<std::string, CommitMeta> read_;
};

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

// The answers of finds kept by commit id (FindKept): per commit, lines
// "<key>\t<sha> <seconds> <offset minutes>\n", or "<key>\t-\n" for an
// object that the walk from the commit never saw change.
class KeptAnswers {
 public:
  struct Answer {
    std::string sha;  // empty: not seen to change
    storeapi::Timestamp time;
  };
  using Answers = std::map<std::string, Answer, std::less<>>;

  KeptAnswers(PerCommitFacts& facts, bool files_only) : facts_(facts), files_only_(files_only) {}

  // Whether the answer of an object of this type is the same whatever else
  // is sought with it.
  bool Keeps(fileapi::VarnelObject& o) const {
    const fileapi::ObjectType type = o.ObjectType();
    if (files_only_) return type == fileapi::kObjectTypeFile;
    return type == fileapi::kObjectTypeLayer || type == fileapi::kObjectTypeSharedItem ||
           type == fileapi::kObjectTypeResource;
  }

  // The kept answers at `sha`; null when none are kept there.
  const Answers* At(const std::string& sha) {
    if (auto it = parsed_.find(sha); it != parsed_.end()) return &it->second;
    std::optional<Answers> answers = Parse(facts_.Find(sha));
    if (!answers) return nullptr;
    return &parsed_.emplace(sha, std::move(*answers)).first->second;
  }

  // Adds the answers at `sha` to those kept; false when one cannot be kept.
  bool Remember(const std::string& sha, const Answers& answers) {
    const Answers* kept = At(sha);
    Answers all = kept != nullptr ? *kept : Answers();
    for (const auto& [key, answer] : answers) {
      if (key.find_first_of("\t\n") != std::string::npos) return false;
      if (!answer.sha.empty() && answer.time.When != std::chrono::system_clock::time_point(Seconds(answer.time))) {
        return false;
      }
      all.insert_or_assign(key, answer);
    }
    std::string value;
    for (const auto& [key, answer] : all) {
      value.append(key).push_back('\t');
      if (answer.sha.empty()) {
        value.append("-\n");
      } else {
        value.append(answer.sha).append(" ").append(std::to_string(Seconds(answer.time).count()));
        value.append(" ").append(std::to_string(answer.time.OffsetMinutes)).push_back('\n');
      }
    }
    // A failure to keep them costs only the speed-up.
    (void)facts_.Keep(sha, value);
    parsed_.insert_or_assign(sha, std::move(all));
    return true;
  }

 private:
  static std::chrono::seconds Seconds(const storeapi::Timestamp& time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.When.time_since_epoch());
  }

  // The answers of a kept value; one that does not read back whole counts
  // as none.
  static std::optional<Answers> Parse(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    Answers answers;
    std::string_view rest = *value;
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      const size_t tab = rest.find('\t');
      if (end == std::string_view::npos || tab == std::string_view::npos || tab > end) return std::nullopt;
      const std::string_view key = rest.substr(0, tab);
      const std::string_view text = rest.substr(tab + 1, end - tab - 1);
      rest.remove_prefix(end + 1);
      Answer answer;
      if (text != "-") {
        int64_t seconds = 0;
        int offset = 0;
        const size_t space = text.find(' ');
        const size_t second_space = text.find(' ', space == std::string_view::npos ? text.size() : space + 1);
        if (space == std::string_view::npos || second_space == std::string_view::npos || space == 0 ||
            !ParseNumber(text.substr(space + 1, second_space - space - 1), seconds) ||
            !ParseNumber(text.substr(second_space + 1), offset)) {
          return std::nullopt;
        }
        answer.sha = std::string(text.substr(0, space));
        answer.time = {std::chrono::system_clock::time_point(std::chrono::seconds(seconds)), offset};
      }
      answers.emplace(std::string(key), std::move(answer));
    }
    return answers;
  }

  template <typename Number>
  static bool ParseNumber(std::string_view text, Number& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size() && !text.empty();
  }

  PerCommitFacts& facts_;
  const bool files_only_;
  std::unordered_map<std::string, Answers> parsed_;  // the commits whose answers were read
};

// The objects still sought, in key order, under views of the keys of the
// find's own objects (which outlive it). Settling one marks it: making and
// shrinking the set moves no key and allocates nothing per object.
class Remaining {
 public:
  struct Sought {
    std::string_view key;
    const std::shared_ptr<fileapi::VarnelObject>* object;
    bool settled = false;
  };

  explicit Remaining(const VarnelObjects& objects) {
    sought_.reserve(objects.size());
    for (const auto& [key, o] : objects) sought_.push_back(Sought{key, &o});
    left_ = sought_.size();
  }

  bool empty() const { return left_ == 0; }
  size_t size() const { return left_; }
  // Every object sought, settled ones too, until Compact drops those.
  std::span<Sought> All() { return sought_; }
  std::span<const Sought> All() const { return sought_; }
  // The object still sought under `key`, or null.
  Sought* Find(std::string_view key) {
    auto it = std::lower_bound(sought_.begin(), sought_.end(), key,
                               [](const Sought& s, std::string_view k) { return s.key < k; });
    return it == sought_.end() || it->key != key || it->settled ? nullptr : &*it;
  }
  void Erase(Sought* sought) {
    sought->settled = true;
    --left_;
  }
  // Drops the settled objects once they are most of the vector, so that a
  // long walk for the last few objects passes over those few. Invalidates
  // what Find and All gave.
  void Compact() {
    if (left_ * 2 < sought_.size()) std::erase_if(sought_, [](const Sought& s) { return s.settled; });
  }

 private:
  std::vector<Sought> sought_;
  size_t left_ = 0;
};

// What one find carries through its walk.
struct FindState {
  explicit FindState(const VarnelObjects& objects) : remaining(objects) {}

  base::Context ctx;
  storeapi::RepositoryPtr repo;
  Cache* cache;
  HistoryPtr result;
  Remaining remaining;
  ObjectMap* last_seen;
  SpareNodes no_spare;
  SpareNodes* spare = &no_spare;  // nodes for the result's records
  // Where in `last_seen` the record after the one last settled is likely to
  // be: objects mostly settle in key order.
  ObjectMap::iterator seen_next;
  bool files_only = false;
  // Why the walk stopped, when it stopped early.
  base::Error failure;
  bool deadline = false;
  bool cut_short = false;
  // FindKept's answers, and whether the walk read all it needed to keep its own.
  KeptAnswers* kept = nullptr;
  bool unsure = false;
  std::vector<std::string> kept_missing;  // sought keys kept as never seen to change
  CommitMetas metas;

  // The root entries that decide whether a remaining object changed: with
  // files only, the entry each file's path names (when that is a root
  // name); else the folder of each object's file, when none is a file
  // (whose changes any root entry naming it may hold) and each has its
  // file. None otherwise. Made again when objects were settled.
  const std::vector<std::string>* RemainingFolders() {
    if (folders_of == remaining.size()) return folders ? &*folders : nullptr;
    folders_of = remaining.size();
    folders.emplace();
    std::unordered_set<std::string> seen;
    for (const Remaining::Sought& sought : remaining.All()) {
      if (sought.settled) continue;
      const std::shared_ptr<fileapi::VarnelObject>& o = *sought.object;
      std::string name;
      if (files_only) {
        name = o->Path();
        if (!IsRootName(name)) name.clear();
      } else if (o->ObjectType() != fileapi::kObjectTypeFile) {
        if (std::shared_ptr<fileapi::File> file = o->GetFile()) name = file->Filename();
      }
      if (name.empty()) {
        folders.reset();
        return nullptr;
      }
      if (seen.insert(name).second) folders->push_back(std::move(name));
    }
    return &*folders;
  }

  // The ids of `names` in the root of `tree` (none where absent); those of
  // the last tree asked about are kept, for it is the next visit's commit
  // tree.
  using EntryIds = std::vector<std::optional<std::string>>;
  base::Result<const EntryIds*> RootEntryIds(const storeapi::TreePtr& tree, const std::vector<std::string>& names) {
    if (ids_tree[0] == tree && ids_names[0] == names) return &ids[0];
    if (ids_tree[1] == tree && ids_names[1] == names) return &ids[1];
    const int slot = next_ids;
    next_ids = 1 - next_ids;
    ids_tree[slot] = nullptr;
    ids[slot].clear();
    // Many root names: the root's listing, made once per tree and kept for
    // the visit's own comparisons, costs less than two lookups of each.
    const RootIds* listed = nullptr;
    if (names.size() >= kListRootFrom && std::ranges::all_of(names, IsRootName)) {
      ASSIGN_OR_RETURN(listed, RootIdsOf(tree));
    }
    for (const std::string& name : names) {
      std::optional<std::string> id;
      if (listed != nullptr) {
        if (auto it = listed->find(name); it != listed->end()) id = it->second;
      } else {
        ASSIGN_OR_RETURN(bool exists, tree->EntryExists(name));
        if (exists) {
          ASSIGN_OR_RETURN(id, tree->EntrySHA(name));
        }
      }
      ids[slot].push_back(std::move(id));
    }
    ids_tree[slot] = tree;
    ids_names[slot] = names;
    return &ids[slot];
  }

 private:
  size_t folders_of = 0;  // remaining.size() when `folders` was made; 0: never
  std::optional<std::vector<std::string>> folders;
  storeapi::TreePtr ids_tree[2];
  std::vector<std::string> ids_names[2];
  EntryIds ids[2];
  int next_ids = 0;

 public:

  // The ids of the root entries of the last two trees listed: a visit's tree
  // is the one listed as the parent's in the visit before. Null when the
  // tree names no ids.
  using RootIds = std::unordered_map<std::string, std::string>;
  struct ListedRoot {
    storeapi::TreePtr tree;
    std::optional<RootIds> ids;
  };
  ListedRoot listed[2];
  int next_listed = 0;

  base::Result<const RootIds*> RootIdsOf(const storeapi::TreePtr& tree) {
    for (const ListedRoot& l : listed) {
      if (l.tree == tree) return l.ids ? &*l.ids : nullptr;
    }
    RootIds ids;
    bool named = true;
    RETURN_IF_ERROR(tree->EachEntry(".", [&](const storeapi::TreeEntry& e) {
      named = named && !e.SHA.empty();
      ids.emplace(e.Name, e.SHA);
    }));
    ListedRoot& slot = listed[next_listed];
    next_listed = 1 - next_listed;
    slot.tree = tree;
    slot.ids.reset();
    if (named) slot.ids = std::move(ids);
    return slot.ids ? &*slot.ids : nullptr;
  }

  // Settles every remaining object whose answer is kept at `sha`; false when
  // nothing remains.
  bool TakeKept(const std::string& sha) {
    if (kept == nullptr) return true;
    const KeptAnswers::Answers* answers = kept->At(sha);
    if (answers == nullptr) return true;
    for (Remaining::Sought& sought : remaining.All()) {
      if (sought.settled) continue;
      fileapi::VarnelObject& o = **sought.object;
      auto found = kept->Keeps(o) ? answers->find(sought.key) : answers->end();
      if (found == answers->end()) continue;
      const KeptAnswers::Answer* answer = &found->second;
      if (answer->sha.empty()) {
        kept_missing.emplace_back(sought.key);
        remaining.Erase(&sought);
        continue;
      }
      Settle(&sought, NewRecord(o, answer->sha, answer->time, {}));
    }
    return !remaining.empty();
  }

  // Moves every remaining key that the cached history holds into the result,
  // taking the cached record itself.
  void TakeCached(const History& cached) {
    for (Remaining::Sought& sought : remaining.All()) {
      if (sought.settled) continue;
      auto found = cached.Objects.find(sought.key);
      if (found == cached.Objects.end()) continue;
      spare->Put(result->Objects, result->Objects.end(), sought.key, found->second);
      remaining.Erase(&sought);
    }
  }

  void Settle(Remaining::Sought* sought, ObjectPtr record) {
    const std::string_view key = sought->key;  // the find's objects' key
    remaining.Erase(sought);
    Record(key, std::move(record));
  }

 private:
  void Record(std::string_view key, ObjectPtr record) {
    spare->Put(result->Objects, result->Objects.end(), key, record);
    ObjectMap& seen = *last_seen;
    if (seen_next == seen.end() || seen_next->first != key) {
      seen_next = seen.find(key);
      if (seen_next == seen.end()) seen_next = seen.emplace(std::string(key), nullptr).first;
    }
    seen_next->second = std::move(record);
    ++seen_next;
  }
};

// The work on one visited commit C and its first parent P.
class WalkBuilder {
 public:
  WalkBuilder(FindState& find, storeapi::CommitPtr commit, storeapi::TreePtr tree, storeapi::TreePtr parent_tree,
              std::unique_ptr<Changes> changes, HistoryPtr parent_history, const CommitMeta& meta)
      : find_(find),
        commit_(std::move(commit)),
        changes_(std::move(changes)),
        parent_history_(std::move(parent_history)),
        meta_(meta),
        sha_(commit_->SHA()),
        time_(commit_->Time()),
        tree_(std::move(tree)),
        parent_tree_(std::move(parent_tree)) {
    if (IsType(meta, CommitTypeRestore)) restore_source_sha_ = MetaText(meta, kSourceSHAKey);
    if (parent_history_) parent_next_ = parent_history_->Objects.begin();
  }

  // The two passes over what remains: every object is checked first, and
  // files and pages take the parent's record only after that, so that one
  // whose object changed here is recorded as changed here.
  base::Error Visit() {
    find_.remaining.Compact();
    // Objects settled during a pass are passed over by it.
    for (Remaining::Sought& sought : find_.remaining.All()) {
      if (sought.settled) continue;
      const std::shared_ptr<fileapi::VarnelObject>& o = *sought.object;
      ASSIGN_OR_RETURN(bool changed, ObjectChanged(o));
      if (changed) {
        RETURN_IF_ERROR(MarkAsChanged(&sought));
      } else if (const fileapi::ObjectType type = o->ObjectType();
                 type != fileapi::kObjectTypeFile && type != fileapi::kObjectTypePage) {
        UseParentHistory(&sought);
      }
    }
    if (!parent_history_) return {};
    parent_next_ = parent_history_->Objects.begin();
    for (Remaining::Sought& sought : find_.remaining.All()) {
      if (!sought.settled) UseParentHistory(&sought);
    }
    return {};
  }

 private:
  base::Result<bool> ObjectChanged(const std::shared_ptr<fileapi::VarnelObject>& sought) {
    fileapi::VarnelObject& o = *sought;
    if (find_.files_only) return SimpleChangedForObj(o);
    std::shared_ptr<fileapi::File> file = o.GetFile();
    if (!file) return std::unexpected(base::Error::New("object file was nil: " + o.ID()));
    // Sought objects come file by file: the folder is made and asked about
    // once for each run of one file's objects.
    if (file != folder_file_) {
      folder_file_ = file;
      folder_ = file->Filename();
      folder_changed_.reset();
    }
    const std::string& folder = folder_;
    const fileapi::ObjectType type = o.ObjectType();
    if (type == fileapi::kObjectTypeFile) return changes_->FileChanged(o.ID());
    // Nothing changed in the file's folder: neither the object's entries nor
    // any dependency's can have, and the file need not be read.
    if (!folder_changed_) {
      ASSIGN_OR_RETURN(bool changed, changes_->MayHaveChangedBelow(folder));
      folder_changed_ = changed;
    }
    if (!*folder_changed_) return false;

    std::optional<storeapi::Delta> found;
    if (type == fileapi::kObjectTypeResource) {
      ASSIGN_OR_RETURN(found, changes_->At(folder + "/" + o.Path()));
    } else {
      const std::string base = folder + "/" + o.Path() + "/";
      ASSIGN_OR_RETURN(found, changes_->At(base + "data"));
      if (!found) {
        ASSIGN_OR_RETURN(found, changes_->At(base + "meta"));
      }
    }
    if (found) return *found != storeapi::DeltaDeleted;
    if (type == fileapi::kObjectTypeResource) return false;

    std::shared_ptr<fileapi::Object> object;
    if (sha_ == find_.result->SHA) {
      object = std::dynamic_pointer_cast<fileapi::Object>(sought);
    } else {
      object = ObjectAtCommit(o);
    }
    if (!object) return false;
    for (const auto& dependency : object->DependenciesIncludingIndirect()) {
      ASSIGN_OR_RETURN(std::optional<storeapi::Delta> changed, changes_->At(folder + "/" + dependency->Path() + "/data"));
      if (changed) return true;
    }
    return false;
  }

  // Files only: two entry lookups per tree decide, without a difference.
  base::Result<bool> SimpleChangedForObj(fileapi::VarnelObject& o) {
    const std::string path = o.Path();
    const bool root_name = IsRootName(path);
    if (find_.remaining.size() >= kListRootFrom && root_name) {
      ASSIGN_OR_RETURN(const FindState::RootIds* now, find_.RootIdsOf(tree_));
      ASSIGN_OR_RETURN(const FindState::RootIds* before, find_.RootIdsOf(parent_tree_));
      if (now != nullptr && before != nullptr) {
        auto in_now = now->find(path);
        auto in_before = before->find(path);
        const bool is_now = in_now != now->end(), was_before = in_before != before->end();
        if (!is_now || !was_before) return is_now != was_before;
        return in_now->second != in_before->second;
      }
    }
    ASSIGN_OR_RETURN(bool now, tree_->EntryExists(path));
    ASSIGN_OR_RETURN(bool before, parent_tree_->EntryExists(path));
    if (!now && !before) return false;
    if (now != before) return true;
    ASSIGN_OR_RETURN(std::string sha_now, tree_->EntrySHA(path));
    ASSIGN_OR_RETURN(std::string sha_before, parent_tree_->EntrySHA(path));
    return sha_now != sha_before;
  }

  base::Error MarkAsChanged(std::string_view key) {
    Remaining::Sought* sought = find_.remaining.Find(key);
    return sought != nullptr ? MarkAsChanged(sought) : base::Error();
  }
  base::Error MarkAsChanged(Remaining::Sought* sought) {
    const std::string_view key = sought->key;
    const std::shared_ptr<fileapi::VarnelObject>& o = *sought->object;
    std::shared_ptr<Object> record = NewRecord(*o, sha_, time_, {});
    SetNextGuess(*record, *o, key);
    find_.Settle(sought, std::move(record));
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

  void UseParentHistory(Remaining::Sought* sought) {
    if (!parent_history_) return;
    const ObjectMap& parent = parent_history_->Objects;
    // Sought objects come in key order, and the parent's records are mostly
    // theirs: the next record is tried before a search.
    auto found = parent_next_ != parent.end() && parent_next_->first == sought->key ? parent_next_
                                                                                     : parent.find(sought->key);
    if (found == parent.end()) {
      UseLastSeen(sought);
      return;
    }
    parent_next_ = std::next(found);
    TakeOver(sought, found->second);
  }

  void UseLastSeen(Remaining::Sought* sought) {
    auto found = find_.last_seen->find(sought->key);
    if (found == find_.last_seen->end()) return;
    ObjectPtr seen = found->second;  // Settle replaces the map's entry
    TakeOver(sought, seen);
  }

  // A record with the identity of the sought object and the change of
  // `from`: `from` itself when that is what a new one would be (records
  // never change, so histories may share them).
  void TakeOver(Remaining::Sought* sought, const ObjectPtr& from) {
    fileapi::VarnelObject& o = **sought->object;
    if (!from->NextSHAGuess.empty() && from->ObjectType == o.ObjectType() && from->ID == o.ID() &&
        from->FileID == o.FileID()) {
      find_.Settle(sought, from);
      return;
    }
    std::shared_ptr<Object> record = NewRecord(o, from->SHA, from->Time, from->NextSHAGuess);
    SetNextGuess(*record, o, sought->key);
    find_.Settle(sought, std::move(record));
  }

  // Fills in the guess of a new record: the parent's record, the last one
  // seen, the restore's source, the merged branch's start, else itself.
  // `key` is the record's own (sought objects are keyed by their object keys).
  void SetNextGuess(Object& record, fileapi::VarnelObject& o, std::string_view key) {
    if (!record.NextSHAGuess.empty() || !parent_history_) return;
    if (auto p = parent_history_->Objects.find(key); p != parent_history_->Objects.end()) {
      record.NextSHAGuess = p->second->SHA;
    } else if (auto s = find_.last_seen->find(key); s != find_.last_seen->end()) {
      record.NextSHAGuess = s->second->SHA;
    } else if (!restore_source_sha_.empty()) {
      record.NextSHAGuess = restore_source_sha_;
    } else if (const std::string& merge_start = MergeStartSHA();
               !merge_start.empty() && ObjectExistsAtSHA(o, merge_start)) {
      record.NextSHAGuess = merge_start;
    } else {
      record.NextSHAGuess = record.SHA;
    }
  }

  // Looked up only when a guess needs it: it reads the merged branch's
  // metadata.
  const std::string& MergeStartSHA() {
    if (!merge_start_sha_) merge_start_sha_ = MergedBranchStartSHA(find_.repo, meta_);
    return *merge_start_sha_;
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
      if (!read) find_.unsure = true;
      if (!read || *read == nullptr) return nullptr;
      file = *read;
      files_at_commit_.emplace(o.FileID(), file);
    }
    base::Result<std::shared_ptr<fileapi::Object>> object = file->Object(o.ID());
    if (!object && !base::Is(object.error(), fileapi::ErrObjectNotFound)) find_.unsure = true;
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
  std::unique_ptr<Changes> changes_;  // null when only files are sought
  HistoryPtr parent_history_;
  ObjectMap::const_iterator parent_next_;  // see UseParentHistory
  const CommitMeta& meta_;
  std::string sha_;
  storeapi::Timestamp time_;
  std::string restore_source_sha_;
  std::optional<std::string> merge_start_sha_;
  std::shared_ptr<fileapi::File> folder_file_;  // see ObjectChanged
  std::string folder_;
  std::optional<bool> folder_changed_;
  std::unordered_map<std::string, std::shared_ptr<fileapi::File>> files_at_commit_;
  std::unordered_map<std::string, std::shared_ptr<fileapi::Object>> objects_at_commit_;
  std::unordered_map<std::string, std::unordered_set<std::string>> objects_at_sha_;
  storeapi::TreePtr tree_;
  storeapi::TreePtr parent_tree_;
};

// The start of the visit of one commit of the walk; false ends the walk.
// Its comparison with its first parent follows when the walk reaches that
// parent (CompareWithParent), so that each commit is read once.
bool StartVisit(FindState& find, const storeapi::CommitPtr& commit) {
  if (base::Error err = find.ctx.Err()) {
    find.deadline = base::Is(err, base::ErrDeadlineExceeded);
    find.cut_short = true;
    return false;
  }
  if (commit->ParentSHAs().empty()) return false;
  return find.TakeKept(commit->SHA());
}

// The visit of `commit` against its first parent; false ends the walk.
// `parent` is the walk's next commit (null when the walk did not hand on
// the first parent); `tree` is the commit's tree view, replaced by the
// parent's for the next visit.
bool CompareWithParent(FindState& find, const base::Context& find_ctx, const storeapi::CommitPtr& commit,
                       storeapi::CommitPtr parent, storeapi::TreePtr& tree) {
  auto [span, span_ctx] = foundation::tracing::StartSpan(find_ctx, "objhistory.Find.walk.iter");
  FinishOnExit finish(span);
  const std::string parent_sha = commit->ParentSHAs()[0];
  auto fail = [&](base::Error err) {
    find.failure = std::move(err);
    return false;
  };

  base::Result<HistoryPtr> parent_history = find.cache->Read(find.result->ProjectID, parent_sha);
  if (!parent_history) return fail(parent_history.error());
  if (!tree) tree = commit->Tree();
  base::Result<CommitMeta> meta = find.metas.Of(*tree);
  if (!meta) return fail(meta.error());

  // A file upgrade never counts as a change.
  if (IsType(*meta, CommitTypeFileUpgraded)) {
    if (*parent_history) find.TakeCached(**parent_history);
    tree = nullptr;
    return !find.remaining.empty();
  }

  if (!parent || parent->SHA() != parent_sha) {
    base::Result<storeapi::CommitPtr> read = find.repo->GetCommit(parent_sha);
    if (!read) return fail(read.error());
    parent = *read;
  }
  storeapi::TreePtr parent_tree = parent->Tree();
  // Without the parent's history, a visit in which the root entry of no
  // sought object changed settles nothing (an object whose folder is the
  // same on both sides did not change): the walk goes on to the parent at
  // once.
  if (!*parent_history) {
    if (const std::vector<std::string>* folders = find.RemainingFolders()) {
      base::Result<const FindState::EntryIds*> now = find.RootEntryIds(tree, *folders);
      if (!now) return fail(now.error());
      base::Result<const FindState::EntryIds*> before = find.RootEntryIds(parent_tree, *folders);
      if (!before) return fail(before.error());
      if (**now == **before) {
        tree = std::move(parent_tree);
        return true;
      }
    }
  }
  std::unique_ptr<Changes> changes;
  if (!find.files_only) {
    // The whole difference once, or a few paths each through its trees.
    if (find.remaining.size() > kWholeDifferenceFrom) {
      base::Result<std::unique_ptr<Changes>> whole = WholeDifference(find.repo, parent, commit);
      if (!whole) return fail(whole.error());
      changes = std::move(*whole);
    } else {
      changes = PathByPath(find.repo, parent_tree, tree);
    }
  }

  WalkBuilder builder(find, commit, tree, parent_tree, std::move(changes), *parent_history, *meta);
  tree = std::move(parent_tree);
  if (base::Error err = builder.Visit()) return fail(std::move(err));
  return !find.remaining.empty();
}

void LogMissing(const FindState& find) {
  for (const Remaining::Sought& sought : find.remaining.All()) {
    if (!sought.settled) foundation::logger::Default()->Logf("finished building history, but missing: {}", sought.key);
  }
  for (const std::string& key : find.kept_missing) {
    foundation::logger::Default()->Logf("finished building history, but missing: {}", key);
  }
}

// Keeps the answers of a find that walked from its own commit (one with
// parents that is no file upgrade: its answers are those of any walk that
// reaches it).
void KeepAnswers(FindState& find, const VarnelObjects& objects, const storeapi::RepositoryPtr& repo) {
  base::Result<bool> shallow = repo->IsShallow();
  if (!shallow || *shallow) return;
  KeptAnswers::Answers answers;
  for (const auto& [key, o] : objects) {
    if (!find.kept->Keeps(*o)) continue;
    auto it = find.result->Objects.find(key);
    if (it == find.result->Objects.end()) {
      answers.emplace(key, KeptAnswers::Answer{});
    } else {
      answers.emplace(key, KeptAnswers::Answer{it->second->SHA, it->second->Time});
    }
  }
  if (!answers.empty()) find.kept->Remember(find.result->SHA, answers);
}

}  // namespace

namespace internal {

base::Result<HistoryPtr> Find(const base::Context& ctx, const storeapi::RepositoryPtr& repo, const CachePtr& cache,
                              std::string_view project_id, const VarnelObjects& objects, std::string_view sha,
                              ObjectMap* last_seen, bool* cut_short, SpareNodes* spare) {
  return FindWith(ctx, repo, cache, project_id, objects, sha, last_seen, cut_short, nullptr, spare);
}

base::Result<HistoryPtr> FindWith(const base::Context& ctx, const storeapi::RepositoryPtr& repo, const CachePtr& cache,
                                  std::string_view project_id, const VarnelObjects& objects, std::string_view sha,
                                  ObjectMap* last_seen, bool* cut_short, PerCommitFacts* kept,
                                  SpareNodes* spare) {
  foundation::tracing::StartOptions options;
  options.tags = {{"project-id", std::string(project_id)}, {"sha", std::string(sha)}};
  auto [span, span_ctx] = foundation::tracing::StartLoggedSpan(ctx, "objhistory.Find", std::move(options));
  FinishOnExit finish(span);
  if (cut_short != nullptr) *cut_short = false;

  FindState find(objects);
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
  find.seen_next = find.last_seen->end();
  if (spare != nullptr) find.spare = spare;
  find.files_only = true;
  for (const auto& [key, o] : objects) find.files_only = find.files_only && o->ObjectType() == fileapi::kObjectTypeFile;
  std::optional<KeptAnswers> kept_answers;
  if (kept != nullptr) find.kept = &kept_answers.emplace(*kept, find.files_only);

  base::Result<HistoryPtr> cached = find.cache->Read(project_id, find.result->SHA);
  if (!cached) {
    foundation::plog::Log("history-cache-read-error", {"error", cached.error().Message(), "project_id",
                                                       std::string(project_id), "sha", find.result->SHA});
  } else if (*cached) {
    find.TakeCached(**cached);
    if (find.remaining.empty()) return find.result;
  }
  if (!find.TakeKept(find.result->SHA)) {
    LogMissing(find);
    return find.result;
  }

  ASSIGN_OR_RETURN(storeapi::CommitPtr current, repo->GetCommit(find.result->SHA));
  ASSIGN_OR_RETURN(CommitMeta meta, find.metas.Of(*current->Tree()));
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
    ASSIGN_OR_RETURN(meta, find.metas.Of(*current->Tree()));
  }

  // The root: everything still sought was made here.
  if (current->ParentSHAs().empty()) {
    const std::string root_sha = current->SHA();
    const storeapi::Timestamp root_time = current->Time();
    for (Remaining::Sought& sought : find.remaining.All()) {
      if (!sought.settled) find.Settle(&sought, NewRecord(**sought.object, root_sha, root_time, {}));
    }
    return find.result;
  }

  storeapi::CommitPtr visited;  // started, waiting for its parent
  storeapi::TreePtr visited_tree;
  base::Error walk_err = repo->Walk(current->SHA(), nullptr, [&](const storeapi::CommitPtr& commit) {
    if (visited && !CompareWithParent(find, span_ctx, std::exchange(visited, nullptr), commit, visited_tree)) {
      return false;
    }
    if (!StartVisit(find, commit)) return false;
    visited = commit;
    return true;
  });
  // A walk that ended without handing on the last started commit's parent.
  if (!walk_err && visited) CompareWithParent(find, span_ctx, visited, nullptr, visited_tree);
  if (cut_short != nullptr) *cut_short = find.cut_short;
  if (walk_err) return std::unexpected(walk_err);
  if (find.deadline) return std::unexpected(ErrExecutionTimeout);
  if (find.failure) return std::unexpected(find.failure);
  LogMissing(find);
  if (find.kept != nullptr && !find.cut_short && !find.unsure && current->SHA() == find.result->SHA) {
    KeepAnswers(find, objects, repo);
  }
  return find.result;
}

}  // namespace internal

base::Result<HistoryPtr> FindKept(const base::Context& ctx, zub::Project& project, const VarnelObjects& objects,
                                  std::string_view sha) {
  PerCommitFacts facts = LastChangeFacts(project);
  ObjectMap last_seen;
  return internal::FindWith(ctx, project.Repo(), nullptr, project.ID(), objects, sha, &last_seen, nullptr, &facts);
}

base::Result<HistoryPtr> FindWithLastSeen(const base::Context& ctx, const storeapi::RepositoryPtr& repo,
                                          const CachePtr& cache, std::string_view project_id,
                                          const VarnelObjects& objects, std::string_view sha, ObjectMap* last_seen) {
  return internal::Find(ctx, repo, cache, project_id, objects, sha, last_seen, nullptr);
}

}  // namespace zub::objhistory

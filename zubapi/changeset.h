// What differs between two trees of one project, object by object: files,
// pages, layers, shared items and resources, each added, edited, edited
// indirectly (through a symbol, style or colour it uses) or deleted. Built in
// memory for one call and then only read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "files/fileapi/file.h"
#include "files/fileapi/object.h"
#include "store/storeapi/storeapi.h"
#include "zub/objhistory/cache.h"

namespace zub {
class Project;
class Commit;
}  // namespace zub

namespace zubapi {

// The marker of the uncommitted side.
inline constexpr std::string_view kWorkingCopySHA = "WorkingCopySHA";

// "none", "added", "edited", "edited-indirectly", "deleted", or empty for a
// kind of difference without a status.
using ChangeStatus = std::string;
inline constexpr std::string_view ChangeStatusNone = "none";
inline constexpr std::string_view ChangeStatusAdded = "added";
inline constexpr std::string_view ChangeStatusEdited = "edited";
inline constexpr std::string_view ChangeStatusEditedIndirectly = "edited-indirectly";
inline constexpr std::string_view ChangeStatusDeleted = "deleted";

// The status of a kind of difference; empty for ignored, type change,
// unreadable, conflicted and unknown kinds.
ChangeStatus StatusFromDelta(store::storeapi::Delta delta);

struct ChangesetChange {
  std::string Ref;  // the object's reference key
  ChangeStatus Status;
  files::fileapi::ObjectType ObjectType;
};
using ChangesetChangePtr = std::shared_ptr<ChangesetChange>;

using ObjectsByRef = std::map<std::string, std::shared_ptr<files::fileapi::VarnelObject>, std::less<>>;

struct ChangesetObjects {
  // Every object of each added or edited file, from the newer tree.
  ObjectsByRef New;
  // Every object of each edited file and each deleted file alone, from the
  // older tree.
  ObjectsByRef Old;
};

struct ChangesetOpts {
  // Count the bytes of added resources.
  bool IncludeAdditionalSize = false;
  // Consulted first when the last changes of objects are looked up; null:
  // nothing cached.
  zub::objhistory::CachePtr HistoryCache{};
};

struct Changeset {
  std::string ProjectID;
  std::string BranchID;  // empty in a commit changeset
  std::string SHA;       // a commit SHA or kWorkingCopySHA
  std::string CompareToSHA;
  std::map<std::string, ChangesetChangePtr, std::less<>> Changes;
  ChangesetObjects Objects;
  std::map<std::string, std::shared_ptr<files::fileapi::File>, std::less<>> Files;
  store::storeapi::TreePtr Tree;
  store::storeapi::TreePtr OldTree;
  store::storeapi::DiffPtr Diff;
  // The changes in the order they were first marked.
  std::vector<ChangesetChangePtr> OrderedChanges;

  // Records the change unless the object has one; the first status stays.
  ChangesetChangePtr MarkAsChanged(files::fileapi::VarnelObject& object, std::string_view status);
};

// The reference key of an object: "f:<file id>" for a file, else
// "f:<file id>,ot:<object type>,o:<id>".
std::string ObjRef(files::fileapi::VarnelObject& object);

using DiffEntries = std::unordered_map<std::string, store::storeapi::DiffEntryPtr>;

// Whether the object's own entries (or, failing them, the data of anything it
// depends on) are in the difference, and its status.
std::pair<bool, ChangeStatus> ObjectChanged(const DiffEntries& entries, files::fileapi::VarnelObject& object);

// An empty changeset of `newer` against `older` (may be null).
Changeset NewChangeset(std::string_view project_id, zub::Commit* older, zub::Commit& newer);

// Fill the changeset from the difference of the two trees.
[[nodiscard]] base::Error BuildChangesFromDiff(const base::Context& ctx, const store::storeapi::DiffPtr& diff,
                                               Changeset& changeset, const store::storeapi::TreePtr& old_tree,
                                               const store::storeapi::TreePtr& new_tree);
// For a commit that rewrote whole files into a newer format: the files alone,
// each "edited".
[[nodiscard]] base::Error BuildUpgradeChangesetFromDiff(const base::Context& ctx,
                                                        const store::storeapi::DiffPtr& diff, Changeset& changeset,
                                                        const store::storeapi::TreePtr& old_tree,
                                                        const store::storeapi::TreePtr& new_tree);
[[nodiscard]] base::Error BuildCommitChangeset(const base::Context& ctx, zub::Commit& older, zub::Commit& newer,
                                               Changeset& changeset, const store::storeapi::DiffPtr& diff);

}  // namespace zubapi

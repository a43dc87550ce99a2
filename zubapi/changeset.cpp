/*
 * Turns the git diff between two trees into a list of changed files, pages, page items, shared
 * items and resources. The service methods at the end choose the two sides: merge base and head
 * for a branch, first parent and commit for a commit, head and draft or working folder for
 * uncommitted work. They pass the diff to the builders, which find the files concerned from the
 * changed paths, read them from the trees and look up each object's path among the diff entries.
 * Changes are recorded through MarkAsChanged, where the first status given to an object stays, so
 * the order of the passes is part of the result. A file upgrade takes a shorter way that marks
 * whole files only.
 */
#include "zubapi/changeset.h"

#include <set>

#include "files/fileapi/ref.h"
#include "files/registry/registry.h"
#include "files/varnelref/ref.h"
#include "foundation/tracing/tracing.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/errors.h"
#include "zub/project.h"
#include "zubapi/internal/service_impl.h"

namespace zubapi {

namespace {

using foundation::tracing::FinishOnExit;
using foundation::tracing::StartLoggedSpan;
using foundation::tracing::StartSpan;
namespace storeapi = store::storeapi;
namespace fileapi = files::fileapi;

// The id of the shared item that SkipSharedItem leaves out for files below version 3.
constexpr std::string_view kFileDataID = "file-data";

// Puts in one slash whatever the parts hold, so an empty first part gives a path that begins with
// "/".
std::string Join(std::string_view a, std::string_view b) {
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// Gives null when the path is not in the diff. The pointer leads into the map itself and is good
// only as long as the map is.
const storeapi::DiffEntryPtr* Find(const DiffEntries& entries, const std::string& path) {
  auto it = entries.find(path);
  return it == entries.end() ? nullptr : &it->second;
}

// The file key of a changed path: the part before the first "." when the
// second part begins with "varnel" (so "<id>.varnel/..." gives the id).
std::optional<std::string> FileKey(std::string_view path) {
  // For "ab.varnel/pages/x.json" the dot is at 2, the second part is "varnel/pages/x" and the key
  // is "ab". For "commit.json" the second part is "json", so the path belongs to no file.
  size_t dot = path.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view second = path.substr(dot + 1);
  second = second.substr(0, second.find('.'));
  // A prefix test, because the second part still carries the rest of the path up to the next dot.
  if (!second.starts_with("varnel")) return std::nullopt;
  return std::string(path.substr(0, dot));
}

std::vector<std::string> FileKeys(const DiffEntries& entries) {
  // One file usually has many changed paths; the set reduces them to one key each and sorts them,
  // which gives the files a steady order in the changeset.
  std::set<std::string> keys;
  for (const auto& [path, entry] : entries) {
    if (std::optional<std::string> key = FileKey(path)) keys.insert(*key);
  }
  return {keys.begin(), keys.end()};
}

// Callers pass the version of the new file for both sides, so the item is left out of both or of
// neither.
bool SkipSharedItem(fileapi::SharedItem& item, int64_t file_version) {
  return file_version < 3 && item.ID() == kFileDataID;
}

// The side goes into the error text, so that a failure tells which of the two commits could not be
// read.
base::Result<std::shared_ptr<fileapi::File>> ReadFile(const base::Context& ctx, const storeapi::TreePtr& tree,
                                                      const std::string& folder, std::string_view side) {
  base::Result<std::shared_ptr<fileapi::File>> file = files::registry::ReadFromTree(ctx, tree->TreeAt(folder));
  if (!file) return std::unexpected(base::Wrap(file.error(), fmt::format("could not build the varneld file from {}", side)));
  return file;
}

void Put(ObjectsByRef& objects, const std::shared_ptr<fileapi::VarnelObject>& object) {
  // Assignment, not insertion: a later object with the same reference replaces the earlier one.
  objects[ObjRef(*object)] = object;
}

}  // namespace

// Reduces git's kinds of change to the changeset's own. Copied and untracked paths count as added
// and renamed ones as edited; a kind not listed gives an empty status.
ChangeStatus StatusFromDelta(storeapi::Delta delta) {
  switch (delta) {
    case storeapi::DeltaUnmodified:
      return std::string(ChangeStatusNone);
    case storeapi::DeltaAdded:
    case storeapi::DeltaCopied:
    case storeapi::DeltaUntracked:
      return std::string(ChangeStatusAdded);
    case storeapi::DeltaModified:
    case storeapi::DeltaRenamed:
      return std::string(ChangeStatusEdited);
    case storeapi::DeltaDeleted:
      return std::string(ChangeStatusDeleted);
    default:
      return {};
  }
}

// The key shared by Changes, Files and the old and new object maps. Since both sides use it, an
// object from the old tree can be looked up among the new ones.
std::string ObjRef(fileapi::VarnelObject& object) { return files::varnelref::ObjectKey(fileapi::Ref(object)); }

// The first call for an object decides its status; a later one changes nothing and returns the
// existing record. A page recorded as added therefore stays added when a changed item marks it as
// edited afterwards.
ChangesetChangePtr Changeset::MarkAsChanged(fileapi::VarnelObject& object, std::string_view status) {
  std::string key = ObjRef(object);
  if (auto it = Changes.find(key); it != Changes.end()) return it->second;
  // Changes and OrderedChanges share this one record, the first for lookup and the second for
  // order. The key is copied here, before the next statement moves it away.
  auto change = std::make_shared<ChangesetChange>(ChangesetChange{key, std::string(status), object.ObjectType()});
  Changes.emplace(std::move(key), change);
  OrderedChanges.push_back(change);
  return change;
}

// Tries the object's paths in a fixed order and takes the status of the first entry found. Only
// when none of its own paths changed are its dependencies looked at, so a direct change outranks
// an indirect one.
std::pair<bool, ChangeStatus> ObjectChanged(const DiffEntries& entries, fileapi::VarnelObject& object) {
  std::shared_ptr<fileapi::File> file = object.GetFile();
  const std::string folder = file ? file->Filename() : std::string();
  const storeapi::DiffEntryPtr* found = nullptr;
  if (object.ObjectType() == fileapi::kObjectTypeResource) {
    // A resource is a single entry at its own path, without "data" and "meta" beneath it. The
    // fallback covers a diff that reports the "resources" folder as one entry, with a trailing
    // slash, instead of naming its files.
    found = Find(entries, Join(folder, object.Path()));
    if (found == nullptr) found = Find(entries, Join(folder, "resources") + "/");
  } else {
    const std::string own = Join(folder, object.Path());
    // When both "data" and "meta" changed, the status of "data" is the one reported.
    found = Find(entries, Join(own, "data"));
    if (found == nullptr) found = Find(entries, Join(own, "meta"));
    // A path ending in "/" stands for a whole folder reported as one entry.
    if (found == nullptr) found = Find(entries, own + "/");
  }
  if (found != nullptr) return {true, StatusFromDelta((*found)->Status())};
  // Objects without dependencies fail the cast and end as unchanged. For the others, one
  // dependency with changed "data" is enough, whatever its own status; a change to its "meta"
  // alone does not count.
  if (auto* with_deps = dynamic_cast<fileapi::Object*>(&object)) {
    for (const std::shared_ptr<fileapi::Dependency>& dep : with_deps->DependenciesIncludingIndirect()) {
      if (Find(entries, Join(Join(folder, dep->Path()), "data")) != nullptr) {
        return {true, std::string(ChangeStatusEditedIndirectly)};
      }
    }
  }
  return {false, std::string(ChangeStatusNone)};
}

// Without an older commit, the newer one is compared with itself and both trees stay unset.
// Callers that go on to build changes from the trees must pass both commits.
Changeset NewChangeset(std::string_view project_id, zub::Commit* older, zub::Commit& newer) {
  Changeset c;
  c.ProjectID = project_id;
  c.SHA = newer.SHA();
  c.CompareToSHA = newer.SHA();
  if (older != nullptr) {
    c.CompareToSHA = older->SHA();
    c.Tree = newer.Tree();
    c.OldTree = older->Tree();
  }
  return c;
}

// Handles one file at a time. A deleted file is read from the old tree only, an added one from the
// new tree only, and any other from both. The trees must be the two sides of the diff. An error
// returns at once and leaves the changeset partly filled, so callers must not use it then.
base::Error BuildChangesFromDiff(const base::Context& ctx, const storeapi::DiffPtr& diff, Changeset& changeset,
                                 const storeapi::TreePtr& old_tree, const storeapi::TreePtr& new_tree) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.buildChangesFromDiff");
  FinishOnExit finish(span);
  changeset.Diff = diff;
  base::Result<DiffEntries> read = diff->Entries();
  if (!read) return base::Wrap(read.error(), "could not get the diff entries");
  const DiffEntries& entries = *read;
  for (const std::string& key : FileKeys(entries)) {
    RETURN_IF_ERROR(span_ctx.Err());  // a caller who gave up reads no more files
    const std::string folder = key + ".varnel";
    // The file's own status comes from "info", else from "manifest", else from an entry for the
    // whole folder; the first one present decides.
    const storeapi::DiffEntryPtr* own = Find(entries, Join(folder, "info"));
    if (own == nullptr) own = Find(entries, Join(folder, "manifest"));
    if (own == nullptr) own = Find(entries, folder + "/");
    // When only content changed, say one page's "data", none of the three is in the diff. The
    // status is then empty, neither deleted nor added, and the file is handled as edited.
    const ChangeStatus file_status = own != nullptr ? StatusFromDelta((*own)->Status()) : ChangeStatus();

    // The new tree no longer has this file, so the loop must move on before reading it there. Only
    // the file is recorded; its pages and items are not listed one by one.
    if (file_status == ChangeStatusDeleted) {
      ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> old_file, ReadFile(span_ctx, old_tree, folder, "previous commit"));
      Put(changeset.Objects.Old, old_file);
      changeset.Files[ObjRef(*old_file)] = old_file;
      changeset.MarkAsChanged(*old_file, ChangeStatusDeleted);
      continue;
    }

    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> new_file, ReadFile(span_ctx, new_tree, folder, "new commit"));
    base::Result<std::shared_ptr<fileapi::Manifest>> manifest = new_file->Manifest();
    if (!manifest) {
      return base::Wrapf(manifest.error(), "could not get manifest from new commit for file {}", folder);
    }
    Put(changeset.Objects.New, new_file);
    changeset.Files[ObjRef(*new_file)] = new_file;
    const int64_t new_version = new_file->Version();
    // Receives the objects of the new side whether they changed or not. The pass over the old side
    // relies on that to tell whether a page still exists.
    ObjectsByRef& fresh = changeset.Objects.New;

    // Everything in a new file is new, so its objects are marked without a look at the diff, which
    // may hold just one entry for the whole folder.
    if (file_status == ChangeStatusAdded) {
      changeset.MarkAsChanged(*new_file, ChangeStatusAdded);
      for (const std::shared_ptr<fileapi::Page>& page : (*manifest)->Pages()) {
        Put(fresh, page);
        changeset.MarkAsChanged(*page, ChangeStatusAdded);
        for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
          Put(fresh, item);
          changeset.MarkAsChanged(*item, ChangeStatusAdded);
        }
      }
      for (const auto& [type, items] : (*manifest)->Shared()) {
        for (const std::shared_ptr<fileapi::SharedItem>& item : items) {
          if (SkipSharedItem(*item, new_version)) continue;
          Put(fresh, item);
          changeset.MarkAsChanged(*item, ChangeStatusAdded);
        }
      }
      for (const auto& [id, resource] : (*manifest)->Resources()) {
        Put(fresh, resource);
        changeset.MarkAsChanged(*resource, ChangeStatusAdded);
      }
      // There is no earlier state to compare with, so the reading of the old tree further down
      // must be passed over.
      continue;
    }

    // Any changed path inside the folder makes the file edited. Marking it first puts it ahead of
    // its own contents in OrderedChanges.
    changeset.MarkAsChanged(*new_file, ChangeStatusEdited);
    for (const std::shared_ptr<fileapi::Page>& page : (*manifest)->Pages()) {
      Put(fresh, page);
      // The page's own status must be recorded before its items are visited, or the call after the
      // item loop would mark a new page as edited.
      if (auto [changed, status] = ObjectChanged(entries, *page); changed) changeset.MarkAsChanged(*page, status);
      bool item_changed = false;
      for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
        Put(fresh, item);
        if (auto [changed, status] = ObjectChanged(entries, *item); changed) {
          changeset.MarkAsChanged(*item, status);
          item_changed = true;
        }
      }
      // A changed item, even one changed only through a dependency, makes its page edited. A page
      // already recorded keeps its status.
      if (item_changed) changeset.MarkAsChanged(*page, ChangeStatusEdited);
    }
    for (const auto& [type, items] : (*manifest)->Shared()) {
      for (const std::shared_ptr<fileapi::SharedItem>& item : items) {
        if (SkipSharedItem(*item, new_version)) continue;
        Put(fresh, item);
        if (auto [changed, status] = ObjectChanged(entries, *item); changed) changeset.MarkAsChanged(*item, status);
      }
    }
    for (const auto& [id, resource] : (*manifest)->Resources()) {
      Put(fresh, resource);
      if (auto [changed, status] = ObjectChanged(entries, *resource); changed) {
        changeset.MarkAsChanged(*resource, status);
      }
    }

    // The second pass finds what the new manifest can no longer show, namely deleted objects. It
    // must follow the first, because it asks which pages are still there.
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> old_file, ReadFile(span_ctx, old_tree, folder, "previous commit"));
    base::Result<std::shared_ptr<fileapi::Manifest>> old_manifest = old_file->Manifest();
    if (!old_manifest) {
      return base::Wrapf(old_manifest.error(), "could not get manifest from previous commit for file {}", folder);
    }
    ObjectsByRef& old = changeset.Objects.Old;
    Put(old, old_file);
    // Other statuses are ignored on this side, as an object that still exists was judged in the
    // first pass.
    auto deleted = [&](fileapi::VarnelObject& object) {
      return ObjectChanged(entries, object).second == ChangeStatusDeleted;
    };
    for (const std::shared_ptr<fileapi::Page>& page : (*old_manifest)->Pages()) {
      Put(old, page);
      // Before version 3, a library page that still exists is not marked as edited merely because
      // it lost an item.
      const bool library_page = new_version < 3 && page->Type() == "library";
      if (deleted(*page)) changeset.MarkAsChanged(*page, ChangeStatusDeleted);
      bool lost_item = false;
      for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
        Put(old, item);
        if (deleted(*item)) {
          changeset.MarkAsChanged(*item, ChangeStatusDeleted);
          lost_item = true;
        }
      }
      if (lost_item) {
        // Suppose a page had items a and b, and b is deleted. If the new manifest still has the
        // page, it counts as edited; if not, it counts as deleted, even when the diff has no entry
        // for the page itself.
        const bool still_there = fresh.contains(ObjRef(*page));
        if (!(library_page && still_there)) {
          changeset.MarkAsChanged(*page, still_there ? ChangeStatusEdited : ChangeStatusDeleted);
        }
      }
    }
    for (const auto& [type, items] : (*old_manifest)->Shared()) {
      for (const std::shared_ptr<fileapi::SharedItem>& item : items) {
        // The test uses the new file's version for old items too, so an upgrade to version 3 does
        // not skip the item on one side only.
        if (SkipSharedItem(*item, new_version)) continue;
        Put(old, item);
        if (deleted(*item)) changeset.MarkAsChanged(*item, ChangeStatusDeleted);
      }
    }
    for (const auto& [id, resource] : (*old_manifest)->Resources()) {
      Put(old, resource);
      if (deleted(*resource)) changeset.MarkAsChanged(*resource, ChangeStatusDeleted);
    }
  }
  return {};
}

// Treats an upgrade as one edit per file and does not look at pages or items. Each file is read
// from both trees, and a failed read on either side ends the build.
base::Error BuildUpgradeChangesetFromDiff(const base::Context& ctx, const storeapi::DiffPtr& diff,
                                          Changeset& changeset, const storeapi::TreePtr& old_tree,
                                          const storeapi::TreePtr& new_tree) {
  auto [span, span_ctx] = StartSpan(ctx, "zubapi.buildUpgradeChangesFromDiff");
  FinishOnExit finish(span);
  changeset.Diff = diff;
  base::Result<DiffEntries> entries = diff->Entries();
  if (!entries) return base::Wrap(entries.error(), "could not get the diff entries");
  for (const std::string& key : FileKeys(*entries)) {
    const std::string folder = key + ".varnel";
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> new_file, ReadFile(span_ctx, new_tree, folder, "new commit"));
    Put(changeset.Objects.New, new_file);
    changeset.MarkAsChanged(*new_file, ChangeStatusEdited);
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::File> old_file, ReadFile(span_ctx, old_tree, folder, "previous commit"));
    // Stored under the new file's reference, so that one key finds both sides whatever reference
    // the old file would give.
    changeset.Objects.Old[ObjRef(*new_file)] = old_file;
  }
  return {};
}

// Chooses between the two builders. The short way needs the upgrade type in the newer commit's
// meta and also a modified meta entry in this diff.
base::Error BuildCommitChangeset(const base::Context& ctx, zub::Commit& older, zub::Commit& newer,
                                 Changeset& changeset, const storeapi::DiffPtr& diff) {
  auto [span, span_ctx] = StartSpan(ctx, "zubpi.buildCommitChangeset");
  FinishOnExit finish(span);
  base::Result<zub::CommitMeta> meta = newer.CommitMeta();
  if (!meta) return base::Wrap(meta.error(), "could not get new commit's meta");
  if (meta->Type == zub::CommitTypeFileUpgraded) {
    base::Result<DiffEntries> entries = diff->Entries();
    if (!entries) return base::Wrap(entries.error(), "could not get diff entries");
    auto it = entries->find(std::string(zub::kCommitMetaEntry));
    // The meta is part of the tree and can be carried along unchanged. Without this test, a commit
    // that merely kept the upgrade type of its parent would be taken for an upgrade.
    if (it != entries->end() && it->second->Status() == storeapi::DeltaModified) {
      return BuildUpgradeChangesetFromDiff(span_ctx, diff, changeset, older.Tree(), newer.Tree());
    }
  }
  return BuildChangesFromDiff(span_ctx, diff, changeset, older.Tree(), newer.Tree());
}

namespace internal {

// Compares the head with the merge base and not with the other branch's latest commit, so work
// done there since the two parted does not appear as a change of this branch.
base::Result<Changeset> ServiceImpl::BranchChangeset(const base::Context& ctx, const BranchPtr& branch) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.BranchChangeset");
  FinishOnExit finish(span);
  const ProjectPtr& project = branch->Project();
  const std::string head_sha = branch->HeadSHA();
  base::Result<CommitPtr> base = branch->MergeBase();
  if (!base) return std::unexpected(base::Wrap(base.error(), "could not get branch merge base"));
  base::Result<CommitPtr> head = project->GetCommit(head_sha);
  if (!head) return std::unexpected(base::Wrapf(head.error(), "could not get branch head sha ({})", head_sha));
  span->SetTag("project-id", project->ID());
  span->SetTag("branch-id", branch->ID);
  span->SetTag("sha", head_sha);
  // The lookup succeeded but found no common commit. The answer is an empty changeset that
  // compares the head with itself, not an error.
  if (!*base) {
    Changeset empty;
    empty.ProjectID = project->ID();
    empty.BranchID = branch->ID;
    empty.SHA = head_sha;
    empty.CompareToSHA = head_sha;
    return empty;
  }
  Changeset changeset = NewChangeset(project->ID(), base->get(), **head);
  changeset.BranchID = branch->ID;
  base::Result<store::storeapi::DiffPtr> diff =
      project->Repo()->DiffCommitToCommit((*base)->StoreCommit(), (*head)->StoreCommit(), nullptr);
  if (!diff) return std::unexpected(base::Wrap(diff.error(), "could not get diff"));
  {
    // The block limits the inner span to the building step: it finishes at the closing brace,
    // before the outer one.
    auto [inner, inner_ctx] = StartSpan(span_ctx, "zubpi.buildBranchChangeset");
    FinishOnExit finish_inner(inner);
    if (base::Error err = BuildChangesFromDiff(inner_ctx, *diff, changeset, changeset.OldTree, changeset.Tree)) {
      return std::unexpected(base::Wrap(err, "could not build branch changeset"));
    }
  }
  return changeset;
}

// Compares a commit with its first parent only, so a merge shows what it brought into the branch
// it was made on.
base::Result<Changeset> ServiceImpl::CommitChangeset(const base::Context& ctx, const CommitPtr& commit) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.CommitChangeset");
  FinishOnExit finish(span);
  const ProjectPtr& project = commit->Project();
  const std::string sha = commit->SHA();
  const std::vector<std::string> parents = commit->ParentSHAs();
  // A first commit has nothing to be compared with and gives an empty changeset; its files are not
  // reported as added.
  if (parents.empty()) {
    Changeset empty;
    empty.ProjectID = project->ID();
    empty.SHA = sha;
    empty.CompareToSHA = sha;
    return empty;
  }
  base::Result<CommitPtr> parent = project->GetCommit(parents.front());
  if (!parent) return std::unexpected(base::Wrapf(parent.error(), "could not get first parent SHA ({})", parents.front()));
  span->SetTag("project-id", project->ID());
  span->SetTag("sha", sha);
  span->SetTag("compare-sha", parents.front());
  Changeset changeset = NewChangeset(project->ID(), parent->get(), *commit);
  base::Result<store::storeapi::DiffPtr> diff =
      project->Repo()->DiffCommitToCommit((*parent)->StoreCommit(), commit->StoreCommit(), nullptr);
  if (!diff) return std::unexpected(base::Wrap(diff.error(), "could not get diff"));
  if (base::Error err = BuildCommitChangeset(span_ctx, **parent, *commit, changeset, *diff)) {
    return std::unexpected(base::Wrap(err, "could not build changeset for commit"));
  }
  return changeset;
}

// Shows uncommitted work against the head of the current branch. The new side is the branch's
// draft when it has one, otherwise the working folder.
base::Result<Changeset> ServiceImpl::WorkingTreeChangeset(const base::Context& ctx, const ProjectPtr& project) {
  auto [span, span_ctx] = StartLoggedSpan(ctx, "zubapi.WorkingTreeChangeset");
  FinishOnExit finish(span);
  base::Result<std::string> current = project->CurrentBranchID();
  if (!current) return std::unexpected(base::Wrap(current.error(), "could not get current branch ID"));
  base::Result<BranchPtr> branch = project->GetBranchWithContext(base::Context::Background(), *current);
  if (!branch) return std::unexpected(base::Wrap(branch.error(), "could not get current branch"));
  const std::string head_sha = (*branch)->HeadSHA();
  span->SetTag("project-id", project->ID());
  span->SetTag("branch-id", *current);
  span->SetTag("compare-sha", head_sha);
  Changeset changeset;
  changeset.ProjectID = project->ID();
  changeset.BranchID = *current;
  // Uncommitted content has no commit of its own, so this fixed value takes the place of its SHA.
  changeset.SHA = kWorkingCopySHA;
  changeset.CompareToSHA = head_sha;
  const store::storeapi::RepositoryPtr& repo = project->Repo();
  base::Result<store::storeapi::BranchPtr> store_branch = repo->GetBranch(*current);
  if (!store_branch) return std::unexpected(base::Wrap(store_branch.error(), "could not get current branch"));
  base::Result<store::storeapi::CommitPtr> head = (*store_branch)->Head();
  if (!head) {
    // A branch whose head is missing or is no valid SHA is reported with the typed error that
    // callers can test for; other failures keep their cause and gain a text.
    if (store::storeapi::IsNotFound(head.error()) || base::Is(head.error(), store::storeapi::ErrInvalidSHA)) {
      return std::unexpected(zub::ErrCommitNotFound);
    }
    return std::unexpected(base::Wrap(head.error(), "could not get head commit"));
  }
  store::storeapi::TreePtr newer;
  // One of the two branches below sets this before it is tested; a draft that cannot be read
  // returns earlier.
  base::Result<store::storeapi::DiffPtr> diff;
  if ((*branch)->HasDraft()) {
    ASSIGN_OR_RETURN(newer, (*branch)->DraftTree(span_ctx));
    // The options hold a pointer to span_ctx, not a copy, so the context has to outlive the diff
    // call.
    const store::storeapi::DiffOpts stops{.Flags = {}, .Paths = {}, .Ctx = &span_ctx};
    diff = repo->DiffTreeToTree((*head)->Tree(), newer, &stops);
  } else {
    newer = repo->WorkingTree();
    // The options belong to this object and are passed by address, so it needs a name here: it
    // must live until the diff call has returned.
    WorkingTreeDiff walk(span_ctx, project);
    diff = repo->DiffCommitToWorkingTree(*head, &walk.opts);
  }
  if (!diff) return std::unexpected(base::Wrap(diff.error(), "could not get diff between branch and working tree"));
  // The trees are stored only after the diff has succeeded, and they are the same two sides that
  // it compared, as the builder requires.
  changeset.Tree = newer;
  changeset.OldTree = (*head)->Tree();
  if (base::Error err = BuildChangesFromDiff(span_ctx, *diff, changeset, changeset.OldTree, changeset.Tree)) {
    return std::unexpected(base::Wrap(err, "could not build changes from diff"));
  }
  return changeset;
}

}  // namespace internal

}  // namespace zubapi

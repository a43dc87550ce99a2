/*
 * Turns the model's branches, commits, files, pages, layers and exported assets into the flat
 * records declared in views.h. Each conversion reads its object through getters, fills a local
 * record and returns it by value. An error is returned in place of the record, so callers don't
 * receive a half-filled one. For files and layers the history comes through a lookup: LookupIn
 * builds one, ApplyHistory asks it, and the two WithHistory functions pass the answer on as text.
 * When there is no answer the text stays empty, and the encoder then leaves out the key.
 */
#include "zub/json/jsonv1/views.h"

#include <cstdio>
#include <utility>

#include "files/fileapi/object.h"
#include "files/fileapi/ref.h"
#include "files/illustrator/reader.h"
#include "zub/branch.h"
#include "zub/branch_meta.h"
#include "zub/project.h"
#include "zub/commit.h"
#include "zub/util/time.h"

namespace zub::json::jsonv1 {

namespace {

namespace fileapi = files::fileapi;

// A text member of a JSON object; empty when absent or not a text.
std::string TextIn(const base::json::Value* object, std::string_view key) {
  // Null is accepted so that the result of a Find can be handed straight in, as NewLayer and
  // NewPage do with "foreignSymbol".
  if (object == nullptr || !object->IsMap()) return {};
  const base::json::Value* v = object->Find(key);
  return v != nullptr && v->IsText() ? v->AsText() : std::string();
}

// A missing member and one of another type both read as 0, without an error. Text is not parsed:
// "x":"12" gives 0, while "x":7.5 gives 7.5.
double NumberIn(const base::json::Map& map, std::string_view key) {
  const base::json::Value* v = map.Find(key);
  return v != nullptr && v->IsNumber() ? v->AsNumber() : 0;
}

// No parent gives an empty text; only a failure to compute the parent becomes an error.
template <class Meta>
base::Result<std::string> ParentID(Meta& meta) {
  ASSIGN_OR_RETURN(std::shared_ptr<BranchMeta> parent, meta.ComputedParentMeta());
  return parent ? parent->ID() : std::string();
}

// The keys that a branch record takes from its metadata alone.
base::Error FillFromMeta(Branch& out, BranchMeta& meta) {
  out.Name = meta.Name();
  out.Description = meta.Description();
  out.UserName = meta.UserName();
  out.UserID = meta.UserID();
  out.Status = meta.Status();
  out.MergeSHA = meta.MergeSHA();
  out.MergedIntoBranchID = meta.MergedIntoBranchID();
  out.DivergedFromBranchId = meta.DivergedFromBranchID();
  out.OriginalStartedAtSha = meta.OriginalStartedAtSHA();
  // These two values are computed and can fail, unlike the plain getters above. An early return
  // leaves the record partly filled, so callers must drop it, as RETURN_IF_ERROR does in both of
  // them.
  ASSIGN_OR_RETURN(out.Parent, ParentID(meta));
  ASSIGN_OR_RETURN(out.StartedAtSHA, meta.ComputedStartedAtSHA());
  return {};
}

// Overwrites both texts when the history knows the object and leaves them untouched otherwise. The
// callers start with empty texts, so an unknown object ends up without the two keys in its JSON.
void ApplyHistory(const HistoryLookup* history, fileapi::VarnelObject& object, std::string& sha,
                  std::string& updated_at) {
  // A null pointer and an empty std::function both mean no history; calling the empty function
  // would throw std::bad_function_call.
  if (history == nullptr || !*history) return;
  if (std::optional<HistoryEntry> entry = (*history)(fileapi::RefKey(object))) {
    sha = entry->SHA;
    updated_at = TimeText(entry->Time);
  }
}

// Without project metadata, or with its library map unset, no file counts as a library.
bool IsLibrary(const zub::ProjectMeta* meta, const std::string& id) {
  return meta != nullptr && meta->Libraries && meta->Libraries->contains(id);
}

}  // namespace

// The result is not empty even for the zero time, so an "updatedAt" that is left out means that no
// time was given, not that the time was zero.
std::string TimeText(const store::storeapi::Timestamp& time) {
  if (time.IsZero()) return "0001-01-01T00:00:00.000Z";
  return util::UTCString(time.When);
}

base::Result<std::optional<Branch>> NewBranch(zub::Branch* branch) {
  if (branch == nullptr) return std::nullopt;
  Branch out;
  out.ID = branch->ID;
  out.ProjectID = branch->Project() ? branch->Project()->ID() : std::string();
  // The branch must have its Meta set, as it is dereferenced here.
  RETURN_IF_ERROR(FillFromMeta(out, *branch->Meta));
  out.CreatedAt = TimeText(branch->CreatedAt());
  out.UpdatedAt = TimeText(branch->UpdatedAt());
  out.Head = branch->HeadSHA();
  return out;
}

base::Result<std::optional<Branch>> NewBranchFromMeta(std::string_view project_id, std::string_view head_sha,
                                                      zub::BranchMeta* meta) {
  if (meta == nullptr) return std::nullopt;
  Branch out;
  out.ID = meta->ID();
  out.ProjectID = project_id;
  out.Head = head_sha;
  // Derived from the head alone: "abc" gives false and "" gives true.
  out.MetaOnly = head_sha.empty();
  out.CreatedAt = TimeText(meta->CreatedAt());
  out.UpdatedAt = TimeText(meta->UpdatedAt());
  RETURN_IF_ERROR(FillFromMeta(out, *meta));
  return out;
}

base::Result<std::vector<Branch>> NewBranches(const std::vector<std::shared_ptr<zub::Branch>>& branches) {
  std::vector<Branch> out;
  out.reserve(branches.size());
  for (const std::shared_ptr<zub::Branch>& branch : branches) {
    ASSIGN_OR_RETURN(std::optional<Branch> view, NewBranch(branch.get()));
    // Null branches are skipped, so the result can be shorter than the input and positions need
    // not match.
    if (view) out.push_back(std::move(*view));
  }
  return out;
}

base::Result<Commit> NewCommit(zub::Commit& commit) {
  ASSIGN_OR_RETURN(zub::CommitMeta meta, commit.CommitMeta());
  Commit out;
  out.SHA = commit.SHA();
  out.UserName = commit.UserName();
  out.UserEmail = commit.UserEmail();
  out.UserID = commit.UserID();
  const std::string message = commit.Message();
  // Only the first blank line splits the message. "Title\n\nSecond\n\nThird" is split at 5: the
  // title is the first 5 characters and the description starts at 7, giving "Second\n\nThird". A
  // message without a blank line is all title.
  if (size_t split = message.find("\n\n"); split != std::string::npos) {
    out.Title = message.substr(0, split);
    out.Description = message.substr(split + 2);
  } else {
    out.Title = message;
  }
  out.Time = TimeText(commit.Time());
  out.Parents = commit.ParentSHAs();
  // The metadata is a local copy, so its texts and lists can be moved out; it must not be read
  // after this.
  out.Type = std::move(meta.Type);
  out.FileIDs = std::move(meta.FileIDs);
  out.SourceBranchID = std::move(meta.SourceBranchID);
  out.SourceBranchName = std::move(meta.SourceBranchName);
  out.DestinationBranchID = std::move(meta.DestinationBranchID);
  out.DestinationBranchName = std::move(meta.DestinationBranchName);
  return out;
}

base::Result<std::vector<Commit>> NewCommits(const std::vector<std::shared_ptr<zub::Commit>>& commits) {
  std::vector<Commit> out;
  out.reserve(commits.size());
  for (const std::shared_ptr<zub::Commit>& commit : commits) {
    // One commit that fails to convert fails the whole list. The pointers must not be null.
    ASSIGN_OR_RETURN(Commit view, NewCommit(*commit));
    out.push_back(std::move(view));
  }
  return out;
}

File NewFile(fileapi::File& file, std::string_view project_id, std::string_view sha, std::string_view last_changed_sha,
             const zub::ProjectMeta* meta, std::string_view updated_at) {
  File out;
  out.ID = file.ID();
  out.Name = file.Name();
  out.Type = file.Type();
  out.IsLibrary = IsLibrary(meta, out.ID);
  // A file may have no info; the two application versions then stay empty and the version stays 0.
  if (std::shared_ptr<fileapi::Info> info = file.Info()) {
    out.ApplicationVersion = info->AppVersion();
    out.ApplicationDocumentVersion = info->AppFileVersion();
    out.Version = info->Version();
  }
  out.ProjectID = project_id;
  out.Sha = sha;
  out.LastChangedAtSHA = last_changed_sha;
  out.UpdatedAt = updated_at;
  return out;
}

File NewFileWithHistory(fileapi::File& file, std::string_view project_id, std::string_view sha,
                        const HistoryLookup* history, const zub::ProjectMeta* meta) {
  // Both texts live until NewFile has copied them from the views it is given; they stay empty when
  // the history has no entry.
  std::string last_sha, updated_at;
  ApplyHistory(history, file, last_sha, updated_at);
  return NewFile(file, project_id, sha, last_sha, meta, updated_at);
}

File NewFileFromInfo(fileapi::Info& info, std::string_view project_id, std::string_view sha,
                     std::string_view last_changed_sha, const zub::ProjectMeta* meta, std::string_view updated_at) {
  File out;
  out.ID = info.ID();
  out.Name = info.Name();
  out.Type = info.Type();
  out.IsLibrary = IsLibrary(meta, out.ID);
  out.ApplicationVersion = info.AppVersion();
  out.ApplicationDocumentVersion = info.AppFileVersion();
  out.Version = info.Version();
  out.ProjectID = project_id;
  out.Sha = sha;
  out.LastChangedAtSHA = last_changed_sha;
  out.UpdatedAt = updated_at;
  return out;
}

std::vector<File> NewFilesFromInfos(const std::vector<std::shared_ptr<fileapi::Info>>& infos) {
  std::vector<File> out;
  out.reserve(infos.size());
  // Infos carry no commit context here, so project and commit are written as empty texts, the two
  // history keys are left out and no file is marked as a library.
  for (const std::shared_ptr<fileapi::Info>& info : infos) out.push_back(NewFileFromInfo(*info, "", "", "", nullptr, ""));
  return out;
}

File NewInfoFromFileAPI(fileapi::File& file) {
  File out;
  out.ID = file.ID();
  out.Name = file.Name();
  out.Type = file.Type();
  if (std::shared_ptr<fileapi::Info> info = file.Info()) {
    out.ApplicationVersion = info->AppVersion();
    out.ApplicationDocumentVersion = info->AppFileVersion();
  }
  // Taken from the file itself and not from its info, so the version is filled even when there is
  // no info.
  out.Version = file.Version();
  return out;
}

base::Result<Layer> NewLayer(fileapi::PageItem& item, std::string_view project_id, std::string_view sha,
                             std::string_view last_changed_sha, std::string_view updated_at) {
  ASSIGN_OR_RETURN(std::shared_ptr<fileapi::ObjectMeta> meta, item.Meta());
  Layer out;
  // A copy held for the whole function, since the "foreignSymbol" pointer taken further down
  // points into it.
  const base::json::Map props = meta->Meta();
  out.X = NumberIn(props, "x");
  out.Y = NumberIn(props, "y");
  out.Width = NumberIn(props, "width");
  out.Height = NumberIn(props, "height");
  std::shared_ptr<fileapi::File> file = item.GetFile();
  // Illustrator artboards stored without bounds: those of their corners.
  if (file && file->Type() == "illustrator" && meta->Type() == "artboard" && !props.Contains("width")) {
    // Best effort: if the bytes can't be read or hold no bounds, the values read above stay and
    // the layer is still returned. Otherwise all four are replaced together, so position and size
    // come from one source.
    if (base::Result<std::string> bytes = item.Bytes()) {
      if (std::optional<base::json::Map> bounds = files::illustrator::artboardBoundsOfText(*bytes)) {
        out.X = NumberIn(*bounds, "x");
        out.Y = NumberIn(*bounds, "y");
        out.Width = NumberIn(*bounds, "width");
        out.Height = NumberIn(*bounds, "height");
      }
    }
  }
  out.ID = item.ID();
  out.Name = meta->Name();
  out.Type = meta->Type();
  out.Version = meta->Version();
  out.FileID = item.FileID();
  std::shared_ptr<fileapi::Page> page = item.Page();
  if (page) out.PageID = page->ID();
  out.Order = item.Order();
  out.ProjectID = project_id;
  out.Sha = sha;
  out.LastChangedAtSHA = last_changed_sha;
  out.UpdatedAt = updated_at;
  if (file && file->Type() == "sketch") {
    const int64_t count = page ? static_cast<int64_t>(page->Items().size()) : 0;
    // Turns the order round within the page: of 5 items, the one at 0 becomes 4 and the one at 4
    // becomes 0. It needs the item's own order, so it must run after that was stored above.
    out.Order = count - out.Order - 1;
    // From file version 3 on the library fields stay empty, and their keys are left out.
    if (file->Version() < 3) {
      const base::json::Value* foreign = props.Find("foreignSymbol");
      out.LibraryID = TextIn(foreign, "libraryId");
      out.LibraryName = TextIn(foreign, "sourceLibraryName");
    }
  }
  return out;
}

base::Result<Layer> NewLayerWithHistory(fileapi::PageItem& item, std::string_view project_id, std::string_view sha,
                                        const HistoryLookup* history) {
  std::string last_sha, updated_at;
  ApplyHistory(history, item, last_sha, updated_at);
  return NewLayer(item, project_id, sha, last_sha, updated_at);
}

base::Result<std::vector<Layer>> NewLayers(const std::vector<std::shared_ptr<fileapi::PageItem>>& items,
                                           std::string_view project_id, std::string_view sha,
                                           const HistoryLookup* history) {
  std::vector<Layer> out;
  out.reserve(items.size());
  for (const std::shared_ptr<fileapi::PageItem>& item : items) {
    ASSIGN_OR_RETURN(Layer layer, NewLayerWithHistory(*item, project_id, sha, history));
    out.push_back(std::move(layer));
  }
  return out;
}

base::Result<std::optional<Page>> NewPage(fileapi::Page* page, std::string_view project_id, std::string_view sha,
                                          const zub::ProjectMeta* meta) {
  if (page == nullptr) return std::nullopt;
  Page out;
  std::shared_ptr<fileapi::File> file = page->GetFile();
  // Such a page gets its name from the library it stands for and not from its own metadata.
  const bool library_page = file && file->Version() < 3 && page->Type() == "library";
  if (library_page) {
    if (meta != nullptr && meta->Libraries) {
      // The project's entry for this page's ID comes first. If it is absent or has an empty name,
      // the loop below searches the items.
      if (auto it = meta->Libraries->find(page->ID()); it != meta->Libraries->end()) out.Name = it->second.Name;
    }
    for (const std::shared_ptr<fileapi::PageItem>& item : page->Items()) {
      // Stops at the first name found, and reads no item at all if the project supplied one. If no
      // item has a name either, it stays empty.
      if (!out.Name.empty()) break;
      base::Result<std::shared_ptr<fileapi::ObjectMeta>> item_meta = item->Meta();
      // An item with unreadable metadata is passed over, as a later one may still give the name.
      // For an ordinary page, below, the same failure is returned.
      if (!item_meta) continue;
      const base::json::Map props = (*item_meta)->Meta();
      out.Name = TextIn(props.Find("foreignSymbol"), "sourceLibraryName");
    }
  } else {
    ASSIGN_OR_RETURN(std::shared_ptr<fileapi::ObjectMeta> page_meta, page->Meta());
    out.Name = page_meta->Name();
  }
  out.ID = page->ID();
  out.Type = page->Type();
  out.Order = page->Order();
  out.FileID = page->FileID();
  out.ProjectID = project_id;
  out.Sha = sha;
  return out;
}

namespace {

// A number as C's printf prints it with `format`, which takes one double.
std::string Printf(const char* format, double value) {
  // Ample for the two formats used here, whose results are as short as "1e+02". A format such as
  // "%f" can need over 300 characters and would be cut off.
  char buf[64];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

Asset NewAsset(const zub::assets::assetapi::Asset& asset, std::string_view project_id, std::string_view sha) {
  // Built in two steps because the metadata repeats the project and commit texts of the finished
  // outer record.
  Asset view{.Path = asset.Path,
             .ProjectID = std::string(project_id),
             .FileID = asset.FileID,
             .LayerID = asset.RootObjectID,
             .SHA = std::string(sha),
             .Metadata = {}};
  view.Metadata = AssetMetadata{.ProjectID = view.ProjectID,
                                .FileID = asset.FileID,
                                .LayerID = asset.RootObjectID,
                                .SHA = view.SHA,
                                .NestedLayerID = asset.ObjectID,
                                .Scale = Printf("%.2g", asset.Scale),
                                .FormatName = asset.IsDefaultVarnelFormat ? "2x" : asset.FormatName,
                                .FileFormat = asset.FileFormat,
                                .NamingScheme = Printf("%.g", asset.NamingScheme),
                                .LayerName = asset.ObjectName,
                                .DefaultVarnelFormat = asset.IsDefaultVarnelFormat,
                                .Error = asset.Error};
  return view;
}

std::vector<Asset> NewAssets(const std::vector<zub::assets::assetapi::Asset>& assets, std::string_view project_id,
                             std::string_view sha) {
  std::vector<Asset> out;
  out.reserve(assets.size());
  for (const zub::assets::assetapi::Asset& a : assets) out.push_back(NewAsset(a, project_id, sha));
  return out;
}

HistoryLookup LookupIn(const objhistory::HistoryPtr& history) {
  // Capturing the pointer by value lets the lookup outlive the caller's variable. The history must
  // not be null, as each call dereferences it.
  return [history](std::string_view key) -> std::optional<HistoryEntry> {
    auto it = history->Objects.find(key);
    if (it == history->Objects.end()) return std::nullopt;
    return HistoryEntry{it->second->SHA, it->second->Time};
  };
}

}  // namespace zub::json::jsonv1

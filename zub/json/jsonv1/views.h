// The flat records through which entities are shown to the outside:
// branches, commits, files, pages, layers, assets, projects, libraries,
// shared items and users. Each is written as one JSON object with its keys in
// the order declared below; the records also decode from the JSON values of
// the web API's answers. Conversions copy what they read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "files/fileapi/file.h"
#include "foundation/api/api.h"
#include "store/storeapi/storeapi.h"
#include "zub/assets/assetapi/assetapi.h"
#include "zub/meta.h"
#include "zub/objhistory/history.h"

namespace zub {
// Declarations are enough here, since the functions below take these types by pointer, reference
// or shared_ptr. Code that uses their members includes the full headers itself.
class Branch;
class BranchMeta;
class Commit;
}  // namespace zub

namespace zub::json::jsonv1 {

using base::json::Field;
using base::json::kOmitEmpty;

// "2006-01-02T15:04:05.000Z"; the zero time is year 1, January 1, midnight.
std::string TimeText(const store::storeapi::Timestamp& time);

using AssetMetadata = foundation::api::AssetMetadata;

// An exported asset of one commit. Project, file, layer and commit appear twice in the JSON, once
// at the top and once inside "metadata"; NewAsset gives both places the same values.
struct Asset {
  std::string Path;
  std::string ProjectID;
  std::string FileID;
  std::string LayerID;
  std::string SHA;
  AssetMetadata Metadata;
};
// The parameter has no name because only its type matters: it selects the overload for Asset. The
// other JSONFields functions work the same way. The order of the arguments is the order of the
// keys, and a member that isn't listed here is neither written nor read, so a new member needs a
// Field as well.
constexpr auto JSONFields(const Asset*) {
  return base::json::Fields(Field{"path", &Asset::Path}, Field{"projectId", &Asset::ProjectID},
                            Field{"fileId", &Asset::FileID}, Field{"layerId", &Asset::LayerID},
                            Field{"sha", &Asset::SHA}, Field{"metadata", &Asset::Metadata});
}

// Inside this namespace plain Branch means this record; the model's class has to be written
// zub::Branch. The same holds for Commit.
struct Branch {
  std::string ID{};
  std::string Name{};
  std::string Description{};
  std::string UserName{};
  std::string UserID{};
  // Both times are texts made by TimeText. A branch whose metadata has no commits shows the zero
  // time here and not an empty text.
  std::string CreatedAt{};
  std::string UpdatedAt{};
  std::string Status{};
  // The ID of the computed parent, empty when there is none.
  std::string Parent{};
  // Computed by the metadata and able to fail, whereas OriginalStartedAtSha is taken over from a
  // plain getter.
  std::string StartedAtSHA{};
  // The model's head in NewBranch, and whatever the caller passes in NewBranchFromMeta, which does
  // not check it.
  std::string Head{};
  std::string MergeSHA{};
  std::string MergedIntoBranchID{};
  std::string DivergedFromBranchId{};
  std::string ProjectID{};
  std::string OriginalStartedAtSha{};
  // Set by NewBranchFromMeta alone; a record from NewBranch keeps false whatever its head is.
  bool MetaOnly = false;
  // Left unset by the conversions here: written as null.
  std::optional<std::vector<std::string>> ChildBranchIDs{};
};
// No field has kOmitEmpty, so all 18 keys are present in every record, and the unset child list
// appears as null. The spelling "childBranchIDs" differs from keys such as "fileIds" elsewhere;
// readers depend on the exact text.
constexpr auto JSONFields(const Branch*) {
  return base::json::Fields(
      Field{"id", &Branch::ID}, Field{"name", &Branch::Name}, Field{"description", &Branch::Description},
      Field{"userName", &Branch::UserName}, Field{"userId", &Branch::UserID}, Field{"createdAt", &Branch::CreatedAt},
      Field{"updatedAt", &Branch::UpdatedAt}, Field{"status", &Branch::Status}, Field{"parent", &Branch::Parent},
      Field{"startedAtSha", &Branch::StartedAtSHA}, Field{"head", &Branch::Head}, Field{"mergeSha", &Branch::MergeSHA},
      Field{"mergedIntoBranchId", &Branch::MergedIntoBranchID},
      Field{"divergedFromBranchId", &Branch::DivergedFromBranchId}, Field{"projectId", &Branch::ProjectID},
      Field{"originalStartedAtSha", &Branch::OriginalStartedAtSha}, Field{"metaOnly", &Branch::MetaOnly},
      Field{"childBranchIDs", &Branch::ChildBranchIDs});
}

// Text and identity come from the commit itself; the type, the file IDs and the source and
// destination branches come from its metadata.
struct Commit {
  std::string SHA;
  std::string UserName;
  std::string UserEmail;
  std::string UserID;
  // The message up to its first blank line, or the whole message if it has none.
  std::string Title;
  // Everything after that first blank line, later blank lines included; empty for a message that
  // is all title.
  std::string Description;
  std::string Time;
  std::vector<std::string> Parents;
  std::string Type;
  // Written as [] when the commit names no files.
  std::vector<std::string> FileIDs;
  std::string SourceBranchID;
  std::string SourceBranchName;
  std::string DestinationBranchID;
  std::string DestinationBranchName;
};
// Nothing is omitted here: a commit without source or destination branches still has those four
// keys, with empty texts.
constexpr auto JSONFields(const Commit*) {
  return base::json::Fields(
      Field{"sha", &Commit::SHA}, Field{"userName", &Commit::UserName}, Field{"userEmail", &Commit::UserEmail},
      Field{"userId", &Commit::UserID}, Field{"title", &Commit::Title}, Field{"description", &Commit::Description},
      Field{"time", &Commit::Time}, Field{"parents", &Commit::Parents}, Field{"type", &Commit::Type},
      Field{"fileIds", &Commit::FileIDs}, Field{"sourceBranchId", &Commit::SourceBranchID},
      Field{"sourceBranchName", &Commit::SourceBranchName}, Field{"destinationBranchId", &Commit::DestinationBranchID},
      Field{"destinationBranchName", &Commit::DestinationBranchName});
}

// Filled from an open file or from its info alone. Which members are set depends on the function
// used, so an empty text can mean "not asked for" as well as "not known".
struct File {
  std::string ID;
  std::string Name;
  std::string Type;
  // True when the project metadata given to the conversion lists this file's ID among its
  // libraries; false if no metadata was given.
  bool IsLibrary = false;
  std::string ApplicationVersion;
  std::string ApplicationDocumentVersion;
  // Stays 0 when NewFile finds no info on the file.
  int64_t Version = 0;
  std::string ProjectID;
  std::string Sha;
  // This and UpdatedAt come from the history, or from the caller of NewFile. They are the only two
  // members whose keys vanish when empty.
  std::string LastChangedAtSHA;
  std::string UpdatedAt;
};
// With both history texts empty the object has nine keys and ends with "sha"; with both set it has
// eleven.
constexpr auto JSONFields(const File*) {
  return base::json::Fields(
      Field{"id", &File::ID}, Field{"name", &File::Name}, Field{"type", &File::Type},
      Field{"isLibrary", &File::IsLibrary}, Field{"applicationVersion", &File::ApplicationVersion},
      Field{"applicationDocumentVersion", &File::ApplicationDocumentVersion}, Field{"version", &File::Version},
      Field{"projectId", &File::ProjectID}, Field{"sha", &File::Sha},
      Field{"lastChangedAtSha", &File::LastChangedAtSHA, kOmitEmpty}, Field{"updatedAt", &File::UpdatedAt, kOmitEmpty});
}

struct Page {
  std::string ID;
  // For a library page of a file below version 3 this is the library's name, and empty if none
  // could be found; otherwise it is the name in the page's metadata.
  std::string Name;
  std::string ProjectID;
  std::string Sha;
  std::string FileID;
  std::string Type;
  // Taken over as the page reports it; it is not turned round as the order of Sketch layers is.
  int64_t Order = 0;
};
constexpr auto JSONFields(const Page*) {
  return base::json::Fields(Field{"id", &Page::ID}, Field{"name", &Page::Name}, Field{"projectId", &Page::ProjectID},
                            Field{"sha", &Page::Sha}, Field{"fileId", &Page::FileID}, Field{"type", &Page::Type},
                            Field{"order", &Page::Order});
}

// One item of a page. Most members are read from the item or its metadata, while project, commit
// and history are passed in by the caller.
struct Layer {
  std::string ID;
  std::string Name;
  std::string Type;
  // The four measures are 0 when the metadata lacks them or holds something other than a number,
  // so 0 does not prove a real measure. Their keys are written even then.
  double Width = 0;
  double Height = 0;
  double X = 0;
  double Y = 0;
  std::string LastChangedAtSHA;
  std::string ProjectID;
  std::string Sha;
  std::string FileID;
  // Empty when the item has no page; the key is then left out.
  std::string PageID;
  std::string UpdatedAt;
  // For Sketch files counted from the other end of the page than the item's own order: in a page
  // of 3, item 0 gets 2.
  int64_t Order = 0;
  // This and LibraryName are set only for Sketch files below version 3 whose item has a
  // "foreignSymbol" with these texts.
  std::string LibraryID;
  std::string LibraryName;
  // The version in the item's own metadata, not that of the file.
  int64_t Version = 0;
};
// Up to five keys can be missing: the two history keys, the page and the two library keys. Readers
// must not expect a fixed set.
constexpr auto JSONFields(const Layer*) {
  return base::json::Fields(
      Field{"id", &Layer::ID}, Field{"name", &Layer::Name}, Field{"type", &Layer::Type},
      Field{"width", &Layer::Width}, Field{"height", &Layer::Height}, Field{"x", &Layer::X}, Field{"y", &Layer::Y},
      Field{"lastChangedAtSha", &Layer::LastChangedAtSHA, kOmitEmpty}, Field{"projectId", &Layer::ProjectID},
      Field{"sha", &Layer::Sha}, Field{"fileId", &Layer::FileID}, Field{"pageId", &Layer::PageID, kOmitEmpty},
      Field{"updatedAt", &Layer::UpdatedAt, kOmitEmpty}, Field{"order", &Layer::Order},
      Field{"libraryId", &Layer::LibraryID, kOmitEmpty}, Field{"libraryName", &Layer::LibraryName, kOmitEmpty},
      Field{"version", &Layer::Version});
}

// The state of a project in brief. No conversion below fills it.
struct Project {
  std::string ID;
  std::string CurrentBranch;
  bool HasChanges = false;
  bool IsUnsynced = false;
};
// The member CurrentBranch is written under "branchId", so a search for one name doesn't find the
// other.
constexpr auto JSONFields(const Project*) {
  return base::json::Fields(Field{"id", &Project::ID}, Field{"branchId", &Project::CurrentBranch},
                            Field{"hasChanges", &Project::HasChanges}, Field{"isUnsynced", &Project::IsUnsynced});
}

// One library entry of the project's record, with its keys and IsExternal.
using LibraryFile = zub::LibraryFile;

// Not the zub::ProjectMeta that the conversions below take, whose library map can be unset. Within
// this namespace the plain name means this record, so those signatures have to spell out zub::.
struct ProjectMeta {
  std::map<std::string, LibraryFile> Libraries;
};
// The libraries become one object with a member per map key. As std::map is sorted, "f1" comes
// before "f2" however they were inserted.
constexpr auto JSONFields(const ProjectMeta*) {
  return base::json::Fields(Field{"libraries", &ProjectMeta::Libraries});
}

// Says where a shared item is found, by project, commit and file, and which library it belongs to,
// if any.
struct SharedItem {
  std::string ProjectID{};
  std::string SHA{};
  std::string FileID{};
  std::string ID{};
  std::string Name{};
  std::string Type{};
  int64_t Version = 0;
  std::string LibraryID{};
  std::string LibraryName{};
};
// Only the two library keys are left out when empty; the others are written even as "" or 0.
constexpr auto JSONFields(const SharedItem*) {
  return base::json::Fields(Field{"projectId", &SharedItem::ProjectID}, Field{"sha", &SharedItem::SHA},
                            Field{"fileId", &SharedItem::FileID}, Field{"id", &SharedItem::ID},
                            Field{"name", &SharedItem::Name}, Field{"type", &SharedItem::Type},
                            Field{"version", &SharedItem::Version},
                            Field{"libraryId", &SharedItem::LibraryID, kOmitEmpty},
                            Field{"libraryName", &SharedItem::LibraryName, kOmitEmpty});
}

// A user as the web API delivers it. The times are kept as the texts received and are not passed
// through TimeText here.
struct User {
  std::string ID;
  std::string Email;
  std::string PrimaryEmailID;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string DeletedAt;
  std::string Username;
  std::string Name;
  std::vector<std::string> OrganizationIDs;
  std::string AvatarURL;
};
// No key is omitted, so a default User encodes with empty texts and [] for the organizations. When
// decoding, absent keys leave the defaults and unknown ones are ignored.
constexpr auto JSONFields(const User*) {
  return base::json::Fields(Field{"id", &User::ID}, Field{"email", &User::Email},
                            Field{"primaryEmailId", &User::PrimaryEmailID}, Field{"createdAt", &User::CreatedAt},
                            Field{"updatedAt", &User::UpdatedAt}, Field{"deletedAt", &User::DeletedAt},
                            Field{"username", &User::Username}, Field{"name", &User::Name},
                            Field{"organizationIds", &User::OrganizationIDs}, Field{"avatarUrl", &User::AvatarURL});
}

// One layer of a collection, pinned to the commit it was added at or
// following the branch's latest commit.
struct CollectionLayer {
  std::string ID{};
  std::string ProjectID{};
  std::string CollectionID{};
  std::string FileID{};
  std::string PageID{};
  std::string LayerID{};
  std::string SHA{};             // the commit the layer was added at
  bool UseLatestCommit = false;  // shown at the branch head while it exists there
  int64_t Order = 0;
};
// UseLatestCommit is written when false too, and "sha" is written whichever way the flag is set.
constexpr auto JSONFields(const CollectionLayer*) {
  return base::json::Fields(Field{"id", &CollectionLayer::ID}, Field{"projectId", &CollectionLayer::ProjectID},
                            Field{"collectionId", &CollectionLayer::CollectionID},
                            Field{"fileId", &CollectionLayer::FileID}, Field{"pageId", &CollectionLayer::PageID},
                            Field{"layerId", &CollectionLayer::LayerID}, Field{"sha", &CollectionLayer::SHA},
                            Field{"useLatestCommit", &CollectionLayer::UseLatestCommit},
                            Field{"order", &CollectionLayer::Order});
}

// A collection of layers that a user of the web service gathered from a
// project's branch, as the web API delivers it.
struct Collection {
  std::string ID{};
  std::string UserID{};
  // The type is qualified because the member has the same name, which would otherwise change what
  // User means within this struct.
  jsonv1::User User{};
  std::string ProjectID{};
  std::string BranchID{};
  std::string BranchHead{};
  std::string Name{};
  std::string Description{};
  int64_t Order = 0;
  std::string ThumbnailCollectionLayerSha{};
  std::string ThumbnailCollectionLayerID{};
  std::string CreatedAt{};
  std::string UpdatedAt{};
  std::string PublishedAt{};
  // Each element is a record of its own, coded by the CollectionLayer fields above.
  std::vector<CollectionLayer> Layers{};
};
// Both "user" and "layers" nest other records, so a change to the keys of User or CollectionLayer
// also changes this object.
constexpr auto JSONFields(const Collection*) {
  return base::json::Fields(Field{"id", &Collection::ID}, Field{"userId", &Collection::UserID},
                            Field{"user", &Collection::User}, Field{"projectId", &Collection::ProjectID},
                            Field{"branchId", &Collection::BranchID}, Field{"branchHead", &Collection::BranchHead},
                            Field{"name", &Collection::Name}, Field{"description", &Collection::Description},
                            Field{"order", &Collection::Order},
                            Field{"thumbnailCollectionLayerSha", &Collection::ThumbnailCollectionLayerSha},
                            Field{"thumbnailCollectionLayerId", &Collection::ThumbnailCollectionLayerID},
                            Field{"createdAt", &Collection::CreatedAt}, Field{"updatedAt", &Collection::UpdatedAt},
                            Field{"publishedAt", &Collection::PublishedAt}, Field{"layers", &Collection::Layers});
}

// Where and when an object last changed, by its reference key; none when the
// history does not hold it.
struct HistoryEntry {
  std::string SHA;
  // Kept as a timestamp; the conversion to text happens when it is applied to a file or layer. A
  // zero time is still an entry and gives the year 1 text.
  store::storeapi::Timestamp Time;
};
using HistoryLookup = std::function<std::optional<HistoryEntry>(std::string_view ref_key)>;
// The records of an object history; the lookup shares it.
HistoryLookup LookupIn(const objhistory::HistoryPtr& history);

// Null for a null branch.
base::Result<std::optional<Branch>> NewBranch(zub::Branch* branch);
// A branch from its metadata alone; "metaOnly" exactly when the head is empty.
base::Result<std::optional<Branch>> NewBranchFromMeta(std::string_view project_id, std::string_view head_sha,
                                                      zub::BranchMeta* meta);
// Keeps the order, leaves out null branches and returns the first error in place of the list.
base::Result<std::vector<Branch>> NewBranches(const std::vector<std::shared_ptr<zub::Branch>>& branches);
// Fails when the commit's metadata can't be read.
base::Result<Commit> NewCommit(zub::Commit& commit);
// Keeps order and length. None of the pointers may be null, and the first failure ends the whole
// list.
base::Result<std::vector<Commit>> NewCommits(const std::vector<std::shared_ptr<zub::Commit>>& commits);

// A null meta means that no library is known. Empty texts for the last change and the time leave
// those keys out.
File NewFile(files::fileapi::File& file, std::string_view project_id, std::string_view sha,
             std::string_view last_changed_sha, const zub::ProjectMeta* meta, std::string_view updated_at);
// Looks up the file's last change and then works as NewFile does. The history may be null or an
// empty function; both give a file without the two history keys.
File NewFileWithHistory(files::fileapi::File& file, std::string_view project_id, std::string_view sha,
                        const HistoryLookup* history, const zub::ProjectMeta* meta);
// The same record as NewFile, for callers that hold only the info and not the file.
File NewFileFromInfo(files::fileapi::Info& info, std::string_view project_id, std::string_view sha,
                     std::string_view last_changed_sha, const zub::ProjectMeta* meta, std::string_view updated_at);
// Keeps order and length, without project, commit, history or library mark. The pointers must not
// be null.
std::vector<File> NewFilesFromInfos(const std::vector<std::shared_ptr<files::fileapi::Info>>& infos);
// Identity and versions only.
File NewInfoFromFileAPI(files::fileapi::File& file);

// Fails only when the item's metadata can't be read; missing measures become 0, and a missing page
// leaves its ID empty.
base::Result<Layer> NewLayer(files::fileapi::PageItem& item, std::string_view project_id, std::string_view sha,
                             std::string_view last_changed_sha, std::string_view updated_at);
// NewLayer with the last change looked up by the item's reference key; the history may be null or
// empty.
base::Result<Layer> NewLayerWithHistory(files::fileapi::PageItem& item, std::string_view project_id,
                                        std::string_view sha, const HistoryLookup* history);
// One layer per item in the order given, which for Sketch runs against the Order values. The first
// failure is returned in place of the list.
base::Result<std::vector<Layer>> NewLayers(const std::vector<std::shared_ptr<files::fileapi::PageItem>>& items,
                                           std::string_view project_id, std::string_view sha,
                                           const HistoryLookup* history);
// The view of an exported asset of one commit: the layer is the top-level
// item that holds the exported one (the nested layer), the layer name the
// exported object's name; the scale has at most two significant digits, the
// naming scheme one, and an asset of the default format is named "2x".
Asset NewAsset(const zub::assets::assetapi::Asset& asset, std::string_view project_id, std::string_view sha);
// NewAsset of each, in order.
std::vector<Asset> NewAssets(const std::vector<zub::assets::assetapi::Asset>& assets, std::string_view project_id,
                             std::string_view sha);
// Null for a null page.
base::Result<std::optional<Page>> NewPage(files::fileapi::Page* page, std::string_view project_id,
                                          std::string_view sha, const zub::ProjectMeta* meta);

}  // namespace zub::json::jsonv1

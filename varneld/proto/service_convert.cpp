/*
 * Copies JSON views and store objects field by field into freshly built protobuf messages returned
 * by value; SetCommit alone writes into a message its caller supplies. Container conversions call
 * the element ones, so a changeset reply runs through NewChangeset and NewChangesetChange down to
 * MapToStruct. Branch status, commit type and entity type names become numbers through tables
 * built from the schema, the one state kept between calls. Failures take two forms: a branch
 * parent that cannot be computed or a metadata map that cannot be converted throws base::Panic,
 * while an unreadable commit record just leaves its fields at their defaults.
 */
#include "varneld/proto/service_convert.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json/encode.h"
#include "files/fileapi/file.h"
#include "varneld/proto/common.pb.h"
#include "zub/branch.h"
#include "zub/commit.h"
#include "zub/meta.h"
#include "zub/project.h"
#include "zub/util/time.h"

namespace varneld::proto {
namespace {

// The number of an enum value's name, 0 for an empty or unknown one. The
// names are read from the enum's descriptor once: a listing asks for one
// per commit, and the descriptor's lookup made a string and hashed it.
template <const google::protobuf::EnumDescriptor* (*Descriptor)()>
int NumberOf(std::string_view name) {
  // Each Descriptor argument instantiates its own function and so its own table. The language runs
  // the initialiser once, on the first call, even when several threads arrive together; afterwards
  // the table is only read, so no lock is needed.
  static const std::vector<std::pair<std::string, int>> kValues = [] {
    const google::protobuf::EnumDescriptor& descriptor = *Descriptor();
    std::vector<std::pair<std::string, int>> values;
    for (int i = 0; i < descriptor.value_count(); ++i) {
      // The index i is the place in the declaration, not the value's number, so the number is
      // stored beside the name. The two can differ wherever the schema leaves gaps.
      values.emplace_back(descriptor.value(i)->name(), descriptor.value(i)->number());
    }
    return values;
  }();
  // A linear scan that compares views without building a string. The match is exact and
  // case-sensitive: "paused" gives 7, "PAUSED" falls through to 0.
  for (const auto& [value_name, number] : kValues) {
    if (value_name == name) return number;
  }
  // 0 is also the number of a real value, such as active or PROJECT_CREATED, so a caller cannot
  // tell an unknown name from that one by the result.
  return 0;
}

}  // namespace

int BranchStatusNumber(std::string_view name) { return NumberOf<varneld::BranchStatus_descriptor>(name); }
int CommitTypeNumber(std::string_view name) { return NumberOf<varneld::CommitMetaType_descriptor>(name); }
int EntityTypeNumber(std::string_view name) { return NumberOf<varneld::EntityType_descriptor>(name); }

std::pair<std::string, std::string> SplitCommitMessage(std::string_view message) {
  // Only the first separator counts, and exactly its two characters are dropped. In
  // "title\n\n\n\nafter two" it is found at 5, so the title is the first 5 characters and the
  // description starts at 7, keeping its own leading "\n\n". A single newline does not split.
  auto at = message.find("\n\n");
  if (at == std::string_view::npos) return {std::string(message), {}};
  return {std::string(message.substr(0, at)), std::string(message.substr(at + 2))};
}

varneld::FetchProgress NewFetchProgress(const desktopapi::apiutil::EntityBeingFetched& entity, int64_t total) {
  varneld::FetchProgress out;
  // The cast keeps the low 32 bits: 7 stays 7, but a total of -1 would be sent as 4294967295.
  // Callers should pass a count from 0 to 4294967295.
  out.set_total_items(static_cast<uint32_t>(total));
  out.set_current_item_type(static_cast<varneld::EntityType>(EntityTypeNumber(entity.Type)));
  out.set_current_item_number(static_cast<uint32_t>(entity.Number));
  out.set_current_item_percent_complete(entity.PercentComplete);
  out.set_current_item_source(entity.Source);
  out.set_current_item_bytes_received(entity.BytesReceived);
  out.set_current_item_rate(entity.Rate);
  out.set_current_item_downloading(entity.Downloading);
  return out;
}

varneld::Project NewProject(const jsonv1::Project& project) {
  varneld::Project out;
  out.set_id(project.ID);
  out.set_current_branch_id(project.CurrentBranch);
  out.set_has_changes(project.HasChanges);
  out.set_is_unsynced(project.IsUnsynced);
  return out;
}

// Not every field of the view travels: StartedAtSHA, MetaOnly and ChildBranchIDs are not copied,
// so the message's started_at_sha and meta_only keep their defaults. An empty or unknown status
// becomes 0, which reads as active.
varneld::Branch NewBranch(const jsonv1::Branch& b) {
  varneld::Branch out;
  out.set_id(b.ID);
  out.set_head(b.Head);
  out.set_name(b.Name);
  out.set_description(b.Description);
  out.set_user_id(b.UserID);
  out.set_user_name(b.UserName);
  out.set_created_at(b.CreatedAt);
  out.set_updated_at(b.UpdatedAt);
  out.set_merge_sha(b.MergeSHA);
  out.set_merged_into_branch_id(b.MergedIntoBranchID);
  out.set_diverged_from_branch_id(b.DivergedFromBranchId);
  out.set_project_id(b.ProjectID);
  out.set_original_started_at_sha(b.OriginalStartedAtSha);
  out.set_status(static_cast<varneld::BranchStatus>(BranchStatusNumber(b.Status)));
  out.set_parent_id(b.Parent);
  return out;
}

varneld::Branch NewZubBranch(zub::Branch& branch) {
  // Asked for before anything is filled in, so a failure throws without a half-built message. The
  // result has two levels: an error, which panics here, and a successful but null parent, which is
  // handled at the end.
  auto parent = branch.Parent();
  if (!parent) {
    throw base::Panic(fmt::format("unable to convert *zub.Branch {} to *proto.Branch due to missing parent: {}",
                                  branch.ID, parent.error().Message()));
  }
  varneld::Branch out;
  out.set_id(branch.ID);
  out.set_head(branch.HeadSHA());
  out.set_name(branch.Name());
  out.set_description(branch.Description());
  out.set_user_id(branch.UserID());
  out.set_user_name(branch.UserName());
  out.set_created_at(jsonv1::TimeText(branch.CreatedAt()));
  out.set_updated_at(jsonv1::TimeText(branch.UpdatedAt()));
  // The fields without an accessor call here are read from the branch's metadata by key. Note the
  // differing names: the key startedAtSha feeds original_started_at_sha, not started_at_sha.
  out.set_merge_sha(branch.Meta->GetString("mergeSha"));
  out.set_merged_into_branch_id(branch.Meta->GetString("mergedIntoBranchId"));
  out.set_diverged_from_branch_id(branch.Meta->GetString("divergedFromBranchId"));
  // A branch may have no project attached; the id is then empty instead of a null pointer being
  // followed.
  out.set_project_id(branch.Project() ? branch.Project()->ID() : std::string());
  out.set_original_started_at_sha(branch.Meta->GetString("startedAtSha"));
  out.set_status(static_cast<varneld::BranchStatus>(BranchStatusNumber(branch.Meta->GetString("status"))));
  // A null parent is a valid answer, as for master, and leaves parent_id empty. The test must
  // stay, since dereferencing it would be undefined.
  if (*parent) out.set_parent_id((*parent)->ID);
  return out;
}

varneld::FetchedEntities NewFetchedEntities(const std::vector<jsonv1::Project>& projects,
                                            const std::vector<jsonv1::Branch>& branches) {
  varneld::FetchedEntities out;
  // add_branches() appends an empty element owned by out and returns a pointer to it; the
  // temporary is then assigned into that slot.
  for (const auto& b : branches) *out.add_branches() = NewBranch(b);
  for (const auto& p : projects) *out.add_projects() = NewProject(p);
  return out;
}

// The target has to be empty. Skipped texts do not clear what was there and the add_ calls append,
// so filling the same message twice would keep stale texts and double the parents and file ids.
void SetCommit(const jsonv1::Commit& c, varneld::Commit& out) {
  // An empty text is left as the empty message holds it: the bytes sent are
  // the same, and on a reply's arena every text set is a string made there
  // and destroyed with it (most commits have no description and no branches).
  if (!c.SHA.empty()) out.set_sha(c.SHA);
  if (!c.UserName.empty()) out.set_user_name(c.UserName);
  if (!c.UserEmail.empty()) out.set_user_email(c.UserEmail);
  if (!c.UserID.empty()) out.set_user_id(c.UserID);
  if (!c.Title.empty()) out.set_title(c.Title);
  if (!c.Description.empty()) out.set_description(c.Description);
  if (!c.Time.empty()) out.set_time(c.Time);
  for (const auto& p : c.Parents) out.add_parents(p);
  // Set without a condition, unlike the texts: an unknown or empty type is written as 0.
  out.set_type(static_cast<varneld::CommitMetaType>(CommitTypeNumber(c.Type)));
  for (const auto& f : c.FileIDs) out.add_file_ids(f);
  if (!c.SourceBranchID.empty()) out.set_source_branch_id(c.SourceBranchID);
  if (!c.SourceBranchName.empty()) out.set_source_branch_name(c.SourceBranchName);
  if (!c.DestinationBranchID.empty()) out.set_destination_branch_id(c.DestinationBranchID);
  if (!c.DestinationBranchName.empty()) out.set_destination_branch_name(c.DestinationBranchName);
}

varneld::Commit NewCommit(const jsonv1::Commit& c) {
  varneld::Commit out;
  SetCommit(c, out);
  return out;
}

// One message per commit at the same index, so callers can pair input and output by position.
std::vector<varneld::Commit> NewCommits(const std::vector<jsonv1::Commit>& commits) {
  std::vector<varneld::Commit> out;
  out.reserve(commits.size());
  for (const auto& c : commits) out.push_back(NewCommit(c));
  return out;
}

varneld::Commit NewCommitFromZub(zub::Commit& commit) {
  varneld::Commit out;
  out.set_sha(commit.SHA());
  out.set_user_name(commit.UserName());
  out.set_user_email(commit.UserEmail());
  out.set_user_id(commit.UserID());
  // The raw message is divided here because a store commit holds one text, whereas the JSON view
  // used by SetCommit already carries title and description apart.
  auto [title, description] = SplitCommitMessage(commit.Message());
  out.set_title(title);
  out.set_description(description);
  out.set_time(zub::util::UTCString(commit.Time().When));
  for (const auto& p : commit.ParentSHAs()) out.add_parents(p);
  // A commit without its record (the project's first, or one written by
  // plain git) keeps type 0 rather than the record's defaults.
  auto has_meta = commit.EntryExists("commit.json");
  // The first test rejects a lookup that failed and must come before the second, which
  // dereferences the answer. Both cases return what git itself supplied: sha, user, message, time
  // and parents.
  if (!has_meta || !*has_meta) return out;
  // If the record exists but cannot be read, the error is dropped and the block skipped, so the
  // caller gets the same message as for a commit without a record. The type is then 0, which is
  // also PROJECT_CREATED.
  if (auto meta = commit.CommitMeta()) {
    for (const auto& f : meta->FileIDs) out.add_file_ids(f);
    out.set_source_branch_id(meta->SourceBranchID);
    out.set_source_branch_name(meta->SourceBranchName);
    out.set_destination_branch_id(meta->DestinationBranchID);
    out.set_destination_branch_name(meta->DestinationBranchName);
    out.set_type(static_cast<varneld::CommitMetaType>(CommitTypeNumber(meta->Type)));
  }
  return out;
}

varneld::File NewFile(const jsonv1::File& f) {
  varneld::File out;
  out.set_id(f.ID);
  out.set_name(f.Name);
  out.set_type(f.Type);
  out.set_is_library(f.IsLibrary);
  out.set_application_version(f.ApplicationVersion);
  out.set_application_document_version(f.ApplicationDocumentVersion);
  // The message holds 32 bits here, so a version outside the int32_t range would not survive the
  // cast. The order and version fields of pages, layers and shared items are narrowed in the same
  // way.
  out.set_version(static_cast<int32_t>(f.Version));
  out.set_project_id(f.ProjectID);
  out.set_sha(f.Sha);
  out.set_last_changed_at_sha(f.LastChangedAtSHA);
  out.set_updated_at(f.UpdatedAt);
  return out;
}

varneld::Page NewPage(const jsonv1::Page& p) {
  varneld::Page out;
  out.set_id(p.ID);
  out.set_name(p.Name);
  out.set_project_id(p.ProjectID);
  out.set_sha(p.Sha);
  out.set_file_id(p.FileID);
  out.set_type(p.Type);
  out.set_order(static_cast<int32_t>(p.Order));
  return out;
}

varneld::Layer NewLayer(const jsonv1::Layer& l) {
  varneld::Layer out;
  out.set_id(l.ID);
  out.set_name(l.Name);
  out.set_type(l.Type);
  out.set_width(l.Width);
  out.set_height(l.Height);
  out.set_x(l.X);
  out.set_y(l.Y);
  out.set_last_changed_at_sha(l.LastChangedAtSHA);
  out.set_project_id(l.ProjectID);
  out.set_sha(l.Sha);
  out.set_file_id(l.FileID);
  out.set_page_id(l.PageID);
  out.set_updated_at(l.UpdatedAt);
  out.set_order(static_cast<int32_t>(l.Order));
  out.set_library_id(l.LibraryID);
  out.set_library_name(l.LibraryName);
  out.set_version(static_cast<int32_t>(l.Version));
  return out;
}

varneld::SharedItem NewSharedItem(const jsonv1::SharedItem& s) {
  varneld::SharedItem out;
  out.set_project_id(s.ProjectID);
  out.set_sha(s.SHA);
  out.set_file_id(s.FileID);
  out.set_id(s.ID);
  out.set_name(s.Name);
  out.set_type(s.Type);
  out.set_version(static_cast<int32_t>(s.Version));
  out.set_library_id(s.LibraryID);
  out.set_library_name(s.LibraryName);
  return out;
}

// Info() may yield nothing. The id, name and version come from the file itself and are still sent;
// the type is then empty and the application versions and original id stay unset.
varneld::FileInfo NewInfoFromFileAPI(files::fileapi::File& file) {
  varneld::FileInfo out;
  auto info = file.Info();
  out.set_id(file.ID());
  out.set_name(file.Name());
  out.set_type(info ? info->Type() : std::string());
  out.set_version(static_cast<int32_t>(file.Version()));
  if (info) {
    out.set_app_file_version(info->AppFileVersion());
    out.set_app_compat_version(info->AppCompatFileVersion());
    out.set_app_version(info->AppVersion());
    out.set_original_id(info->OriginalID());
  }
  return out;
}

std::vector<varneld::FileInfo> NewInfosFromFileAPI(const std::vector<std::shared_ptr<files::fileapi::File>>& files) {
  std::vector<varneld::FileInfo> out;
  out.reserve(files.size());
  // Each pointer is dereferenced unchecked, so the list must not contain null.
  for (const auto& f : files) out.push_back(NewInfoFromFileAPI(*f));
  return out;
}

// Goes by way of JSON text, so that protobuf's own parser builds the nested Value messages. For
// example {"a": [1, "x"]} becomes a field "a" whose list_value holds number_value 1 and
// string_value "x". Struct stores numbers as doubles, so integers lose their separate type on the
// way.
google::protobuf::Struct MapToStruct(const jsonv2::MetaChanges& map) {
  base::json::Map object;
  for (const auto& [key, values] : map) {
    // A fresh list for each key, since it is moved into the object at the end of the turn. A key
    // without values still gets an empty list.
    base::json::List list;
    for (const auto& v : values) list.Append(v);
    object.Set(key, base::json::Value(std::move(list)));
  }
  auto text = base::json::Encode(base::json::Value(std::move(object)));
  // Has to precede the parse below, which dereferences the text.
  if (!text) throw base::Panic("could not encode map to json: " + text.error().Message());
  google::protobuf::Struct out;
  auto status = google::protobuf::util::JsonStringToMessage(*text, &out);
  if (!status.ok()) throw base::Panic("could not decode json to pstruct.Struct: " + std::string(status.message()));
  return out;
}

varneld::ChangesetChange NewChangesetChange(const jsonv2::ChangesetChange& c) {
  varneld::ChangesetChange out;
  out.set_type(c.Type);
  out.set_object_type(c.ObjectType);
  out.set_status(c.Status);
  out.set_has_preview(c.HasPreview);
  out.set_file_id(c.FileID);
  out.set_page_id(c.PageID);
  out.set_layer_id(c.LayerID);
  out.set_object_id(c.ObjectID);
  // mutable_meta() creates the submessage by being called, so it is reached only when the change
  // has metadata. That keeps has_meta() false for a change without any, which differs from a
  // present but empty map.
  if (c.Meta) *out.mutable_meta() = MapToStruct(*c.Meta);
  return out;
}

varneld::Changeset NewChangeset(const jsonv2::Changeset& c) {
  varneld::Changeset out;
  out.set_project_id(c.ProjectID);
  out.set_branch_id(c.BranchID);
  out.set_id(c.ID);
  out.set_sha(c.SHA);
  out.set_compare_to_sha(c.CompareToSHA);
  out.set_additional_size(c.AdditionalSize);
  // A panic from MapToStruct is not caught on the way up: one change whose metadata cannot be
  // converted ends the whole changeset, and with it the whole response.
  for (const auto& change : c.Changes) *out.add_changes() = NewChangesetChange(change);
  return out;
}

varneld::ChangesetResponse NewChangesetResponse(const jsonv2::ChangesetResponse& r) {
  varneld::ChangesetResponse out;
  *out.mutable_changeset() = NewChangeset(r.Changeset);
  for (const auto& f : r.Files) *out.add_files() = NewFile(f);
  for (const auto& p : r.Pages) *out.add_pages() = NewPage(p);
  for (const auto& l : r.Layers) *out.add_layers() = NewLayer(l);
  for (const auto& s : r.SharedData) *out.add_shared_data() = NewSharedItem(s);
  return out;
}

}  // namespace varneld::proto

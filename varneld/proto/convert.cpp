/*
 * Converts the service's protobuf messages to the JSON records and file info used by the rest of
 * the program. Plain messages are copied field by field and cannot fail. Changesets can, because
 * their metadata is a free-form protobuf Struct that is decoded recursively, and a failure there
 * travels up through the change and the changeset to the whole response. Enum values unknown to
 * this build are replaced by a fallback instead of causing a failure.
 */
#include "varneld/proto/convert.h"

#include <fmt/format.h>

#include <string>

#include "files/registry/kinds.h"
#include "varneld/proto/common.pb.h"

namespace varneld::proto {
namespace {

namespace pb = google::protobuf;
using base::json::Value;

// Used only in error texts. A value whose kind was never set is called "nil".
std::string KindName(const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kNullValue:
      return "NullValue";
    case pb::Value::kNumberValue:
      return "NumberValue";
    case pb::Value::kStringValue:
      return "StringValue";
    case pb::Value::kBoolValue:
      return "BoolValue";
    case pb::Value::kStructValue:
      return "StructValue";
    case pb::Value::kListValue:
      return "ListValue";
    case pb::Value::KIND_NOT_SET:
      break;
  }
  return "nil";
}

// Declared ahead because structs and values decode each other recursively.
base::Result<Value> decodeStructValue(const pb::Value& v);

// One value that cannot be decoded fails the entire struct; no partial map is returned.
base::Result<base::json::Map> structToMap(const pb::Struct& s) {
  base::json::Map out;
  for (const auto& [key, value] : s.fields()) {
    auto decoded = decodeStructValue(value);
    if (!decoded) return std::unexpected(decoded.error());
    out.Set(key, std::move(*decoded));
  }
  return out;
}

// Nested structs and lists recurse, so the call depth follows the nesting of the message.
base::Result<Value> decodeStructValue(const pb::Value& v) {
  switch (v.kind_case()) {
    case pb::Value::kNullValue:
      // A protobuf null is a real value and becomes a JSON null, unlike a value with no kind set,
      // which is an error.
      return Value();
    case pb::Value::kNumberValue:
      // Protobuf carries these numbers as doubles, so integers beyond 2^53 may already have lost
      // precision.
      return Value(v.number_value());
    case pb::Value::kStringValue:
      return Value(v.string_value());
    case pb::Value::kBoolValue:
      return Value(v.bool_value());
    case pb::Value::kStructValue: {
      auto map = structToMap(v.struct_value());
      if (!map) return std::unexpected(map.error());
      return Value(std::move(*map));
    }
    case pb::Value::kListValue: {
      base::json::List list;
      for (const pb::Value& element : v.list_value().values()) {
        auto decoded = decodeStructValue(element);
        if (!decoded) return std::unexpected(decoded.error());
        list.Append(std::move(*decoded));
      }
      return Value(std::move(list));
    }
    // There is no default label, so the compiler can warn when a kind is not handled. Both an
    // unset kind and one outside the cases end in the error below.
    case pb::Value::KIND_NOT_SET:
      break;
  }
  return std::unexpected(base::Error::New(fmt::format("protostruct: unknown kind {}", KindName(v))));
}

// The map's order is the view's (its keys in byte order).
base::Result<jsonv2::MetaChanges> structToMapList(const pb::Struct& s) {
  // Metadata has a fixed outer shape: each key must hold a list, while the elements of the list
  // may be of any decodable kind. For example {"a": [1, "x"]} is accepted, and {"a": 1} fails with
  // "wanted slice got NumberValue".
  jsonv2::MetaChanges out;
  for (const auto& [key, value] : s.fields()) {
    if (value.kind_case() != pb::Value::kListValue) {
      return std::unexpected(base::Error::New(fmt::format("protostruct: wanted slice got {}", KindName(value))));
    }
    // The entry is created before its elements are read, so a key with an empty list is kept with
    // an empty vector.
    std::vector<Value>& list = out[key];
    for (const pb::Value& element : value.list_value().values()) {
      auto decoded = decodeStructValue(element);
      if (!decoded) return std::unexpected(decoded.error());
      list.push_back(std::move(*decoded));
    }
  }
  return out;
}


jsonv1::Page NewJSONPage(const varneld::Page& p) {
  // Designated initializers must follow the declaration order of the target struct, here and in
  // the conversions below. A field that is not named silently keeps its default, so a new field
  // has to be added by hand.
  return {.ID = p.id(),
          .Name = p.name(),
          .ProjectID = p.project_id(),
          .Sha = p.sha(),
          .FileID = p.file_id(),
          .Type = p.type(),
          .Order = p.order()};
}

jsonv1::Layer NewJSONLayer(const varneld::Layer& l) {
  return {.ID = l.id(),
          .Name = l.name(),
          .Type = l.type(),
          .Width = l.width(),
          .Height = l.height(),
          .X = l.x(),
          .Y = l.y(),
          .LastChangedAtSHA = l.last_changed_at_sha(),
          .ProjectID = l.project_id(),
          .Sha = l.sha(),
          .FileID = l.file_id(),
          .PageID = l.page_id(),
          .UpdatedAt = l.updated_at(),
          .Order = l.order(),
          .LibraryID = l.library_id(),
          .LibraryName = l.library_name(),
          .Version = l.version()};
}

jsonv1::SharedItem NewJSONSharedItem(const varneld::SharedItem& s) {
  return {.ProjectID = s.project_id(),
          .SHA = s.sha(),
          .FileID = s.file_id(),
          .ID = s.id(),
          .Name = s.name(),
          .Type = s.type(),
          .Version = s.version(),
          .LibraryID = s.library_id(),
          .LibraryName = s.library_name()};
}

}  // namespace

jsonv1::File NewJSONFile(const varneld::File& f) {
  return {.ID = f.id(),
          .Name = f.name(),
          .Type = f.type(),
          .IsLibrary = f.is_library(),
          .ApplicationVersion = f.application_version(),
          .ApplicationDocumentVersion = f.application_document_version(),
          .Version = f.version(),
          .ProjectID = f.project_id(),
          .Sha = f.sha(),
          .LastChangedAtSHA = f.last_changed_at_sha(),
          .UpdatedAt = f.updated_at()};
}

std::shared_ptr<files::fileapi::Info> NewFileAPIInfo(const varneld::FileInfo& msg) {
  // Versions 0 to 2 are built as 2 and everything else as 3, negative numbers included: 1 gives 2,
  // while 5 and -1 both give 3.
  int64_t version = msg.version() >= 0 && msg.version() <= 2 ? 2 : 3;
  auto file = files::registry::NewFile(version);
  // Both versions are always buildable.
  std::shared_ptr<files::fileapi::Info> info = (*file)->Info();
  info->SetID(msg.id())
      .SetName(msg.name())
      .SetType(msg.type())
      .SetAppFileVersion(msg.app_file_version())
      .SetAppCompatFileVersion(msg.app_compat_version())
      .SetAppVersion(msg.app_version())
      .SetOriginalID(msg.original_id());
  return info;
}

jsonv1::Branch NewJSONBranch(const varneld::Branch& b) {
  // A status number that the enum does not know is shown as "active". The check is needed because
  // the generated name function returns an empty string for unknown numbers.
  std::string status = varneld::BranchStatus_IsValid(b.status())
                           ? varneld::BranchStatus_Name(static_cast<varneld::BranchStatus>(b.status()))
                           : std::string("active");
  // The started-at commit and the metadata-only flag are copied too, so that a
  // branch shown through the service prints as one shown in-process.
  return {.ID = b.id(),
          .Name = b.name(),
          .Description = b.description(),
          .UserName = b.user_name(),
          .UserID = b.user_id(),
          .CreatedAt = b.created_at(),
          .UpdatedAt = b.updated_at(),
          .Status = std::move(status),
          .Parent = b.parent_id(),
          .StartedAtSHA = b.started_at_sha(),
          .Head = b.head(),
          .MergeSHA = b.merge_sha(),
          .MergedIntoBranchID = b.merged_into_branch_id(),
          .DivergedFromBranchId = b.diverged_from_branch_id(),
          .ProjectID = b.project_id(),
          .OriginalStartedAtSha = b.original_started_at_sha(),
          .MetaOnly = b.meta_only()};
}

// Fills a record supplied by the caller, so it can also serve a larger record that contains a
// commit. Fields not assigned here keep the values they had.
void CopyJSONCommit(const varneld::Commit& c, jsonv1::Commit& out) {
  out.SHA = c.sha();
  out.UserName = c.user_name();
  out.UserEmail = c.user_email();
  out.UserID = c.user_id();
  out.Title = c.title();
  out.Description = c.description();
  out.Time = c.time();
  // Assigning replaces what the caller's record held, so filling the same record twice does not
  // accumulate parents. The file IDs below are handled the same way.
  out.Parents.assign(c.parents().begin(), c.parents().end());
  if (varneld::CommitMetaType_IsValid(c.type())) {
    out.Type = varneld::CommitMetaType_Name(static_cast<varneld::CommitMetaType>(c.type()));
  } else {
    // An unknown type is kept as its decimal number, so the information is not lost; a branch
    // status, in contrast, falls back to a fixed name.
    out.Type = std::to_string(c.type());
  }
  out.FileIDs.assign(c.file_ids().begin(), c.file_ids().end());
  out.SourceBranchID = c.source_branch_id();
  out.SourceBranchName = c.source_branch_name();
  out.DestinationBranchID = c.destination_branch_id();
  out.DestinationBranchName = c.destination_branch_name();
}

jsonv1::Commit NewJSONCommit(const varneld::Commit& c) {
  jsonv1::Commit out;
  CopyJSONCommit(c, out);
  return out;
}

base::Result<jsonv2::ChangesetChange> NewJSONChangesetChange(const varneld::ChangesetChange& c) {
  jsonv2::ChangesetChange out{.Type = c.type(),
                              .ObjectType = c.object_type(),
                              .Status = c.status(),
                              .HasPreview = c.has_preview(),
                              .FileID = c.file_id(),
                              .PageID = c.page_id(),
                              .LayerID = c.layer_id(),
                              .ObjectID = c.object_id()};
  // Without metadata on the message, Meta keeps its default and nothing is decoded.
  if (c.has_meta()) {
    auto meta = structToMapList(c.meta());
    if (!meta) return std::unexpected(meta.error());
    out.Meta = std::move(*meta);
  }
  return out;
}

base::Result<jsonv2::Changeset> NewJSONChangeset(const varneld::Changeset& c) {
  jsonv2::Changeset out{.ProjectID = c.project_id(),
                        .BranchID = c.branch_id(),
                        .ID = c.id(),
                        .SHA = c.sha(),
                        .CompareToSHA = c.compare_to_sha(),
                        .AdditionalSize = c.additional_size()};
  out.Changes.reserve(c.changes_size());
  // Changes keep their order, and the first one that cannot be converted fails the whole
  // changeset.
  for (const varneld::ChangesetChange& change : c.changes()) {
    auto converted = NewJSONChangesetChange(change);
    if (!converted) return std::unexpected(converted.error());
    out.Changes.push_back(std::move(*converted));
  }
  return out;
}

base::Result<jsonv2::ChangesetResponse> NewJSONChangesetResponse(const varneld::ChangesetResponse& r) {
  // The presence check has to come first, because the protobuf getter returns a default instance
  // for an absent message, and a broken response would then look like an empty changeset.
  if (!r.has_changeset()) return std::unexpected(base::Error::New("broken changeset response: no changeset"));
  jsonv2::ChangesetResponse out;
  auto changeset = NewJSONChangeset(r.changeset());
  if (!changeset) return std::unexpected(changeset.error());
  out.Changeset = std::move(*changeset);
  // These conversions cannot fail, so once the changeset is converted the response is certain to
  // succeed. Each list keeps the order of the message.
  for (const auto& f : r.files()) out.Files.push_back(NewJSONFile(f));
  for (const auto& p : r.pages()) out.Pages.push_back(NewJSONPage(p));
  for (const auto& l : r.layers()) out.Layers.push_back(NewJSONLayer(l));
  for (const auto& s : r.shared_data()) out.SharedData.push_back(NewJSONSharedItem(s));
  return out;
}

}  // namespace varneld::proto

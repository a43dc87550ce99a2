// The JSON form of a changeset: a header, one record per changed object and
// the views of every file, page, layer and shared item the records name. The
// programs print it, the derived-data cache stores it and the plug-ins read
// it, so its keys and their order are fixed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "files/fileapi/types.h"
#include "zub/json/jsonv1/views.h"

namespace zub::json::jsonv2 {

using base::json::Field;
using base::json::kOmitEmpty;

// Metadata key to [old value, new value]; a side without the key is null.
using MetaChanges = std::map<std::string, std::vector<base::json::Value>>;

struct ChangesetChange {
  std::string Type{};  // "file", "page", "layer", "shared-item" or "resource"
  files::fileapi::ObjectType ObjectType{};
  std::string Status{};
  bool HasPreview = false;
  // Null in resource records.
  std::optional<MetaChanges> Meta{};
  std::string FileID{};
  std::string PageID{};
  std::string LayerID{};
  std::string ObjectID{};
  // What kind of item the record was made from; for the builder only, never
  // written.
  std::string ItemKind{};
};
constexpr auto JSONFields(const ChangesetChange*) {
  return base::json::Fields(
      Field{"type", &ChangesetChange::Type}, Field{"objectType", &ChangesetChange::ObjectType},
      Field{"status", &ChangesetChange::Status}, Field{"hasPreview", &ChangesetChange::HasPreview},
      Field{"meta", &ChangesetChange::Meta}, Field{"fileId", &ChangesetChange::FileID},
      Field{"pageId", &ChangesetChange::PageID, kOmitEmpty}, Field{"layerId", &ChangesetChange::LayerID, kOmitEmpty},
      Field{"objectId", &ChangesetChange::ObjectID});
}

struct Changeset {
  std::string ProjectID{};
  std::string BranchID{};  // empty in a commit changeset
  std::string ID{};
  std::string SHA{};  // "WorkingCopySHA" for the uncommitted state
  std::string CompareToSHA{};
  std::vector<ChangesetChange> Changes{};  // written as [] when empty
  int64_t AdditionalSize = 0;            // bytes of added resources
};
constexpr auto JSONFields(const Changeset*) {
  return base::json::Fields(Field{"projectId", &Changeset::ProjectID}, Field{"branchId", &Changeset::BranchID},
                            Field{"id", &Changeset::ID}, Field{"sha", &Changeset::SHA},
                            Field{"compareToSha", &Changeset::CompareToSHA}, Field{"changes", &Changeset::Changes},
                            Field{"additionalSize", &Changeset::AdditionalSize, kOmitEmpty});
}

struct ChangesetResponse {
  jsonv2::Changeset Changeset;
  std::vector<jsonv1::File> Files;
  std::vector<jsonv1::Page> Pages;
  std::vector<jsonv1::Layer> Layers;
  std::vector<jsonv1::SharedItem> SharedData;
};
constexpr auto JSONFields(const ChangesetResponse*) {
  return base::json::Fields(
      Field{"changeset", &ChangesetResponse::Changeset}, Field{"files", &ChangesetResponse::Files, kOmitEmpty},
      Field{"pages", &ChangesetResponse::Pages, kOmitEmpty}, Field{"layers", &ChangesetResponse::Layers, kOmitEmpty},
      Field{"sharedData", &ChangesetResponse::SharedData, kOmitEmpty});
}

}  // namespace zub::json::jsonv2

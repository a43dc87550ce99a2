/*
 * Checks commit type names against a fixed list and stores the two metadata records by encoding
 * each to JSON in memory, then handing the bytes to the tree writer.
 */
#include "zub/meta.h"

#include <array>

namespace zub {

bool CommitTypeValid(std::string_view type) {
  static constexpr std::array<std::string_view, 12> kValid = {
      CommitTypeProjectCreated, CommitTypeFileAdded,    CommitTypeFileRenamed,   CommitTypeFileDeleted,
      CommitTypeFileReplaced,   CommitTypeFileUpgraded, CommitTypeLibraryAdded,  CommitTypeLibraryRemoved,
      CommitTypeRestore,        CommitTypeUpdate,       CommitTypeMerge,         CommitTypeNormal,
  };
  // The match is exact and case-sensitive: "MERGE" passes, while "merge" and an empty type fall
  // through to false.
  for (std::string_view valid : kValid) {
    if (type == valid) return true;
  }
  return false;
}

base::Error CommitMeta::WriteToTree(store::storeapi::TreeWriter& writer) const {
  base::Result<std::string> bytes = base::json::EncodeRecord(*this);
  // Returning here leaves the writer untouched when encoding fails.
  if (!bytes) return base::Wrap(bytes.error(), "could not marshal new commit meta");
  return writer.WriteBlob(kCommitMetaEntry, *bytes);
}

base::Error ProjectMeta::WriteToTree(store::storeapi::TreeWriter& writer) const {
  base::Result<std::string> bytes = base::json::EncodeRecord(*this);
  if (!bytes) return base::Wrap(bytes.error(), "could not marshal new project meta");
  // A failure to write comes back unwrapped, unlike an encoding failure.
  return writer.WriteBlob(kProjectMetaEntry, *bytes);
}

}  // namespace zub

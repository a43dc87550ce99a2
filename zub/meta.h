// The records a commit carries at the root of its tree: commit.json (what the
// commit records) and project.json (the libraries the project's files use).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "store/storeapi/storeapi.h"

namespace zub {

inline constexpr std::string_view kCommitMetaEntry = "commit.json";
inline constexpr std::string_view kProjectMetaEntry = "project.json";

// What a commit records.
using CommitType = std::string;
inline constexpr std::string_view CommitTypeProjectCreated = "PROJECT_CREATED";
inline constexpr std::string_view CommitTypeFileAdded = "FILE_ADDED";
inline constexpr std::string_view CommitTypeFileRenamed = "FILE_RENAMED";
inline constexpr std::string_view CommitTypeFileDeleted = "FILE_DELETED";
inline constexpr std::string_view CommitTypeFileReplaced = "FILE_REPLACED";
inline constexpr std::string_view CommitTypeFileUpgraded = "FILE_UPGRADED";
inline constexpr std::string_view CommitTypeLibraryAdded = "LIBRARY_ADDED";
inline constexpr std::string_view CommitTypeLibraryRemoved = "LIBRARY_REMOVED";
inline constexpr std::string_view CommitTypeFileLibrariesUpdated = "FILE_LIBRARIES_UPDATED";
inline constexpr std::string_view CommitTypeRestore = "RESTORE";
inline constexpr std::string_view CommitTypeUpdate = "UPDATE";
inline constexpr std::string_view CommitTypeMerge = "MERGE";
inline constexpr std::string_view CommitTypeDraft = "DRAFT";
// A commit without a type; read, never written.
inline constexpr std::string_view CommitTypeNormal = "NORMAL";

// True for twelve of the types: not for "DRAFT", "FILE_LIBRARIES_UPDATED" or
// any other text.
bool CommitTypeValid(std::string_view type);

struct CommitMeta {
  CommitType Type{};
  std::vector<std::string> FileIDs{};
  std::string SourceBranchID{};
  std::string SourceBranchName{};
  std::string SourceSHA{};
  std::string DestinationBranchID{};
  std::string DestinationBranchName{};
  std::string StartedAtSHA{};

  // Writes the compact record, without a line feed, as the root blob
  // "commit.json".
  [[nodiscard]] base::Error WriteToTree(store::storeapi::TreeWriter& writer) const;
};

constexpr auto JSONFields(const CommitMeta*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"type", &CommitMeta::Type}, Field{"fileIds", &CommitMeta::FileIDs, kOmitEmpty},
                            Field{"sourceBranchId", &CommitMeta::SourceBranchID, kOmitEmpty},
                            Field{"sourceBranchName", &CommitMeta::SourceBranchName, kOmitEmpty},
                            Field{"sourceSha", &CommitMeta::SourceSHA, kOmitEmpty},
                            Field{"destinationBranchId", &CommitMeta::DestinationBranchID, kOmitEmpty},
                            Field{"destinationBranchName", &CommitMeta::DestinationBranchName, kOmitEmpty},
                            Field{"startedAtSha", &CommitMeta::StartedAtSHA, kOmitEmpty});
}

// A library that the project's files use.
struct LibraryFile {
  std::string FileID{};
  std::string Name{};
  std::string Type{};
  std::string ProjectID{};
  std::string ProjectName{};
  std::string BranchID{};
  std::string BranchName{};

  // From another project.
  bool IsExternal() const { return !ProjectID.empty(); }
};

constexpr auto JSONFields(const LibraryFile*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  return base::json::Fields(Field{"fileId", &LibraryFile::FileID}, Field{"name", &LibraryFile::Name, kOmitEmpty},
                            Field{"type", &LibraryFile::Type, kOmitEmpty},
                            Field{"projectId", &LibraryFile::ProjectID, kOmitEmpty},
                            Field{"projectName", &LibraryFile::ProjectName, kOmitEmpty},
                            Field{"branchId", &LibraryFile::BranchID, kOmitEmpty},
                            Field{"branchName", &LibraryFile::BranchName, kOmitEmpty});
}

struct ProjectMeta {
  // By library file id; a map never made is written as null, an empty one
  // as {}.
  std::optional<std::map<std::string, LibraryFile>> Libraries;

  // Writes the record as the root blob "project.json".
  [[nodiscard]] base::Error WriteToTree(store::storeapi::TreeWriter& writer) const;
};

constexpr auto JSONFields(const ProjectMeta*) {
  using base::json::Field;
  return base::json::Fields(Field{"libraries", &ProjectMeta::Libraries});
}

}  // namespace zub

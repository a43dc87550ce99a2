// File references: one file of one branch at one commit, and their text keys.
//
// Serialised, a reference is {"projectId", "branchId", "fileId", "sha"} in
// that order. A file key is "p:<project id>,b:<branch id>,f:<file id>,s:<sha>"; the
// legacy key, which older plug-ins still register under, joins the same ids
// (and optionally the SHA) with "_", the branch id perhaps holding "_" itself.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace foundation::fileutil {

inline const base::Error ErrFileKeyInvalid = base::Error::New("file key is invalid");
inline const base::Error ErrInvalidProjectID = base::Error::New("invalid project id, must be a uuid");
inline const base::Error ErrInvalidFileID = base::Error::New("invalid file id, must be a uuid");

struct FileRef {
  std::string ProjectID;  // "projectId"
  std::string BranchID;   // "branchId"; never validated
  std::string FileID;     // "fileId"
  std::string SHA;        // "sha": a commit SHA, "HEAD" or "WorkingCopySHA"

  // The file key; "HEAD" stands for an empty SHA. Fields are written as they are.
  std::string Key() const;
  // "p:<project id>,b:<branch id>".
  std::string ScopeKey() const;
  // True unless the SHA is exactly "WorkingCopySHA".
  bool ReadOnly() const;

  bool operator==(const FileRef&) const = default;
};

constexpr auto JSONFields(const FileRef*) {
  using base::json::Field;
  return base::json::Fields(Field{"projectId", &FileRef::ProjectID}, Field{"branchId", &FileRef::BranchID},
                            Field{"fileId", &FileRef::FileID}, Field{"sha", &FileRef::SHA});
}

// Trims the four values, requires UUIDs for the project and file ids (kept as
// given, not normalised) and makes an empty SHA "HEAD".
base::Result<FileRef> NewFileRefWithSHA(std::string_view project_id, std::string_view branch_id,
                                        std::string_view file_id, std::string_view sha);
// Parses a file key; a text of fewer than three ","-parts is a legacy key.
base::Result<FileRef> NewFileRefFromKey(std::string_view key);
base::Result<FileRef> NewFileRefFromLegacyKey(std::string_view key);

// A UUID in any of its text forms: 36 characters with hyphens, 32 digits
// without, either in braces, or either behind "urn:uuid:"; digits in either case.
bool IsUUID(std::string_view text);

// Replaces every "/", "\", ":" and "." by "-", in one pass, for ids and
// branch names used inside file names.
class Replacer {
 public:
  std::string Replace(std::string_view text) const;
};
inline constexpr Replacer FilenameReplacer;

}  // namespace foundation::fileutil

// The working-copy metadata of a document on disk: where it came from
// (project, branch, document, commit), the SHA of its stored tree, its names
// and whether it is a read-only view. Both document models implement it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "files/fileapi/types.h"

namespace files::fileapi {

class Metadata {
 public:
  virtual ~Metadata() = default;

  virtual std::string BranchID() const = 0;
  virtual std::string BranchName() const = 0;
  virtual std::string FileID() const = 0;
  virtual std::string FileTreeSHA() const = 0;
  virtual std::string Name() const = 0;
  virtual std::string ProjectID() const = 0;
  virtual std::string ProjectName() const = 0;
  virtual std::string SHA() const = 0;
  virtual bool ReadOnly() const = 0;
  // The own-format version of the document (2 or 3; 0 when unknown).
  virtual int64_t Version() const = 0;

  virtual Metadata& SetBranchID(std::string_view id) = 0;
  virtual Metadata& SetBranchName(std::string_view name) = 0;
  virtual Metadata& SetFileID(std::string_view id) = 0;
  virtual Metadata& SetFileTreeSHA(std::string_view sha) = 0;
  virtual Metadata& SetName(std::string_view name) = 0;
  virtual Metadata& SetProjectID(std::string_view id) = 0;
  virtual Metadata& SetProjectName(std::string_view name) = 0;
  virtual Metadata& SetSHA(std::string_view sha) = 0;
  virtual Metadata& SetReadOnly(bool read_only) = 0;
  virtual Metadata& SetVersion(int64_t version) = 0;

  // Same project, branch, commit, document, tree SHA, name and read-only flag;
  // versions, display names of project and branch and deprecated fields do
  // not count. `other` may be of either model; a null `other` is unequal.
  virtual bool Equals(const Metadata* other) const = 0;
  // Every field under its stored key with its own type (text, bool, integer).
  // Null when there is no record behind this handle.
  virtual base::json::Value Map() const = 0;
  // The entries of Map() as texts ("true"/"false", decimal integers); empty
  // when there is no record.
  virtual std::map<std::string, std::string> MapString() const = 0;
  // The compact JSON form of the record; "null" without a record.
  [[nodiscard]] virtual base::Result<std::string> MarshalJSON() const = 0;
  // Replaces the held record by a new one filled from `map`.
  virtual Metadata& ReadFromMap(const base::json::Map& map) = 0;
  // A record is held and project, branch, document and name are all set.
  virtual bool Valid() const = 0;
};

// An optional capability of a Metadata, found with dynamic_cast: fills the
// deprecated fields that older readers of the attributes still look at.
class LegacyMetadata {
 public:
  virtual ~LegacyMetadata() = default;
  // `save_path`: the document's file inside the project's repository folder.
  virtual void SetLegacyValues(std::string_view save_path) = 0;
};

}  // namespace files::fileapi

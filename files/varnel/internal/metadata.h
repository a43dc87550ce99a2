// The working-copy metadata record that both models of the own format share,
// its map, JSON and extended-attribute forms, and the wrapper through which
// documents hand it out. varnelv2 and varnelv3 expose it under their names.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "files/fileapi/metadata.h"

namespace files::varnel::internal {

// Attribute names are this prefix followed by the field's JSON key.
inline constexpr std::string_view kXattrPrefix = "com.varnelapp.metadata.";

struct MetadataRecord {
  std::string BranchID;
  std::string BranchName;
  std::string FileID;
  std::string FileTreeSHA;
  std::string Name;
  std::string ProjectID;
  std::string ProjectName;
  bool ReadOnly = false;
  std::string SHA;
  int64_t Version = 0;
  // Deprecated spellings still read and written by older programs.
  std::string BaseSHADeprecated;
  std::string FileTreeSHADeprecated;
  std::string SavePathDeprecated;
  int64_t VersionDeprecated = 0;

  // ProjectID, BranchID, FileID and Name are all set.
  bool IsValid() const;
  // Every field under its JSON key with its own type; the deprecated ones
  // only when not empty or 0.
  base::json::Map Map() const;
  // Map() with every value as text.
  std::map<std::string, std::string> MapString() const;
};

// The JSON form (a record of base/json/record.h): members in field order,
// the deprecated ones only when set.
constexpr auto JSONFields(const MetadataRecord*) {
  using base::json::Field;
  using base::json::kOmitEmpty;
  using R = MetadataRecord;
  return base::json::Fields(
      Field{"branchId", &R::BranchID}, Field{"branchName", &R::BranchName}, Field{"fileId", &R::FileID},
      Field{"fileTreeSha", &R::FileTreeSHA}, Field{"name", &R::Name}, Field{"projectId", &R::ProjectID},
      Field{"projectName", &R::ProjectName}, Field{"readOnly", &R::ReadOnly}, Field{"sha", &R::SHA},
      Field{"version", &R::Version}, Field{"baseSHA", &R::BaseSHADeprecated, kOmitEmpty},
      Field{"fileTreeSHA", &R::FileTreeSHADeprecated, kOmitEmpty},
      Field{"savePath", &R::SavePathDeprecated, kOmitEmpty},
      Field{"varnelFileVersion", &R::VersionDeprecated, kOmitEmpty});
}

// Moves deprecated fields into the current ones; records of version 3 and
// later are left alone. A null record is fine.
void HandleLegacyMetadata(MetadataRecord* record);
// A new record from a map: values of the field's own type are taken; integer
// fields also take doubles (truncated) and decimal texts; the rest is ignored.
std::shared_ptr<MetadataRecord> NewMetadataFromMap(const base::json::Map& map);
// The record behind the file's attributes, deprecated fields moved. A file
// system without extended attributes gives an empty record.
[[nodiscard]] base::Result<std::shared_ptr<MetadataRecord>> ReadRecordFromXattrs(const std::filesystem::path& path);
// Sets one attribute for each entry of `metadata.MapString()`; attributes of
// other names stay. Fails where the file system keeps no user attributes.
[[nodiscard]] base::Error WriteXattrMetadata(const std::filesystem::path& path, const fileapi::Metadata& metadata);

// The Metadata handle around a record, shared with whoever made it. A wrapper
// without a record answers empty values and ignores setters.
class MetadataWrapper : public fileapi::Metadata {
 public:
  explicit MetadataWrapper(std::shared_ptr<MetadataRecord> record) : record_(std::move(record)) {}

  // The record behind the wrapper (may be null).
  const std::shared_ptr<MetadataRecord>& Record() const { return record_; }

  std::string BranchID() const override;
  std::string BranchName() const override;
  std::string FileID() const override;
  std::string FileTreeSHA() const override;
  std::string Name() const override;
  std::string ProjectID() const override;
  std::string ProjectName() const override;
  std::string SHA() const override;
  bool ReadOnly() const override;
  int64_t Version() const override;

  MetadataWrapper& SetBranchID(std::string_view id) override;
  MetadataWrapper& SetBranchName(std::string_view name) override;
  MetadataWrapper& SetFileID(std::string_view id) override;
  MetadataWrapper& SetFileTreeSHA(std::string_view sha) override;
  MetadataWrapper& SetName(std::string_view name) override;
  MetadataWrapper& SetProjectID(std::string_view id) override;
  MetadataWrapper& SetProjectName(std::string_view name) override;
  MetadataWrapper& SetSHA(std::string_view sha) override;
  MetadataWrapper& SetReadOnly(bool read_only) override;
  MetadataWrapper& SetVersion(int64_t version) override;

  bool Equals(const fileapi::Metadata* other) const override;
  base::json::Value Map() const override;
  std::map<std::string, std::string> MapString() const override;
  base::Result<std::string> MarshalJSON() const override;
  MetadataWrapper& ReadFromMap(const base::json::Map& map) override;
  bool Valid() const override;

 protected:
  std::shared_ptr<MetadataRecord> record_;
};

// A new record holding the ten current fields of any implementation's
// metadata (the deprecated ones stay empty).
std::shared_ptr<MetadataRecord> RecordFrom(const fileapi::Metadata& metadata);

// Fills the deprecated fields for older readers (version 1 and 2 records).
void SetLegacyValues(MetadataRecord* record, std::string_view save_path);

// The functions that every version's metadata gives as they are.
namespace version_metadata {
using internal::HandleLegacyMetadata;
using internal::NewMetadataFromMap;
using internal::WriteXattrMetadata;
}  // namespace version_metadata

// What a version's metadata gives over its wrapper `Wrapper`; `kVersion` is
// the version of the records its documents make.
template <class Wrapper, int64_t kVersion>
struct MetadataPackage {
  // A new wrapper around that very record (not a copy).
  static std::shared_ptr<fileapi::Metadata> Wrap(std::shared_ptr<MetadataRecord> record) {
    return std::make_shared<Wrapper>(std::move(record));
  }
  // The record behind the file's attributes (ReadRecordFromXattrs), wrapped.
  [[nodiscard]] static base::Result<std::shared_ptr<fileapi::Metadata>> ReadFromXattrs(
      const std::filesystem::path& path) {
    ASSIGN_OR_RETURN(std::shared_ptr<MetadataRecord> record, ReadRecordFromXattrs(path));
    return Wrap(std::move(record));
  }
  // An empty record of this version, wrapped.
  static std::shared_ptr<fileapi::Metadata> New() {
    auto record = std::make_shared<MetadataRecord>();
    record->Version = kVersion;
    return Wrap(std::move(record));
  }
  // `metadata` itself when it is null or this version's wrapper, else a
  // wrapper around a copy of its current fields.
  static std::shared_ptr<fileapi::Metadata> From(const std::shared_ptr<fileapi::Metadata>& metadata) {
    if (!metadata || std::dynamic_pointer_cast<Wrapper>(metadata)) return metadata;
    return Wrap(RecordFrom(*metadata));
  }
};

}  // namespace files::varnel::internal

/*
 * Converts the metadata record between its in-memory form, a JSON map, a text map and extended
 * attributes. Two key tables and one boolean key steer both directions: reading looks a key up to
 * find its field, writing walks the tables. Both readers fill a fresh record and then run
 * HandleLegacyMetadata, because that step looks at which current fields are still empty. The
 * wrapper forwards to a record it may share, so a setter's change reaches the others that hold it.
 */
#include "files/varnel/internal/metadata.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <utility>

#include "base/file.h"
#include "base/json/record.h"
#include "base/number.h"
#include "base/text.h"
#include "platform/xattr/xattr.h"

namespace files::varnel::internal {
namespace {

using R = MetadataRecord;

// Key to field, one table per field type; the keys are the JSON keys.
constexpr std::array<std::pair<std::string_view, std::string R::*>, 11> kTextFields = {{
    {"branchId", &R::BranchID},
    {"branchName", &R::BranchName},
    {"fileId", &R::FileID},
    {"fileTreeSha", &R::FileTreeSHA},
    {"name", &R::Name},
    {"projectId", &R::ProjectID},
    {"projectName", &R::ProjectName},
    {"sha", &R::SHA},
    {"baseSHA", &R::BaseSHADeprecated},
    {"fileTreeSHA", &R::FileTreeSHADeprecated},
    {"savePath", &R::SavePathDeprecated},
}};
constexpr std::array<std::pair<std::string_view, int64_t R::*>, 2> kIntFields = {{
    {"version", &R::Version},
    {"varnelFileVersion", &R::VersionDeprecated},
}};
// The record's one boolean, so it is compared by name where the other keys go through a table.
constexpr std::string_view kReadOnlyKey = "readOnly";

// Gives a null member pointer for a key outside the table, which callers test in an if. The
// comparison minds case: "fileTreeSha" and "fileTreeSHA" lead to two different fields.
template <class T, size_t N>
T R::*FieldOf(const std::array<std::pair<std::string_view, T R::*>, N>& table, std::string_view key) {
  for (const auto& [k, field] : table) {
    if (k == key) return field;
  }
  return nullptr;
}

// Only these exact spellings count, so "tRUE" or "yes" is an error. MapString writes "true" and
// "false", which both read back.
base::Result<bool> ParseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == f) return false;
  }
  return std::unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(text)));
}

// Stores an attribute's text in the field named by `key`; unknown keys are
// skipped, malformed booleans and integers fail.
base::Error StoreText(R& record, std::string_view key, std::string value) {
  if (auto field = FieldOf(kTextFields, key)) {
    record.*field = std::move(value);
  } else if (auto field = FieldOf(kIntFields, key)) {
    // A parse failure leaves StoreText here, and with it the whole attribute read;
    // NewMetadataFromMap instead ignores such a text.
    ASSIGN_OR_RETURN(record.*field, base::ParseInt(value));
  } else if (key == kReadOnlyKey) {
    ASSIGN_OR_RETURN(record.ReadOnly, ParseBool(value));
  }
  return {};
}

// Null has two meanings here: a wrapper without a record, or metadata of another implementation.
// Equals has to tell them apart with a cast of its own.
const MetadataRecord* RecordOf(const fileapi::Metadata* m) {
  if (const auto* w = dynamic_cast<const MetadataWrapper*>(m)) return w->Record().get();
  return nullptr;
}

}  // namespace

bool MetadataRecord::IsValid() const {
  return !ProjectID.empty() && !BranchID.empty() && !FileID.empty() && !Name.empty();
}

base::json::Map MetadataRecord::Map() const {
  base::json::Map map;
  for (const auto& [key, field] : kTextFields) map.Set(key, this->*field);
  for (const auto& [key, field] : kIntFields) map.Set(key, this->*field);
  map.Set(kReadOnlyKey, ReadOnly);
  // The loop over kTextFields has just set these three keys, so Find has an entry to return for
  // each. A key listed here but missing from that table would break this.
  for (std::string_view omitted : {"baseSHA", "fileTreeSHA", "savePath"}) {
    if (map.Find(omitted)->AsText().empty()) map.Erase(omitted);
  }
  if (VersionDeprecated == 0) map.Erase("varnelFileVersion");
  return map;
}

std::map<std::string, std::string> MetadataRecord::MapString() const {
  std::map<std::string, std::string> out;
  // Map() yields only booleans, integers and texts, so the last branch sees texts alone.
  // Deprecated keys that Map() erased are absent here too, and so are not written as attributes.
  for (const auto& [key, value] : Map()) {
    if (const auto* b = value.IfBool()) {
      out[key] = *b ? "true" : "false";
    } else if (const auto* i = value.IfInt()) {
      out[key] = std::to_string(*i);
    } else {
      out[key] = value.AsText();
    }
  }
  return out;
}

// Fills a current field only while it is unset, so a current value wins over its deprecated twin.
// The version is checked once, on entry: a record with Version 0 and VersionDeprecated 3 gets
// Version 3 and still goes through the remaining steps.
void HandleLegacyMetadata(MetadataRecord* r) {
  if (r == nullptr || r->Version >= 3) return;
  if (r->Version == 0 && r->VersionDeprecated != 0) r->Version = r->VersionDeprecated;
  if (r->FileTreeSHA.empty() && !r->FileTreeSHADeprecated.empty()) r->FileTreeSHA = r->FileTreeSHADeprecated;
  // A base that starts with "HEAD" marks an editable copy, as SetLegacyValues writes it, and
  // overrides a stored read-only flag.
  if (r->ReadOnly && r->BaseSHADeprecated.starts_with("HEAD")) r->ReadOnly = false;
  if (r->SHA.empty() && !r->BaseSHADeprecated.empty()) {
    std::string_view base = r->BaseSHADeprecated;
    // Undoes the prefix that SetLegacyValues adds: "HEAD/abc" gives the SHA "abc", while a plain
    // "abc" is taken unchanged.
    if (base.starts_with("HEAD/")) base.remove_prefix(5);
    r->SHA = std::string(base);
  }
}

// The counterpart of HandleLegacyMetadata; deprecated values already present are kept. For Version
// 2 and SHA "abc", an editable record gets the base "HEAD/abc" and the save path, a read-only one
// gets the base "abc" and no save path.
void SetLegacyValues(MetadataRecord* r, std::string_view save_path) {
  if (r == nullptr || r->Version >= 3) return;
  if (r->VersionDeprecated == 0) r->VersionDeprecated = r->Version;
  if (r->FileTreeSHADeprecated.empty()) r->FileTreeSHADeprecated = r->FileTreeSHA;
  if (r->SavePathDeprecated.empty() && !r->ReadOnly) r->SavePathDeprecated = std::string(save_path);
  if (r->BaseSHADeprecated.empty()) r->BaseSHADeprecated = r->ReadOnly ? r->SHA : "HEAD/" + r->SHA;
}

std::shared_ptr<MetadataRecord> NewMetadataFromMap(const base::json::Map& map) {
  auto record = std::make_shared<MetadataRecord>();
  for (const auto& [key, value] : map) {
    if (auto field = FieldOf(kTextFields, key)) {
      if (const auto* t = value.IfText()) (*record).*field = *t;
    } else if (auto field = FieldOf(kIntFields, key)) {
      if (const auto* i = value.IfInt()) {
        (*record).*field = *i;
      } else if (const auto* d = value.IfDouble()) {
        // Beyond the int64 range the conversion is undefined; keep the field.
        if (std::isfinite(*d) && std::abs(*d) < 9.2e18) (*record).*field = static_cast<int64_t>(*d);
      } else if (const auto* t = value.IfText()) {
        // Text that is no integer leaves the field as it was, without an error.
        if (auto parsed = base::ParseInt(*t)) (*record).*field = *parsed;
      }
    } else if (key == kReadOnlyKey) {
      if (const auto* b = value.IfBool()) record->ReadOnly = *b;
    }
  }
  // Must follow the loop: halfway through, a current field could look empty merely because its key
  // had not come up yet.
  HandleLegacyMetadata(record.get());
  return record;
}

base::Result<std::shared_ptr<MetadataRecord>> ReadRecordFromXattrs(const std::filesystem::path& path) {
  struct stat st;
  // A path that cannot be reached fails here with errno, before the listing below, whose
  // unsupported case counts as success.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat " + path.string(), errno));
  auto record = std::make_shared<MetadataRecord>();
  auto names = platform::xattr::List(path);
  if (!names) {
    // The caller gets a record with Version 0 and empty texts, which IsValid() rejects, rather
    // than an error.
    if (platform::xattr::IsNotSupported(names.error())) return record;
    return std::unexpected(base::Wrap(names.error(), "error reading metadata - failed to list xattrs"));
  }
  for (const std::string& name : *names) {
    // Attributes of other programs are passed over before their values are read, so they cannot
    // make the read fail.
    if (!std::string_view(name).starts_with(kXattrPrefix)) continue;
    auto value = platform::xattr::Get(path, name);
    if (!value) {
      return std::unexpected(base::Wrap(value.error(), "error reading metadata - failed to get xattr: " + name));
    }
    // For "com.varnelapp.metadata.branchId" the key is "branchId". The view points into the name,
    // which the list keeps alive for this pass.
    std::string_view key = std::string_view(name).substr(kXattrPrefix.size());
    RETURN_IF_ERROR(base::Wrap(StoreText(*record, key, std::move(*value)), "error reading metadata"));
  }
  HandleLegacyMetadata(record.get());
  return record;
}

// Stops at the first attribute that cannot be set. Those set before it stay in place, so a failed
// call can leave a mix of new and old values.
base::Error WriteXattrMetadata(const std::filesystem::path& path, const fileapi::Metadata& metadata) {
  for (const auto& [key, value] : metadata.MapString()) {
    if (base::Error err = platform::xattr::Set(path, std::string(kXattrPrefix) + key, value)) {
      if (platform::xattr::IsNotSupported(err)) {
        return base::Wrapf(err, "writing metadata of {}: the file system keeps no extended attributes",
                           base::Quote(path.string()));
      }
      return err;
    }
  }
  return {};
}

std::string MetadataWrapper::BranchID() const { return record_ ? record_->BranchID : ""; }
std::string MetadataWrapper::BranchName() const { return record_ ? record_->BranchName : ""; }
std::string MetadataWrapper::FileID() const { return record_ ? record_->FileID : ""; }
std::string MetadataWrapper::FileTreeSHA() const { return record_ ? record_->FileTreeSHA : ""; }
std::string MetadataWrapper::Name() const { return record_ ? record_->Name : ""; }
std::string MetadataWrapper::ProjectID() const { return record_ ? record_->ProjectID : ""; }
std::string MetadataWrapper::ProjectName() const { return record_ ? record_->ProjectName : ""; }
std::string MetadataWrapper::SHA() const { return record_ ? record_->SHA : ""; }
bool MetadataWrapper::ReadOnly() const { return record_ && record_->ReadOnly; }
int64_t MetadataWrapper::Version() const { return record_ ? record_->Version : 0; }

// Each setter returns the wrapper even when there is no record, so chained calls work either way.
// Texts are copied from the view into the record, so the caller's buffer need not outlive the
// call.
#define VARNEL_METADATA_SETTER(Setter, Field, Type)      \
  MetadataWrapper& MetadataWrapper::Setter(Type value) { \
    if (record_) record_->Field = Type(value);           \
    return *this;                                        \
  }
VARNEL_METADATA_SETTER(SetBranchID, BranchID, std::string_view)
VARNEL_METADATA_SETTER(SetBranchName, BranchName, std::string_view)
VARNEL_METADATA_SETTER(SetFileID, FileID, std::string_view)
VARNEL_METADATA_SETTER(SetFileTreeSHA, FileTreeSHA, std::string_view)
VARNEL_METADATA_SETTER(SetName, Name, std::string_view)
VARNEL_METADATA_SETTER(SetProjectID, ProjectID, std::string_view)
VARNEL_METADATA_SETTER(SetProjectName, ProjectName, std::string_view)
VARNEL_METADATA_SETTER(SetSHA, SHA, std::string_view)
VARNEL_METADATA_SETTER(SetReadOnly, ReadOnly, bool)
VARNEL_METADATA_SETTER(SetVersion, Version, int64_t)
#undef VARNEL_METADATA_SETTER

bool MetadataWrapper::Equals(const fileapi::Metadata* other) const {
  const bool self_absent = record_ == nullptr;
  // Absent means a null pointer or a wrapper without a record. Metadata of another implementation
  // counts as present and is compared through its getters.
  const bool other_absent =
      other == nullptr || (dynamic_cast<const MetadataWrapper*>(other) != nullptr && RecordOf(other) == nullptr);
  // Two absent sides are equal; an absent and a present one never are, even if the present record
  // is empty.
  if (self_absent || other_absent) return self_absent == other_absent;
  // Branch name, project name and version take no part: records that differ only in Version 2 and
  // 3 are equal.
  return ProjectID() == other->ProjectID() && BranchID() == other->BranchID() && SHA() == other->SHA() &&
         FileID() == other->FileID() && FileTreeSHA() == other->FileTreeSHA() && Name() == other->Name() &&
         ReadOnly() == other->ReadOnly();
}

base::json::Value MetadataWrapper::Map() const {
  if (record_ == nullptr) return nullptr;
  return record_->Map();
}

std::map<std::string, std::string> MetadataWrapper::MapString() const {
  if (record_ == nullptr) return {};
  return record_->MapString();
}

base::Result<std::string> MetadataWrapper::MarshalJSON() const {
  if (record_ == nullptr) return std::string("null");
  // The members come from JSONFields in the header, not from the key tables here, so a new field
  // has to be added in both places.
  return base::json::EncodeRecord(*record_);
}

// Puts a new record in place instead of changing the old one, so others that share the old record
// keep its values. This also gives a record to a wrapper that had none.
MetadataWrapper& MetadataWrapper::ReadFromMap(const base::json::Map& map) {
  record_ = NewMetadataFromMap(map);
  return *this;
}

bool MetadataWrapper::Valid() const { return record_ && record_->IsValid(); }

// Goes through the interface's getters, so it works for any implementation, and the copy and its
// source can then change independently.
std::shared_ptr<MetadataRecord> RecordFrom(const fileapi::Metadata& metadata) {
  auto record = std::make_shared<MetadataRecord>();
  record->BranchID = metadata.BranchID();
  record->BranchName = metadata.BranchName();
  record->FileID = metadata.FileID();
  record->FileTreeSHA = metadata.FileTreeSHA();
  record->Name = metadata.Name();
  record->ProjectID = metadata.ProjectID();
  record->ProjectName = metadata.ProjectName();
  record->SHA = metadata.SHA();
  record->Version = metadata.Version();
  record->ReadOnly = metadata.ReadOnly();
  return record;
}

}  // namespace files::varnel::internal

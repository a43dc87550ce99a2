// Working-copy metadata of documents of the own format in version 3; no
// deprecated fields are filled for older readers.
#pragma once

#include <filesystem>
#include <memory>

#include "base/error.h"
#include "files/fileapi/metadata.h"
#include "files/varnel/internal/metadata.h"

namespace files::varnelv3 {

// The record; see files/varnel/internal/metadata.h for its fields and forms.
using Metadata = varnel::internal::MetadataRecord;

// The version of records made by a document of this model.
inline constexpr int64_t kMetadataVersion = 3;

class MetadataWrapper : public varnel::internal::MetadataWrapper {
 public:
  using varnel::internal::MetadataWrapper::MetadataWrapper;
};

// A new wrapper around that very record (not a copy).
std::shared_ptr<fileapi::Metadata> Wrap(std::shared_ptr<Metadata> record);

using varnel::internal::HandleLegacyMetadata;
using varnel::internal::NewMetadataFromMap;
using varnel::internal::WriteXattrMetadata;

// The metadata in the file's "com.varnelapp.metadata." attributes. A missing
// file gives its status error as it is; a file system without extended
// attributes an empty record; a malformed boolean or integer value fails the
// whole read with the context "error reading metadata".
[[nodiscard]] base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadataFromXattrs(
    const std::filesystem::path& path);

}  // namespace files::varnelv3

// Working-copy metadata of documents of the own format in version 3; no
// deprecated fields are filled for older readers.
#pragma once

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

// The operations of this version's metadata (internal/metadata.h).
using MetadataOps = varnel::internal::MetadataPackage<MetadataWrapper, kMetadataVersion>;

// A new wrapper around that very record (not a copy).
inline constexpr auto& Wrap = MetadataOps::Wrap;

// HandleLegacyMetadata, NewMetadataFromMap and WriteXattrMetadata.
using namespace varnel::internal::version_metadata;

// The metadata in the file's "com.varnelapp.metadata." attributes. A missing
// file gives its status error as it is; a file system without extended
// attributes an empty record; a malformed boolean or integer value fails the
// whole read with the context "error reading metadata".
inline constexpr auto& ReadMetadataFromXattrs = MetadataOps::ReadFromXattrs;

}  // namespace files::varnelv3

// Working-copy metadata of documents of the own format in versions 1 and 2;
// the wrapper also fills the deprecated fields for older readers
// (LegacyMetadata).
#pragma once

#include "files/fileapi/metadata.h"
#include "files/varnel/internal/metadata.h"

namespace files::varnelv2 {

// The record; see files/varnel/internal/metadata.h for its fields and forms.
using Metadata = varnel::internal::MetadataRecord;

// The version of records made by a document of this model.
inline constexpr int64_t kMetadataVersion = 2;

class MetadataWrapper : public varnel::internal::MetadataWrapper, public fileapi::LegacyMetadata {
 public:
  using varnel::internal::MetadataWrapper::MetadataWrapper;
  void SetLegacyValues(std::string_view save_path) override {
    varnel::internal::SetLegacyValues(record_.get(), save_path);
  }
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

}  // namespace files::varnelv2

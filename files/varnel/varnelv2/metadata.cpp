/*
 * Puts a metadata record behind the general interface, handing the shared pointer on instead of
 * copying, and returns read errors before wrapping.
 */
#include "files/varnel/varnelv2/metadata.h"

namespace files::varnelv2 {

std::shared_ptr<fileapi::Metadata> Wrap(std::shared_ptr<Metadata> record) {
  return std::make_shared<MetadataWrapper>(std::move(record));
}

base::Result<std::shared_ptr<fileapi::Metadata>> ReadMetadataFromXattrs(const std::filesystem::path& path) {
  ASSIGN_OR_RETURN(auto record, varnel::internal::ReadRecordFromXattrs(path));
  return Wrap(std::move(record));
}

}  // namespace files::varnelv2

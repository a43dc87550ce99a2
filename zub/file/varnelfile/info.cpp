/*
 * Fetches the info record of one document through the caller's path reader and decodes it, passing
 * on either failure.
 */
#include "zub/file/varnelfile/info.h"

namespace zub::file::varnelfile {

base::Result<Info> ReadInfoFromCommit(std::string_view file_id, const EntryContentsFunc& entry_contents) {
  ASSIGN_OR_RETURN(std::string bytes, entry_contents(std::string(file_id) + ".varnel/info"));
  return base::json::DecodeRecord<Info>(bytes);
}

}  // namespace zub::file::varnelfile

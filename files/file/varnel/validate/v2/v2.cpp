/*
 * Checks the "info" blob of a version-2 document against its own draft-06 schema. There is no
 * manifest check here, because File pairs this check with the version-1 manifest checks.
 */
#include "files/file/varnel/validate/v2/v2.h"

#include "files/file/varnel/validate/internal/blob_schema.h"

namespace files::file::varnel::validate::v2 {

// Unlike the schema of versions 0 and 1, this one requires an integer "version" and does not ask
// for varnelVersion. The application fields may be left out, so
// {"name":"Doc","id":"F","type":"sketch","version":2} passes.
const std::string_view kInfoSchema = R"({
  "$schema": "http://json-schema.org/draft-06/schema#",
  "title": "info of a stored document, container version 2",
  "type": "object",
  "properties": {
    "name": {"type": "string", "description": "file name"},
    "applicationDocumentVersion": {"type": "integer",
                                   "description": "document version of the design application's own format"},
    "applicationCompatibilityVersion": {"type": "integer",
                                        "description": "document compatibility version of that format"},
    "applicationVersion": {"type": "string", "description": "display version of the design application"},
    "id": {"type": "string", "description": "file id"},
    "originalId": {"type": "string", "description": "the id the document had when it was imported"},
    "type": {"type": "string", "description": "document kind"},
    "version": {"type": "integer", "description": "container format version"}
  },
  "required": ["name", "id", "type", "version"]
})";

Result InfoSchema(const store::storeapi::TreePtr& tree) { return internal::BlobSchema(*tree, "info", kInfoSchema); }

}  // namespace files::file::varnel::validate::v2

/*
 * Turns reading and validating one tree entry into a CheckResult: the first step that fails adds a
 * single line and ends the check, and an empty error list means that the validator ran and had
 * nothing to say.
 */
#include "files/file/varnel/validate/internal/blob_schema.h"

#include <string>

#include "files/file/varnel/validate/schema/schema.h"

namespace files::file::varnel::validate::internal {

CheckResult BlobSchema(store::storeapi::Tree& tree, std::string_view entry, std::string_view schema) {
  CheckResult result;
  const std::string name(entry);
  auto bytes = tree.EntryBytes(name);
  if (!bytes) {
    result.errors.push_back(base::Wrap(bytes.error(), "schema: error reading " + name).Message());
    return result;
  }
  auto texts = schema::Validate(schema, *bytes);
  if (!texts) {
    result.errors.push_back(base::Wrap(texts.error(), "schema: error validating " + name + " schema").Message());
    return result;
  }
  result.errors = std::move(*texts);
  return result;
}

}  // namespace files::file::varnel::validate::internal

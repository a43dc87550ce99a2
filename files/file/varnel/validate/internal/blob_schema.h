// The schema check of one blob of a stored document ("info", "manifest").
#pragma once

#include <string_view>

#include "files/file/varnel/validate/internal/result.h"
#include "store/storeapi/storeapi.h"

namespace files::file::varnel::validate::internal {

// Reads `entry` of the tree (without asking first whether it exists) and
// checks it against the schema text: "schema: error reading <entry>: ..."
// when it cannot be read, "schema: error validating <entry> schema: ..." when
// the validator cannot run, else the validator's texts.
CheckResult BlobSchema(store::storeapi::Tree& tree, std::string_view entry, std::string_view schema);

}  // namespace files::file::varnel::validate::internal

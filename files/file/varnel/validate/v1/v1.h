// The checks of container versions 0 and 1 (and the manifest checks of
// version 2): the info and manifest schemas, and the object check against
// the Sketch document manifest.
#pragma once

#include <string_view>

#include "files/file/varnel/validate/internal/result.h"
#include "store/storeapi/storeapi.h"

namespace files::file::varnel::validate::v1 {

using Result = internal::CheckResult;

// The built-in draft-06 schemas.
extern const std::string_view kInfoSchema;
extern const std::string_view kManifestSchema;

Result InfoSchema(const store::storeapi::TreePtr& tree);
Result ManifestSchema(const store::storeapi::TreePtr& tree);
// The objects that the manifest lists against those that the tree holds.
Result ManifestObjects(const store::storeapi::TreePtr& tree);

}  // namespace files::file::varnel::validate::v1

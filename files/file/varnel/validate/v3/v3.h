// The checks of container version 3: the info and manifest schemas, and the
// object check against the own-format manifest.
#pragma once

#include <string_view>

#include "files/file/varnel/validate/internal/result.h"
#include "store/storeapi/storeapi.h"

namespace files::file::varnel::validate::v3 {

using Result = internal::CheckResult;

extern const std::string_view kInfoSchema;
extern const std::string_view kManifestSchema;

Result InfoSchema(const store::storeapi::TreePtr& tree);
Result ManifestSchema(const store::storeapi::TreePtr& tree);
// The objects that the manifest lists against those that the tree holds.
Result ManifestObjects(const store::storeapi::TreePtr& tree);

}  // namespace files::file::varnel::validate::v3

// The info check of container version 2; its manifest is checked as that of
// version 1.
#pragma once

#include <string_view>

#include "files/file/varnel/validate/internal/result.h"
#include "store/storeapi/storeapi.h"

namespace files::file::varnel::validate::v2 {

using Result = internal::CheckResult;

extern const std::string_view kInfoSchema;

Result InfoSchema(const store::storeapi::TreePtr& tree);

}  // namespace files::file::varnel::validate::v2

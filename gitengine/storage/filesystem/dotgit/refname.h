// Which reference names may become files of the repository folder.
#pragma once

#include <string_view>

#include "base/error.h"

namespace gitengine::storage::filesystem::dotgit {

inline const base::Error ErrInvalidReferenceName = base::Error::New("invalid reference name");

// Accepts what git accepts as a stored reference: a name below "refs/" of
// elements that are not empty, do not begin with "." or end with ".lock",
// with no "..", "@{", control character, space or any of ~^:?*[\ and no
// "." or "/" at the end; or a one-level name of capitals and "_" such as
// HEAD. Any other name fails with ErrInvalidReferenceName, quoted. A name
// that passes never leads outside "refs/" or to a lock file.
[[nodiscard]] base::Error CheckReferenceName(std::string_view name);

}  // namespace gitengine::storage::filesystem::dotgit

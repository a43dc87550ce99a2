// The walk behind CheckZipDirectory, for its tests: the entries are met by a
// walk of the caller's, and names are told apart by fingerprints that the
// caller chooses.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "base/error.h"

namespace foundation::zip {
class File;
}

namespace files::package::internal {

// Calls fn for each entry in archive order; base::ErrStopIter from fn ends
// the walk with success, another failure of fn is returned as it is.
using EntryWalk = std::function<base::Error(const std::function<base::Error(const foundation::zip::File&)>& fn)>;
using NameFingerprint = uint64_t (*)(std::string_view name);

// CheckZipDirectory over `walk`. One walk keeps each entry's fingerprint and
// checks the rest; when fingerprints stand twice, one more walk compares the
// names of those entries whole, so that only a name that does stand twice is
// refused, at the entry where the checks in archive order would refuse it.
[[nodiscard]] base::Error CheckZipEntries(const EntryWalk& walk, NameFingerprint fingerprint);

}  // namespace files::package::internal

// What the stored layouts of every format version share: the writers' own
// errors and the joining of tree paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace files::varnel::internal {

inline const base::Error ErrNoWriter = base::Error::New("no writer implementation");
inline const base::Error ErrDataCollection = base::Error::New("'data' is not an allowed shared collection type");

// The parts joined with "/"; empty parts vanish (so no "/" is doubled or left
// at the end). Nothing else is resolved: "." and ".." stay as they are, so a
// joined path never turns into the path of another entry. Callers that read
// or write at the path check its parts first (foundation/fileutil).
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace files::varnel::internal

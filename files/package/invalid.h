// The failures of a design document that is refused as a whole: damaged, cut
// short, naming entries it does not hold, or not of the kind its name says.
// Nothing is stored from such a document. Readers name the entry at fault;
// the callers that take a user's file in name the file.
#pragma once

#include <string_view>

#include "base/error.h"

namespace files::package {

// "entry <entry>: <err>", with `err` as the cause. Empty stays empty.
base::Error AtEntry(std::string_view entry, base::Error err);
// The same with a new failure whose text is the reason.
base::Error AtEntry(std::string_view entry, std::string_view reason);

// "invalid file <file>: <err>", with `err` as the cause: the failure of
// reading a user's file. Empty stays empty.
base::Error InvalidFile(std::string_view file, base::Error err);

}  // namespace files::package

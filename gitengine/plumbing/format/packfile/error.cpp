/*
 * Builds a detailed error whose text gains specifics while the given reason stays its cause.
 */
#include "gitengine/plumbing/format/packfile/error.h"

namespace gitengine::plumbing::format::packfile {

base::Error AddDetails(const base::Error& reason, std::string details) {
  return base::Error::WithCause(reason.Message() + ": " + details, reason);
}

}  // namespace gitengine::plumbing::format::packfile

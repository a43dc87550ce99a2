// Signals to other instances of the service.
#pragma once

#include <sys/types.h>

#include "base/error.h"

namespace varneld::pkg::sig {

// Sends `signal` to process `pid`. A process that has already finished counts
// as success; any other failure is returned.
[[nodiscard]] base::Error SendSig(pid_t pid, int signal);

}  // namespace varneld::pkg::sig

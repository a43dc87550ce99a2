#include "varneld/pkg/sig/sig.h"

#include <signal.h>

#include <cerrno>
#include <string>

#include "base/file.h"

namespace varneld::pkg::sig {

base::Error SendSig(pid_t pid, int signal) {
  if (pid <= 0) return base::ErrnoError("kill " + std::to_string(pid), EINVAL);  // never a process group
  if (::kill(pid, signal) == 0) return {};
  // ESRCH: "os: process already finished".
  if (errno == ESRCH) return {};
  return base::ErrnoError("kill " + std::to_string(pid), errno);
}

}  // namespace varneld::pkg::sig

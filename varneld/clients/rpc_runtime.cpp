/*
 * Switches off the process-wide lock-order checking of Abseil's mutexes.
 */
#include "varneld/clients/rpc_runtime.h"

#include <absl/synchronization/mutex.h>

namespace varneld::clients {

void UseReleaseLocking() { absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore); }

}  // namespace varneld::clients

// The wait for git's lock file of a reference, shared by both backends.
#pragma once

#include <string>

namespace store::internal {

// Waits until `lock_path` no longer exists, polling every 1 ms, for at most
// 250 ms; then goes on as if the lock were gone. A status failure other than
// absence counts as the lock still held. It never fails.
void WaitForLock(const std::string& lock_path);

}  // namespace store::internal

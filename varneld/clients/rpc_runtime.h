// Process-wide settings of the RPC library, for the programs that use it.
#pragma once

namespace varneld::clients {

// Turns off the lock-order graph that the system's build of the RPC
// library's mutexes keeps (it is built without NDEBUG): every lock and unlock
// of the library updated a process-wide graph under a global lock (about a
// twentieth of the service's samples per accepted connection, and of each
// short client's). Call it first in main, before any thread starts.
void UseReleaseLocking();

}  // namespace varneld::clients

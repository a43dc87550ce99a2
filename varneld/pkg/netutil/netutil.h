// Network helpers of the start and stop logic.
#pragma once

#include <string_view>

namespace varneld::pkg::netutil {

// True when a TCP listener on `address` ("host:port") cannot be opened
// because the address is in use or cannot be assigned; any other outcome,
// a successful listen included (the listener is closed at once), is false.
bool AddrInUse(std::string_view address);

}  // namespace varneld::pkg::netutil

// The RPC library's event engine, made when it is first given work. The
// library makes its engine with every first channel of a process, and that
// engine starts a thread for each processor core at once; the calls of the
// command-line program and of the service's start command never give it any
// work, yet starting those threads and joining them again when the channel
// goes was most of what their short runs spent on the library.
#pragma once

#include <memory>

namespace grpc_event_engine::experimental {
class EventEngine;
}

namespace varneld::clients::internal {

// An engine that makes the library's own one at its first call, hands every
// call to it and owns it; before that it runs no thread.
std::unique_ptr<grpc_event_engine::experimental::EventEngine> NewLazyEventEngine();

// Makes the library build its engines with NewLazyEventEngine from now on, in
// this process (once; later calls do nothing). Engines that channels or
// servers already hold stay theirs.
void UseLazyEventEngine();

}  // namespace varneld::clients::internal

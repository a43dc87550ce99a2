// The serving life of an instance, entered by start when it serves in this
// process.
#pragma once

#include <memory>

#include "base/context.h"
#include "varneld/cmd/cmd.h"

namespace varneld::cmd::internal {

// Builds and serves, publishes the state record, releases the lock (when
// given) and serves until a shutdown signal or the watchdog ends it. Fails
// only when the instance never reached serving.
base::Error Run(Lock* lock, std::shared_ptr<config::Config> config, const Settings& settings);

// A context that is cancelled when, at a tick every `interval` (the first one
// interval after the start), the state file cannot be read or names another
// process.
base::Context WatchActiveProcess(const base::Context& parent, std::shared_ptr<const config::Config> config,
                                 std::chrono::milliseconds interval);

}  // namespace varneld::cmd::internal

/*
 * Runs an instance from building the server to its orderly end, and asks a recorded one to end.
 * Run serves on a second thread, while the calling thread writes the state record, gives back the
 * lock and then waits on one context that a shutdown signal or the watchdog can cancel. The record
 * ties the parts together: the watchdog compares its pid with this process, and Stop reads it to
 * learn whom to interrupt. On the way out the record is removed before the server shuts down.
 */
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "base/file.h"
#include "foundation/logger/logger.h"
#include "foundation/tracing/tracing.h"
#include "varneld/cmd/internal/serve.h"
#include "varneld/pkg/sig/sig.h"
#include "varneld/server/server.h"

namespace varneld::cmd {
namespace internal {
namespace {

namespace logger = foundation::logger;

}  // namespace

base::Context WatchActiveProcess(const base::Context& parent, std::shared_ptr<const config::Config> config,
                                 std::chrono::milliseconds interval) {
  auto [ctx, cancel] = base::WithCancel(parent);
  const pid_t own = ::getpid();
  // The thread is detached and may outlast the caller's frame, so it holds its own copies, a share
  // of the config among them.
  std::thread([ctx, cancel, config, interval, own] {
    for (;;) {
      if (base::Sleep(ctx, interval)) return;
      auto state = config->ReadState();
      if (!state) {
        logger::Default()->Errorf(
            "process ({}) could not check if its the current running varneld. shutting down. Error was: {}", own,
            state.error().Message());
        cancel();
        return;
      }
      if (state->Pid != own) {
        logger::Default()->Errorf(
            "current varneld process ({}), doesn't match the process in the state file ({}). shutting down", own,
            state->Pid);
        cancel();
        return;
      }
    }
  }).detach();
  return ctx;
}

base::Error Run(Lock* lock, std::shared_ptr<config::Config> shared, const Settings& settings) {
  config::Config& config = *shared;
  auto [tracer, close_tracer] = foundation::tracing::JaegerTracer("varneld", settings.Version == "DEV");
  foundation::tracing::SetGlobalTracer(tracer);

  auto built = server::Build(config, settings.Watcher);
  if (!built) {
    close_tracer();
    return base::Errorf("could not build server: {}", built.error().Message());
  }
  server::Server& srv = **built;
  std::thread serving([&srv] { srv.Serve(); });
  // Serve has to return before the join can, so Shutdown comes first; the tracer closes after the
  // serving thread has ended.
  auto finish = [&] {
    srv.Shutdown();
    serving.join();
    close_tracer();
  };

  // Written while the lock is still held, so that a start waiting for the lock finds the record
  // when its turn comes.
  if (auto written = config.WriteState(); !written) {
    finish();
    return base::Errorf("could not write pid file: {}", written.error().Message());
  }
  if (lock != nullptr) {
    if (auto err = lock->Release()) {
      (void)config.RemoveOwnState();
      finish();
      return base::Wrap(err, "could not unlock lock file.");
    }
  }

  base::Context watched = WatchActiveProcess(base::Context::Background(), shared, settings.WatchdogInterval);
  // A child of the watchdog's context: the signal handler cancels this one directly, and a
  // cancelled parent carries over to it, so one Wait covers both.
  auto [ctx, cancel] = base::WithCancel(watched);
  OnShutdownSignal(cancel);
  (void)ctx.Wait();

  (void)config.RemoveOwnState();
  finish();
  // The RPC and HTTP servers are not stopped: calls in progress end with the
  // process, which exits right after.
  (void)built->release();
  return {};
}

}  // namespace internal

base::Error Stop(const std::string& env, const Settings& settings) {
  auto made = config::New(env, "", settings.Version, 0);
  if (!made) {
    std::fprintf(stderr, "Error: %s", made.error().Message().c_str());
    return made.error();
  }
  auto state = (*made)->ReadState();
  if (!state) {
    // No state file means there is nothing to stop, which counts as success.
    if (base::ErrnoOf(state.error()) == ENOENT) return {};
    std::fprintf(stderr, "Error: %s", state.error().Message().c_str());
    return state.error();
  }
  // A record naming no instance of ours is stale: nothing to stop.
  auto pid = static_cast<pid_t>(state->Pid);
  if (!IsVarneldOfUser(pid)) return {};
  std::printf("stopping varneld %lld running on port %lld\n", static_cast<long long>(state->Pid),
              static_cast<long long>(state->Port));
  std::fflush(stdout);
  // Only sends the signal; a successful return does not mean that the process has ended.
  if (auto err = pkg::sig::SendSig(pid, SIGINT)) return base::Errorf("failed to stop process: {}", err.Message());
  return {};
}

}  // namespace varneld::cmd

#include <pthread.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "platform/signals/signals.h"
#include "varneld/cmd/cmd.h"

namespace varneld::cmd {
namespace {

std::mutex& HandlerMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::function<void()>& Handler() {
  static auto* handler = new std::function<void()>();
  return *handler;
}

bool& Handled() {
  static bool handled = false;
  return handled;
}

// The signal's default action, taken in this thread alone.
void ActByDefault(int sig) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);  // a stopped process that was continued goes on
}

}  // namespace

void BlockShutdownSignals() { platform::signals::BlockTermination(); }

void StartSignalTask() {
  std::thread([] {
    sigset_t set = platform::signals::TerminationSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      std::function<void()> handler;
      {
        std::lock_guard lock(HandlerMutex());
        if (!Handler()) {
          ActByDefault(sig);
          continue;
        }
        // Only the first signal of a serving instance counts.
        if (Handled()) continue;
        Handled() = true;
        handler = Handler();
      }
      handler();
    }
  }).detach();
}

void OnShutdownSignal(std::function<void()> handler) {
  std::lock_guard lock(HandlerMutex());
  Handler() = std::move(handler);
}

}  // namespace varneld::cmd

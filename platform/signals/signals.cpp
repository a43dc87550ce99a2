/*
 * Builds a signal set from kTermination and adds it to the calling thread's mask, keeping signals
 * already blocked.
 */
#include "platform/signals/signals.h"

#include <pthread.h>

namespace platform::signals {

sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kTermination) sigaddset(&set, s);
  return set;
}

void BlockTermination() {
  sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace platform::signals

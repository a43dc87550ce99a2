// The signals that end either program: its signal task takes them, so none
// of them stops the process by itself.
#pragma once

#include <signal.h>

namespace platform::signals {

// In the order the signal tasks register them.
inline constexpr int kTermination[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,
                                       SIGSYS,  SIGPIPE, SIGALRM, SIGTSTP, SIGTTIN,   SIGTTOU, SIGXCPU,
                                       SIGXFSZ, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2};

// The set of kTermination.
sigset_t TerminationSet();

// Blocks kTermination in the calling thread, and so in every thread it
// starts afterwards.
void BlockTermination();

}  // namespace platform::signals

/*
 * Blocks SIGINT, SIGTERM and SIGUSR1 for the calling thread, ignores SIGPIPE, and returns a
 * close-on-exec signalfd that reads those three.
 */
#include "modsim/signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace modsim {

int ControlSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &set, SFD_CLOEXEC);
}

}  // namespace modsim

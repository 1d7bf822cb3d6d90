/*
 * Sends SIGINT and SIGTERM to one detached watcher thread, which waits for them with sigwait,
 * while a shared atomic counter tracks how many WritingPhase objects are alive. A signal during a
 * writing phase only writes a warning the first time. A later signal, or any signal outside a
 * phase, restores the default action and raises the signal again.
 */
#include "app/Interruption.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace {

// The watcher reads this counter while other threads change it.
std::atomic<int> writingDepth{0};

constexpr const char kWarning[] =
    "\nStopping now may leave the module needing recovery, so the update goes on.\n"
    "Press Ctrl-C again to stop anyway.\n";

sigset_t _stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

// Ends the process the way the signal would have without the watcher.
[[noreturn]] void _stop(int signal) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    raise(signal);
    // This exit is reached only if the raised signal does not end the process; it follows the
    // shell convention, so SIGINT (2) gives 130.
    _exit(128 + signal);
}

void* _watch(void*) {
    const sigset_t set = _stop_signals();
    // The flag is never reset, so after one warning any later signal stops the process, even in a
    // later phase.
    bool warned = false;
    for (;;) {
        int signal = 0;
        if (sigwait(&set, &signal) != 0) {
            continue;
        }
        if (writingDepth.load() > 0 && !warned) {
            warned = true;
            const ssize_t written = write(STDERR_FILENO, kWarning, strlen(kWarning));
            (void)written;
            continue;
        }
        _stop(signal);
    }
    return nullptr;
}

}  // namespace

namespace Interruption {

void Install() {
    const sigset_t set = _stop_signals();
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return;
    }
    pthread_t watcher;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&watcher, &attributes, _watch, nullptr) != 0) {
        // Without a watcher the signals must act as they always do.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    }
    pthread_attr_destroy(&attributes);
}

WritingPhase::WritingPhase() {
    writingDepth.fetch_add(1);
}

WritingPhase::~WritingPhase() {
    writingDepth.fetch_sub(1);
}

}  // namespace Interruption

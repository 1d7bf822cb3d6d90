/*
 * Builds the wake channel on a Linux eventfd. Wake adds to its counter, and WaitReadable polls it
 * beside the stream's descriptor, draining all pending wakes in one read.
 */
#include "unix/aWaker.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <climits>

aErr aWaker_Open(int* wakeFd) {
    *wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return *wakeFd >= 0 ? aErrNone : aErrResource;
}

void aWaker_Close(int* wakeFd) {
    if (*wakeFd >= 0) {
        close(*wakeFd);
    }
    *wakeFd = -1;
}

void aWaker_Wake(int wakeFd) {
    const uint64_t one = 1;
    if (wakeFd >= 0) {
        // Only fails when the counter is full, which still wakes.
        [[maybe_unused]] const ssize_t written = write(wakeFd, &one, sizeof(one));
    }
}

aErr aWaker_WaitReadable(int descriptor, int wakeFd, uint32_t timeoutMs) {
    pollfd entries[2] = {{descriptor, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    const int timeout =
        timeoutMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(timeoutMs);
    const int ready = poll(entries, wakeFd >= 0 ? 2 : 1, timeout);
    if (ready <= 0) {
        return aErrNotReady;
    }
    // With no channel only one entry is polled, so entries[1].revents keeps its initial 0. When
    // data and a wake arrive together, the wake is drained and aErrNone is still returned.
    if (entries[1].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t taken = read(wakeFd, &count, sizeof(count));
        if (entries[0].revents == 0) {
            return aErrNotReady;
        }
    }
    return aErrNone;
}

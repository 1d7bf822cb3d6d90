/*
 * Moves the process into a new network namespace and raises its loopback interface through a
 * throwaway datagram socket. The first success is remembered, so later calls return true at once
 * and InPrivateNetwork can report it.
 */
#include "support/private_network.h"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qxtest {

namespace {
bool entered = false;
}

bool EnterPrivateNetwork() {
    if (entered) {
        return true;
    }
    if (unshare(CLONE_NEWNET) != 0) {
        return false;
    }
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // Reads the current flags first, so that adding IFF_UP keeps every other flag.
    bool up = ioctl(probe, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        up = ioctl(probe, SIOCSIFFLAGS, &request) == 0;
    }
    close(probe);
    // If either ioctl fails the process stays in the new namespace, but the flag stays false.
    entered = up;
    return up;
}

bool InPrivateNetwork() {
    return entered;
}

}  // namespace qxtest

/*
 * Forks, drops the child to user and group 65534 when running as root, and returns the body's exit
 * status, retrying the wait whenever a signal interrupts it.
 */
#include "support/unprivileged.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace qxtest {

int RunUnprivileged(const std::function<int()>& body) {
    const pid_t child = fork();
    if (child < 0) {
        return -1;
    }
    if (child == 0) {
        // The group is changed first, because after setuid the child could no longer change it.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(kCannotDropPrivileges);
        }
        _exit(body());
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qxtest

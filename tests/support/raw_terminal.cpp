/*
 * Opens a terminal device for reading and writing, without making it the controlling terminal, and
 * switches it to raw mode.
 */
#include "support/raw_terminal.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace qxtest {

int OpenRawTerminal(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) {
        return -1;
    }
    termios settings{};
    tcgetattr(fd, &settings);
    cfmakeraw(&settings);
    tcsetattr(fd, TCSANOW, &settings);
    return fd;
}

}  // namespace qxtest

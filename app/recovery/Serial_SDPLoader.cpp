/*
 * Carries the serial downloader's reports over a POSIX serial port set raw at 115200 baud, 8N1,
 * without flow control. init opens and locks the port and records an errno for initError.
 * writeData and readData then work on the non-blocking descriptor, bounding every wait with poll
 * and a steady-clock deadline. Once an error shows the port has vanished, gone is set and every
 * later read or write returns -1 at once until init clears it.
 */
#include "app/recovery/Serial_SDPLoader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "app/Log.h"

// fd 0 means not open, path is the caller's pointer kept as given, error holds the errno of the
// last init, gone marks a port that disappeared.
struct PrivateSerial_SDPLoader {
    int fd = 0;
    const char* path = nullptr;
    struct termios tty = {};
    int error = 0;
    bool gone = false;
};

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0 so a passed deadline reads as no time left and poll is never given a negative,
// unbounded wait.
int sRemainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

bool sHungUp(short revents) {
    return (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Errno values meaning the device itself is gone, unlike EAGAIN or EINTR, which the loops retry.
bool sPortGone(int error) {
    return error == EIO || error == ENODEV || error == ENXIO || error == EBADF;
}

}  // namespace

Serial_SDPLoader::Serial_SDPLoader(const char* path) : port(new PrivateSerial_SDPLoader) {
    port->path = path;
}

// Drops whatever is still queued in either direction before releasing the port.
Serial_SDPLoader::~Serial_SDPLoader() {
    if (port->fd != 0) {
        tcflush(port->fd, TCIOFLUSH);
        // Exclusive mode outlives this descriptor while anyone else holds
        // the terminal open: hand the port back explicitly.
        ioctl(port->fd, TIOCNXCL);
        close(port->fd);
    }
}

int Serial_SDPLoader::initError() const {
    return port->error;
}

// An already open port succeeds again, but error and gone are still cleared. Failures record
// ENOENT without a path, the open errno, ENOTTY for a non-terminal, EBUSY when the flock is held
// elsewhere, or the errno of the failing ioctl or termios call; each failure after open closes the
// descriptor.
bool Serial_SDPLoader::init() {
    PrivateSerial_SDPLoader& p = *port;
    p.error = 0;
    p.gone = false;
    if (p.fd != 0) {
        return true;
    }
    if (p.path == nullptr) {
        p.error = ENOENT;
        return false;
    }
    // O_NONBLOCK keeps open and later reads from waiting on modem lines; O_NOCTTY keeps the port
    // from becoming the controlling terminal.
    const int fd = open(p.path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        p.error = errno;
        Log::log(DEBUG_iMXSerial, "Cannot open %s (errno %d)\n", p.path, p.error);
        return false;
    }
    auto fail = [&](int error) {
        p.error = error;
        close(fd);
        Log::log(DEBUG_iMXSerial, "Cannot use %s (errno %d)\n", p.path, error);
        return false;
    };
    if (!isatty(fd)) {
        return fail(ENOTTY);
    }
    // One user at a time: another updater, a terminal program or a modem
    // manager on the same port would take the downloader's answers.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        return fail(errno == EWOULDBLOCK ? EBUSY : errno);
    }
    // TIOCEXCL also makes further opens of the terminal fail, which the advisory flock alone does
    // not.
    if (ioctl(fd, TIOCEXCL) != 0) {
        return fail(errno);
    }
    struct termios tty = {};
    if (tcgetattr(fd, &tty) != 0) {
        return fail(errno);
    }
    cfsetispeed(&tty, B115200);
    cfsetospeed(&tty, B115200);
    // Raw mode: no parity, one stop bit, 8 data bits, no hardware or software flow control and no
    // byte translation, so binary reports pass unchanged.
    tty.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tty.c_cflag |= CS8 | CREAD | CLOCAL;
    tty.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | IGNBRK | BRKINT | PARMRK | ISTRIP |
                                          INLCR | IGNCR | ICRNL);
    tty.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    tty.c_oflag &= ~static_cast<tcflag_t>(OPOST | ONLCR);
    // With VMIN and VTIME at 0, read returns at once with whatever is there; the waiting is done
    // by poll.
    tty.c_cc[VMIN] = 0;
    tty.c_cc[VTIME] = 0;
    tcflush(fd, TCIFLUSH);
    if (tcsetattr(fd, TCSADRAIN, &tty) != 0) {
        return fail(errno);
    }
    p.tty = tty;
    p.fd = fd;
    // Let the line settle, then start from empty queues.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    tcflush(fd, TCIOFLUSH);
    return true;
}

// Byte 0, the HID report number, is not sent, so a 17-byte command puts 16 bytes on the line. The
// stall bound restarts after each write that makes progress; returns the bytes written, or -1 when
// none were.
long Serial_SDPLoader::writeData(const std::vector<unsigned char>& report) {
    PrivateSerial_SDPLoader& p = *port;
    if (p.fd == 0 || p.gone || report.empty()) {
        return -1;
    }
    const unsigned char* bytes = report.data() + 1;
    const size_t count = report.size() - 1;
    size_t done = 0;
    auto stallEnd = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
    while (done < count) {
        const ssize_t n = write(p.fd, bytes + done, count - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            stallEnd = Clock::now() + std::chrono::milliseconds(kWriteStallMs);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            if (sPortGone(errno)) {
                p.gone = true;
            }
            Log::log(DEBUG_iMXSerial, "Serial write failed (errno %d)\n", errno);
            break;
        }
        // The port takes nothing now: wait until it does, within the bound.
        const int left = sRemainingMs(stallEnd);
        if (left == 0) {
            Log::log(DEBUG_iMXSerial, "Serial write stalled, giving up\n");
            break;
        }
        pollfd pfd = {p.fd, POLLOUT, 0};
        const int ready = poll(&pfd, 1, left);
        if (ready > 0 && sHungUp(pfd.revents)) {
            p.gone = true;
            Log::log(DEBUG_iMXSerial, "Serial port hung up\n");
            break;
        }
    }
    return done > 0 ? static_cast<long>(done) : -1;
}

// Reads while bytes are waiting and checks the deadline only when the port is empty; a time-out of
// 0 drains what is queued in one pass. Returns the bytes appended, or -1 for a lost port with
// nothing read.
long Serial_SDPLoader::readData(std::vector<unsigned char>& data, unsigned timeoutMs) {
    PrivateSerial_SDPLoader& p = *port;
    if (p.fd == 0 || p.gone) {
        return -1;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    long total = 0;
    for (;;) {
        unsigned char buffer[256];
        const ssize_t n = read(p.fd, buffer, sizeof buffer);
        if (n > 0) {
            data.insert(data.end(), buffer, buffer + n);
            total += n;
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && errno != EAGAIN) {
            if (sPortGone(errno)) {
                p.gone = true;
            }
            return total > 0 ? total : -1;
        }
        // Nothing waiting: wait for more until the time-out.
        const int left = sRemainingMs(deadline);
        if (left == 0) {
            break;
        }
        pollfd pfd = {p.fd, POLLIN, 0};
        const int ready = poll(&pfd, 1, left);
        // A hang-up with input still pending is read first; the port is marked gone only when
        // nothing is left.
        if (ready > 0 && (pfd.revents & POLLIN) == 0 && sHungUp(pfd.revents)) {
            p.gone = true;
            return total > 0 ? total : -1;
        }
    }
    return total;
}

// The word is little-endian at bytes 4 + offset to 7 + offset; at offset 0 the reply needs 8
// bytes, and bytes 12 34 56 78 there give 0x78563412.
bool Serial_SDPLoader::getDataFromBuffer(const std::vector<unsigned char>& data, unsigned offset,
                                         unsigned& value) {
    if (offset > 15 || data.size() < 4 * (static_cast<size_t>(offset) + 2)) {
        return false;
    }
    for (unsigned i = 0; i < 4; ++i) {
        value |= static_cast<unsigned>(data[4 + offset + i]) << (8 * i);
    }
    return true;
}

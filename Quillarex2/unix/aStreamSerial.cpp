#include "unix/aStreamSerial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "unix/aTime.h"
#include "unix/aWaker.h"

namespace {

constexpr uint16_t kSerialCheck = 0xBEEF;
constexpr size_t kPathSize = 4096;
// A get takes what has arrived in blocks of up to this many bytes.
constexpr size_t kReadBlock = 512;

struct SerialRecord {
    uint32_t baudIndex;
    char path[kPathSize];
    int descriptor;  // -1 while closed
    termios saved;   // the settings found on opening, restored on closing
    termios applied;
    bool savedValid;
    uint16_t check;
    int wakeFd;  // ends a reader's wait (aStream_Wake)
    // Bytes read and not yet taken; used by the reading thread only.
    uint8_t readBuffer[kReadBlock];
    size_t readPos;
    size_t readEnd;
};

bool sIsValid(const SerialRecord* record) {
    return record != nullptr && record->check == kSerialCheck;
}

speed_t sSpeed(uint32_t baudIndex) {
    static const speed_t kSpeeds[aSERIAL_BAUD_INDEX_COUNT] = {B2400,  B4800,  B9600,   B19200,
                                                              B38400, B57600, B115200, B230400};
    return baudIndex < aSERIAL_BAUD_INDEX_COUNT ? kSpeeds[baudIndex] : B0;
}

aErr sOpenError(int error) {
    switch (error) {
        case ENOENT:
            return aErrNotFound;
        case EACCES:
        case EPERM:
            return aErrPermission;
        case EBUSY:        // the terminal is held in exclusive mode
        case EWOULDBLOCK:  // another process holds the port's lock
            return aErrBusy;
        default:
            return aErrIO;
    }
}

void sClose(SerialRecord* record) {
    if (record->descriptor >= 0) {
        if (record->savedValid) {
            tcsetattr(record->descriptor, TCSANOW, &record->saved);
        }
        // Exclusive mode outlives this descriptor while anyone else keeps the
        // terminal open; hand the port back.
        ioctl(record->descriptor, TIOCNXCL);
        close(record->descriptor);
        record->descriptor = -1;
    }
}

aErr sConfigure(SerialRecord* record, bool parity, uint32_t dataBits, uint32_t stopBits) {
    record->descriptor = open(record->path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (record->descriptor < 0) {
        record->descriptor = -1;
        return sOpenError(errno);
    }
    // One program at a time on a port, so that two dialogues never interleave:
    // an advisory lock that every user of this library takes, and the
    // terminal's exclusive mode for the programs that do not (the superuser
    // passes through the latter, not through the former).
    if (flock(record->descriptor, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        close(record->descriptor);
        record->descriptor = -1;
        return sOpenError(error);
    }
    if (ioctl(record->descriptor, TIOCEXCL) != 0 && errno != ENOTTY) {
        return aErrIO;
    }
    // Blocking from now on: writes wait for room, reads are bounded by poll.
    if (fcntl(record->descriptor, F_SETFL, 0) != 0) {
        return aErrIO;
    }
    if (tcgetattr(record->descriptor, &record->saved) != 0) {
        return aErrIO;
    }
    record->savedValid = true;
    termios& settings = record->applied;
    settings = record->saved;
    settings.c_iflag = IGNBRK | (parity ? IGNPAR : 0);
    settings.c_oflag = 0;
    settings.c_lflag = 0;
    settings.c_cflag = CREAD | CLOCAL | (parity ? PARENB : 0) | (dataBits == 0 ? CS8 : CS7) |
                       (stopBits == 1 ? CSTOPB : 0);
    const speed_t speed = sSpeed(record->baudIndex);
    cfsetispeed(&settings, speed);
    cfsetospeed(&settings, speed);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(record->descriptor, TCSANOW, &settings) != 0) {
        return aErrIO;
    }
    if (tcflush(record->descriptor, TCIOFLUSH) != 0) {
        return aErrIO;
    }
    return aErrNone;
}

}  // namespace

aErr _aStreamSerial_Open(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                         uint32_t stopBits, void** port) {
    if (path == nullptr || port == nullptr || dataBits > 1 || stopBits > 1) {
        return aErrResource;
    }
    *port = nullptr;
    if (strnlen(path, kPathSize) >= kPathSize) {
        return aErrIO;  // too long to be a path; never open a shortened one
    }
    SerialRecord* record = new (std::nothrow) SerialRecord;
    if (record == nullptr) {
        return aErrResource;
    }
    record->baudIndex = baudIndex;
    std::strcpy(record->path, path);
    record->descriptor = -1;
    record->savedValid = false;
    record->check = kSerialCheck;
    record->readPos = record->readEnd = 0;
    aErr result = aWaker_Open(&record->wakeFd);
    if (result == aErrNone) {
        result = sConfigure(record, parity, dataBits, stopBits);
    }
    if (result != aErrNone) {
        _aStreamSerial_Delete(record);
        return result;
    }
    *port = record;
    return aErrNone;
}

aErr _aStreamSerial_Get(uint8_t* byte, void* port) {
    SerialRecord* record = static_cast<SerialRecord*>(port);
    if (!sIsValid(record) || byte == nullptr) {
        return aErrParam;
    }
    if (record->readPos < record->readEnd) {
        *byte = record->readBuffer[record->readPos++];
        return aErrNone;
    }
    pollfd entry = {record->descriptor, POLLIN, 0};
    const int ready = poll(&entry, 1, aSTREAM_IDLE_WAIT_MS);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        return aErrNotReady;
    }
    if (ready > 0) {
        const ssize_t count = read(record->descriptor, record->readBuffer, kReadBlock);
        if (count > 0) {
            record->readPos = 1;
            record->readEnd = static_cast<size_t>(count);
            *byte = record->readBuffer[0];
            return aErrNone;
        }
        if (count == 0 && (entry.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0) {
            return aErrNotReady;
        }
        if (count < 0 && (errno == EAGAIN || errno == EINTR)) {
            return aErrNotReady;
        }
    }
    // The port hung up or failed. poll reports that at once, every time:
    // spend the idle wait here so that a reader polling it does not spin.
    aTime_MSSleep(aSTREAM_IDLE_WAIT_MS);
    return aErrIO;
}

aErr _aStreamSerial_Wait(uint32_t timeoutMs, void* port) {
    SerialRecord* record = static_cast<SerialRecord*>(port);
    if (!sIsValid(record)) {
        return aErrParam;
    }
    if (record->readPos < record->readEnd) {
        return aErrNone;
    }
    return aWaker_WaitReadable(record->descriptor, record->wakeFd, timeoutMs);
}

void _aStreamSerial_Wake(void* port) {
    SerialRecord* record = static_cast<SerialRecord*>(port);
    if (sIsValid(record)) {
        aWaker_Wake(record->wakeFd);
    }
}

aErr _aStreamSerial_Write(const uint8_t* bytes, size_t count, void* port) {
    SerialRecord* record = static_cast<SerialRecord*>(port);
    if (!sIsValid(record) || (bytes == nullptr && count > 0)) {
        return aErrParam;
    }
    ssize_t written;
    do {
        written = write(record->descriptor, bytes, count);
    } while (written < 0 && errno == EINTR);
    if (written < 0 || static_cast<size_t>(written) != count) {
        return aErrIO;
    }
    tcdrain(record->descriptor);
    return aErrNone;
}

aErr _aStreamSerial_Put(const uint8_t* byte, void* port) {
    return _aStreamSerial_Write(byte, 1, port);
}

aErr _aStreamSerial_Delete(void* port) {
    SerialRecord* record = static_cast<SerialRecord*>(port);
    if (!sIsValid(record)) {
        return aErrParam;
    }
    sClose(record);
    aWaker_Close(&record->wakeFd);
    record->check = 0;
    delete record;
    return aErrNone;
}

aErr aStream_CreateSerial(const char* path, uint32_t baudIndex, bool parity, uint32_t dataBits,
                          uint32_t stopBits, aStreamRef* stream) {
    if (stream == nullptr) {
        return aErrResource;
    }
    *stream = nullptr;
    void* port = nullptr;
    const aErr opened = _aStreamSerial_Open(path, baudIndex, parity, dataBits, stopBits, &port);
    if (opened != aErrNone) {
        return opened;
    }
    *stream = aStream_Create(_aStreamSerial_Get, _aStreamSerial_Put, _aStreamSerial_Write,
                             _aStreamSerial_Delete, port);
    if (*stream == nullptr) {
        _aStreamSerial_Delete(port);
        return aErrResource;
    }
    aStream_SetWaitProcs(*stream, _aStreamSerial_Wait, _aStreamSerial_Wake);
    return aErrNone;
}

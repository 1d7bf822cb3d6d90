/*
 * Drives the i.MX serial downloader through the SDPLoader_Interface that setLoader hands over,
 * which the destructor deletes. Every command is a 17-byte report built by the _create*Packet
 * helpers: report number 1, the command byte twice, then big-endian fields and zero padding.
 * writeLoader and getFingerprint first probe the device with status queries through
 * _isConnectionAlive, then send their command. Each reply is judged by the 32-bit word the
 * transport extracts with getDataFromBuffer, compared with the ack or completion value where one
 * is expected.
 */
#include "app/recovery/SDPLoader.h"

#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "app/Log.h"

namespace {

// Command bytes of the downloader protocol; each appears twice in a command report, and
// kCommandReport is the report number in byte 0.
const unsigned char kReadRegister = 0x01;
const unsigned char kWriteFile = 0x04;
const unsigned char kErrorStatus = 0x05;
const unsigned char kJumpAddress = 0x0B;
const unsigned char kCommandReport = 1;
const unsigned char kFormat32 = 0x20;

// Addresses of the two fuse words getFingerprint reads, low word first.
const unsigned kFuseWordLow = 0x401F4410u;
const unsigned kFuseWordHigh = 0x401F4420u;

}  // namespace

// Deletes the transport taken over by setLoader; for Serial_SDPLoader that flushes and closes the
// port.
SDPLoader::~SDPLoader() {
    delete transport;
}

// Only the first non-null transport is taken; on a refused call the loader keeps the one it owns
// and the caller still owns t.
bool SDPLoader::setLoader(SDPLoader_Interface* t) {
    if (t == nullptr || transport != nullptr) {
        return false;
    }
    transport = t;
    return true;
}

// Maps the transport's boolean result onto the Result codes; after kInitFailed, initError() says
// why.
int SDPLoader::init() {
    if (transport == nullptr) {
        return kNoTransport;
    }
    return transport->init() ? kOk : kInitFailed;
}

int SDPLoader::initError() const {
    return transport != nullptr ? transport->initError() : 0;
}

// ENOENT, ENODEV and ENXIO all mean the path or device is not there; any other errno falls back to
// the C library's strerror text.
const char* SDPLoader::initErrorText(int error) {
    switch (error) {
        case 0:
            return "no error";
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return "not found";
        case EACCES:
        case EPERM:
            return "permission denied";
        case EBUSY:
            return "in use by another process";
        case ENOTTY:
            return "not a serial port";
        default:
            return strerror(error);
    }
}

// Most significant byte first: 0x20000000 becomes 20 00 00 00.
void SDPLoader::_putBigEndian(std::vector<unsigned char>& packet, unsigned value) {
    packet.push_back(static_cast<unsigned char>(value >> 24));
    packet.push_back(static_cast<unsigned char>(value >> 16));
    packet.push_back(static_cast<unsigned char>(value >> 8));
    packet.push_back(static_cast<unsigned char>(value));
}

// Pads with zeros up to kCommandReportSize, the report number plus the 16-byte command; a longer
// packet is left as it is.
void SDPLoader::_fillCommand(std::vector<unsigned char>& packet) {
    while (packet.size() < kCommandReportSize) {
        packet.push_back(0);
    }
}

// Error-status query: 01 05 05 followed by 14 zero bytes.
void SDPLoader::_createStatusPacket(std::vector<unsigned char>& packet) {
    packet.clear();
    packet.insert(packet.end(), {kCommandReport, kErrorStatus, kErrorStatus});
    _fillCommand(packet);
}

// For address 0x20000000 and length 2500 the report is 01 04 04, 20 00 00 00, 20, 00 00 09 C4,
// then 5 zero bytes to reach 17.
void SDPLoader::_createWriteFilePacket(std::vector<unsigned char>& packet, unsigned address,
                                       unsigned length) {
    packet.clear();
    packet.insert(packet.end(), {kCommandReport, kWriteFile, kWriteFile});
    _putBigEndian(packet, address);
    packet.push_back(kFormat32);
    _putBigEndian(packet, length);
    _fillCommand(packet);
}

// Same layout as the write-file report with the length fixed at 4, so the reply carries one 32-bit
// register word.
void SDPLoader::_create4ByteReadRegisterPacket(std::vector<unsigned char>& packet,
                                               unsigned address) {
    packet.clear();
    packet.insert(packet.end(), {kCommandReport, kReadRegister, kReadRegister});
    _putBigEndian(packet, address);
    packet.push_back(kFormat32);
    _putBigEndian(packet, 4);
    _fillCommand(packet);
}

// Jump report: the address follows the doubled command byte directly, with no format or length
// field.
void SDPLoader::_createJumpPacket(std::vector<unsigned char>& packet, unsigned address) {
    packet.insert(packet.end(), {kCommandReport, kJumpAddress, kJumpAddress});
    _putBigEndian(packet, address);
    _fillCommand(packet);
}

// Returns before the loop when the package is off, so replies are not formatted byte by byte for
// nothing.
void SDPLoader::_printBuffer(const std::vector<unsigned char>& buffer) {
    if ((Log::ActivePackages() & DEBUG_iMXSerial) == 0) {
        return;
    }
    for (unsigned char byte : buffer) {
        Log::log(DEBUG_iMXSerial, "%X ", byte);
    }
    Log::log(DEBUG_iMXSerial, "\n");
}

// Zeroes value first because getDataFromBuffer ORs the reply word into it; the word is always
// taken at offset 0.
bool SDPLoader::_readWord(const std::vector<unsigned char>& reply, unsigned& value) {
    value = 0;
    return transport->getDataFromBuffer(reply, 0, value);
}

bool SDPLoader::_expectAck(const std::vector<unsigned char>& reply) {
    unsigned value;
    return _readWord(reply, value) && value == kAckStatus;
}

// Accepts any reply long enough to hold a status word, whatever its value.
bool SDPLoader::_expectResponse(const std::vector<unsigned char>& reply) {
    unsigned value;
    return _readWord(reply, value);
}

// True only for the completion word 0x88888888 sent after a finished transfer.
bool SDPLoader::_expectSuccess(const std::vector<unsigned char>& reply) {
    unsigned value;
    return _readWord(reply, value) && value == kCompletionStatus;
}

// Sends the status query up to kStatusTries times, waiting kReplyTimeoutMs for each answer, so a
// silent device costs about 5 × 100 ms; the first reply holding a readable word ends the probe.
bool SDPLoader::_isConnectionAlive() {
    std::vector<unsigned char> packet;
    _createStatusPacket(packet);
    for (int attempt = 0; attempt < kStatusTries; ++attempt) {
        const long written = transport->writeData(packet);
        Log::log(DEBUG_iMXSerial, "bytesWritten: %zu\n", static_cast<size_t>(written));
        std::vector<unsigned char> reply;
        const long got = transport->readData(reply, kReplyTimeoutMs);
        Log::log(DEBUG_iMXSerial, "Read Data: %zd\n", static_cast<ssize_t>(got));
        _printBuffer(reply);
        if (_expectResponse(reply)) {
            return true;
        }
    }
    Log::log(DEBUG_iMXSerial, "Error: No ack from iMX device\n");
    return false;
}

// Probes, sends the write-file command announcing data.size() bytes at address, streams the data,
// then waits for the completion word. kNoAnswer without a transport or answering device,
// kBadStatus when a write fails or the final word is not 0x88888888.
int SDPLoader::writeLoader(std::vector<unsigned char> data, unsigned address) {
    if (transport == nullptr || !_isConnectionAlive()) {
        return kNoAnswer;
    }
    std::vector<unsigned char> packet;
    _createWriteFilePacket(packet, address, static_cast<unsigned>(data.size()));
    const long commandWritten = transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(commandWritten));
    if (commandWritten < 0) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
        return kBadStatus;
    }

    int total = 0;
    int loop = 0;
    size_t offset = 0;
    while (offset < data.size()) {
        // A zero time-out only collects what is already waiting; any bytes here mean the device
        // answered before all data arrived, and the transfer is abandoned.
        std::vector<unsigned char> unexpected;
        transport->readData(unexpected, 0);
        if (!unexpected.empty()) {
            Log::log(DEBUG_iMXSerial, "Error while transfering loader. Aborting\n");
            return kDataDuringTransfer;
        }
        // Each data report is report number 2 plus at most 1024 bytes: 2500 bytes go out as 1024,
        // 1024 and 452, leaving loop at 3.
        const size_t piece = std::min<size_t>(kMaxDataPiece, data.size() - offset);
        packet.assign(1, static_cast<unsigned char>(kDataReport));
        packet.insert(packet.end(), data.begin() + static_cast<long>(offset),
                      data.begin() + static_cast<long>(offset + piece));
        const long written = transport->writeData(packet);
        Log::log(DEBUG_iMXSerial, "Write Res: %zd , Total: %d, Loop: %d, tell: %ld, size: %zd\n",
                 static_cast<ssize_t>(written), total, loop, static_cast<long>(offset),
                 static_cast<ssize_t>(piece));
        if (written < 0) {
            // The port or device went away: sending the rest cannot help.
            Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
            return kBadStatus;
        }
        total += static_cast<int>(written);
        offset += piece;
        loop++;
    }
    Log::log(DEBUG_iMXSerial, "Written Bytes: %d\n", total);

    // One wait of kReplyTimeoutMs for the completion word after the last piece.
    std::vector<unsigned char> reply;
    transport->readData(reply, kReplyTimeoutMs);
    _printBuffer(reply);
    if (_expectSuccess(reply)) {
        Log::log(DEBUG_iMXSerial, "Loader Transfer Successful\n");
        return kOk;
    }
    Log::log(DEBUG_iMXSerial, "Loader Transfer Unsuccessful\n");
    return kBadStatus;
}

// The reply is read only to log it; the caller learns nothing about success.
void SDPLoader::startLoader(unsigned address) {
    if (transport == nullptr) {
        return;
    }
    std::vector<unsigned char> packet;
    _createJumpPacket(packet, address);
    const long written = transport->writeData(packet);
    Log::log(DEBUG_iMXSerial, "Write Res: %zd\n", static_cast<ssize_t>(written));
    std::vector<unsigned char> reply;
    transport->readData(reply, kReplyTimeoutMs);
    _printBuffer(reply);
}

// The low fuse word lands in bits 0 to 31 of id and the high one in bits 32 to 63; values are ORed
// in, so bits already set in id stay set. kShortReply when either reply lacks a word.
int SDPLoader::getFingerprint(unsigned long& id) {
    if (transport == nullptr || !_isConnectionAlive()) {
        return kNoAnswer;
    }
    const unsigned addresses[2] = {kFuseWordLow, kFuseWordHigh};
    for (int i = 0; i < 2; ++i) {
        std::vector<unsigned char> packet;
        _create4ByteReadRegisterPacket(packet, addresses[i]);
        transport->writeData(packet);
        std::vector<unsigned char> reply;
        transport->readData(reply, kReplyTimeoutMs);
        _printBuffer(reply);
        unsigned value = 0;
        if (!transport->getDataFromBuffer(reply, 0, value)) {
            return kShortReply;
        }
        id |= static_cast<unsigned long>(value) << (32 * i);
    }
    return kOk;
}

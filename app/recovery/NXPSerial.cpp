/*
 * Drives a serial boot loader that speaks a text protocol. Commands go out as lines ending in CR
 * LF, the loader echoes them while echo is on, answers with a decimal return-code line, and may
 * follow with data lines. Connect opens the port and sets baudRate, which sizes the reply waits;
 * Sync must then do the opening handshake before any command. Put, Send, SendCommand, GetEcho,
 * Response and GetLine move bytes with per-byte deadlines, and CommandWithCode and Command turn a
 * reply into an aErr plus lastReturnCode. Write and Read move memory as uuencoded lines, checked
 * by a decimal byte sum after each block and sent again on RESEND.
 */
#include "app/recovery/NXPSerial.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/Log.h"
#include "unix/aStreamSerial.h"
#include "unix/aTime.h"

namespace {

using Clock = std::chrono::steady_clock;

// The index into this table is what aStream_CreateSerial takes, and the table must stay in
// ascending order for Connect's search.
constexpr unsigned kRates[aSERIAL_BAUD_INDEX_COUNT] = {2400,  4800,  9600,   19200,
                                                        38400, 57600, 115200, 230400};
// Index 2 is 9600, used when the requested rate is above every entry.
constexpr unsigned kDefaultRateIndex = 2;
constexpr size_t kLineSize = 1024;
// Patience, in milliseconds without a byte, for return codes and data
// lines, for the answer to a write checksum, and for an echo.
constexpr unsigned kReplyWaitMs = 100;
// A checksum answer comes only after the loader has handled the whole block, so it gets far more
// patience than an ordinary line.
constexpr unsigned kChecksumWaitMs = 2000;
constexpr unsigned kEchoWaitMs = 100;
// An echo that brings this many bytes more than expected is not an echo.
constexpr size_t kEchoSlack = kLineSize;
constexpr unsigned kUnlockCode = 23130;

Clock::time_point sAfter(unsigned ms) {
    return Clock::now() + std::chrono::milliseconds(ms);
}

long sMsSince(Clock::time_point start) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// One byte, waiting at most until deadline. The serial stream's get sleeps
// in poll() for a short bounded time when nothing is there, so this waits on
// the port rather than spinning. aErrNotReady when the deadline passed; any
// other error (the port went away) at once.
aErr sReadByte(aStreamRef stream, uint8_t* byte, Clock::time_point deadline) {
    for (;;) {
        const aErr result = aStream_Read(stream, byte, 1);
        // aErrNotReady only means no byte yet, so it is retried until the deadline; any other
        // result ends the wait at once.
        if (result != aErrNotReady || Clock::now() >= deadline) {
            return result;
        }
    }
}

bool sEndsLine(const char* buffer, size_t count) {
    // A line counts as complete only when it ends in CR then LF; a lone LF does not end it.
    return count >= 2 && buffer[count - 2] == '\r' && buffer[count - 1] == '\n';
}

void sLogBytes(const char* what, const char* bytes, size_t count) {
    // The whole hex dump is skipped when its debug package is off.
    if ((Log::ActivePackages() & DEBUG_NXPSerial_SR) == 0) {
        return;
    }
    // Three characters per byte plus a terminator. Each snprintf writes its NUL one place ahead,
    // where the next byte's text overwrites it.
    char hex[kLineSize * 3 + 1];
    char text[kLineSize + 1];
    const size_t shown = std::min(count, kLineSize);
    for (size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        std::snprintf(hex + i * 3, 4, "%02X ", c);
        text[i] = (c >= 32 && c < 127) ? static_cast<char>(c) : '.';
    }
    hex[shown * 3] = '\0';
    text[shown] = '\0';
    Log::log(DEBUG_NXPSerial_SR, "%s [%zu]: %s [%s]\n", what, count, hex, text);
}

}  // namespace

// Time for the bytes plus two more, at 9 bits per byte, plus 1 ms. For example, 14 bytes at 9600
// gives (126000 + 18000) / 9600 + 1 = 16 ms. A zero rate, before Connect, gives 1 ms.
unsigned WAIT_TIME_MS(size_t bytes, unsigned baud) {
    if (baud == 0) {
        return 1;
    }
    return static_cast<unsigned>((bytes * 9000 + 18000) / baud + 1);
}

// The ranges are contiguous and ascending. The final row, with length 0, ends the search in
// SectorFromAddress and supplies the sector returned for any address outside them.
const NXPSector NXP_LPC17XX_sectors[] = {
    {0x00000, 0x1000, 0},   {0x01000, 0x1000, 1},   {0x02000, 0x1000, 2},
    {0x03000, 0x1000, 3},   {0x04000, 0x1000, 4},   {0x05000, 0x1000, 5},
    {0x06000, 0x1000, 6},   {0x07000, 0x1000, 7},   {0x08000, 0x1000, 8},
    {0x09000, 0x1000, 9},   {0x0A000, 0x1000, 10},  {0x0B000, 0x1000, 11},
    {0x0C000, 0x1000, 12},  {0x0D000, 0x1000, 13},  {0x0E000, 0x1000, 14},
    {0x0F000, 0x1000, 15},  {0x10000, 0x8000, 16},  {0x18000, 0x8000, 17},
    {0x20000, 0x8000, 18},  {0x28000, 0x8000, 19},  {0x30000, 0x8000, 20},
    {0x38000, 0x8000, 21},  {0x40000, 0x8000, 22},  {0x48000, 0x8000, 23},
    {0x50000, 0x8000, 24},  {0x58000, 0x8000, 25},  {0x60000, 0x8000, 26},
    {0x68000, 0x8000, 27},  {0x70000, 0x8000, 28},  {0x78000, 0x8000, 29},
    {0xFFFFFFFF, 0, 30},
};

// Indexed by the loader's return code, so the order must match the code values. The entry at
// MAX_ERROR is the fallback for codes out of range.
const char* const NXPSerialClass::ERROR_TEXT[MAX_ERROR + 1] = {
    "CMD_SUCCESS",
    "INVALID_COMMAND",
    "SRC_ADDR_ERROR",
    "DST_ADDR_ERROR",
    "SRC_ADDR_NOT_MAPPED",
    "DST_ADDR_NOT_MAPPED",
    "COUNT_ERROR",
    "INVALID_SECTOR",
    "SECTOR_NOT_BLANK",
    "SECTOR_NOT_PREPARED_FOR_WRITE_OPERATION",
    "COMPARE_ERROR",
    "BUSY",
    "PARAM_ERROR",
    "ADDR_ERROR",
    "ADDR_NOT_MAPPED",
    "CMD_LOCKED",
    "INVALID_CODE",
    "INVALID_BAUD_RATE",
    "INVALID_STOP_BIT",
    "CODE_READ_PROTECTION_ENABLED",
    "Unknown error",
};

// echo starts on, so command echoes are read until Sync or SetEcho learns otherwise.
NXPSerialClass::NXPSerialClass()
    : stream(nullptr), echo(true), baudRate(0), portName{}, deviceID{}, lastReturnCode(-1) {}

NXPSerialClass::~NXPSerialClass() {
    Disconnect();
}

// ---- Static helpers

const char* NXPSerialClass::GetErrorText(const char* line) {
    if (line == nullptr) {
        return ERROR_TEXT[MAX_ERROR];
    }
    // Base 0 also accepts hex or octal prefixes. For example, "19\r\n" gives
    // CODE_READ_PROTECTION_ENABLED, and a negative or over-large code gives "Unknown error".
    const long code = std::strtol(line, nullptr, 0);
    return code < 0 || code > MAX_ERROR ? ERROR_TEXT[MAX_ERROR] : ERROR_TEXT[code];
}

unsigned NXPSerialClass::CopyLength(unsigned n) {
    // Rounds up to the smallest allowed copy size: 300 gives 512, and 4096 stays 4096. Anything
    // larger comes back unchanged, and CopyToFlash will reject it.
    for (unsigned length : {256u, 512u, 1024u, 4096u}) {
        if (n <= length) {
            return length;
        }
    }
    Log::log(DEBUG_NXPSerial, "Copy length is too large. %u > 4096.\n", n);
    return n;
}

unsigned NXPSerialClass::SectorFromAddress(unsigned address) {
    const NXPSector* row = NXP_LPC17XX_sectors;
    // Stops at the first row whose range holds the address. 0x12345 lies in the row starting
    // 0x10000 with length 0x8000, so it is sector 16. An address past the table falls through to
    // the terminator's sector.
    for (; row->length != 0; ++row) {
        if (address >= row->start && address - row->start < row->length) {
            break;
        }
    }
    return row->sector;
}

unsigned NXPSerialClass::sum(const unsigned char* data, unsigned count) {
    unsigned total = 0;
    for (unsigned i = 0; i < count; ++i) {
        total += data[i];
    }
    return total;
}

char NXPSerialClass::uuchar(unsigned value) {
    value &= 0x3F;
    // Zero is sent as a backquote instead of a space, so no line carries significant spaces.
    return value == 0 ? '`' : static_cast<char>(value + 32);
}

size_t NXPSerialClass::uuencode(const unsigned char* data, unsigned count, char* line) {
    // The first character carries the byte count, and each 3 bytes become 4 characters, with
    // missing bytes treated as zero. Four bytes give 1 + 2×4 = 9 characters. line must hold that
    // plus a terminator.
    count = std::min(count, MAX_BYTES_PER_LINE);
    size_t out = 0;
    line[out++] = uuchar(count);
    for (unsigned i = 0; i < count; i += 3) {
        const unsigned b0 = data[i];
        const unsigned b1 = i + 1 < count ? data[i + 1] : 0;
        const unsigned b2 = i + 2 < count ? data[i + 2] : 0;
        line[out++] = uuchar(b0 >> 2);
        line[out++] = uuchar((b0 << 4) | (b1 >> 4));
        line[out++] = uuchar((b1 << 2) | (b2 >> 6));
        line[out++] = uuchar(b2);
    }
    line[out] = '\0';
    return out;
}

size_t NXPSerialClass::uudecode(const char* line, unsigned char* data, size_t room) {
    if (line[0] == '\0') {
        return 0;  // no count character, and nothing after it to read
    }
    // The count character decodes to at most 63, and a count that does not fit in room is rejected
    // before anything is written.
    const size_t count = static_cast<size_t>((line[0] - 32) & 0x3F);
    if (count > room) {
        return 0;
    }
    // The characters that carry the bytes: up to the line's end.
    size_t available = 0;
    // Only characters before CR, LF or the end count, so the length check below cannot read past
    // the line.
    while (line[1 + available] != '\0' && line[1 + available] != '\r' &&
           line[1 + available] != '\n') {
        ++available;
    }
    // Each started group of 3 bytes needs 4 characters. A count of 4 needs (4 + 2) / 3 × 4 = 8
    // characters.
    if (available < (count + 2) / 3 * 4) {
        Log::log(DEBUG_NXPSerial, "Error buffer overrun\n");
        return 0;
    }
    auto six = [line](size_t i) { return static_cast<unsigned>((line[1 + i] - 32) & 0x3F); };
    for (size_t i = 0, c = 0; i < count; i += 3, c += 4) {
        const unsigned group = (six(c) << 18) | (six(c + 1) << 12) | (six(c + 2) << 6) | six(c + 3);
        // Each 24-bit group gives up to three bytes, and the padding bytes of the last group are
        // not stored.
        data[i] = static_cast<unsigned char>(group >> 16);
        if (i + 1 < count) {
            data[i + 1] = static_cast<unsigned char>(group >> 8);
        }
        if (i + 2 < count) {
            data[i + 2] = static_cast<unsigned char>(group);
        }
    }
    // A line with count 0 also returns 0, which callers treat as a failure.
    return count;
}

// ---- Connection

aErr NXPSerialClass::Connect(const char* port, unsigned baud) {
    // Any earlier stream is dropped first, so Connect can be called again to change rate.
    Disconnect();
    unsigned index = kDefaultRateIndex;
    for (unsigned i = 0; i < aSERIAL_BAUD_INDEX_COUNT; ++i) {
        // Picks the first table rate not below the request. 100000 gives index 6, which is 115200.
        if (kRates[i] >= baud) {
            index = i;
            break;
        }
    }
    baudRate = kRates[index];
    Log::log(DEBUG_NXPSerial, "Creating serial connection: [%s] stream baud:%u(%u)\n", port, index,
             baudRate);
    const aErr result = aStream_CreateSerial(port, index, false, 0, 0, &stream);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Creating Serial [%s] ==> %s", port,
                 aError_GetErrorText(result));
        return result;
    }
    // Skips the copy when the caller passed portName itself, which would otherwise copy a buffer
    // onto itself.
    if (port != portName) {
        std::snprintf(portName, sizeof(portName), "%s", port);
    }
    return aErrNone;
}

aErr NXPSerialClass::Disconnect() {
    if (stream != nullptr) {
        aStream_Destroy(&stream);
    }
    return aErrNone;
}

// ---- Lower layers

aErr NXPSerialClass::Response(char* buffer, size_t size, size_t* count, const char* expected,
                              size_t expectedLength) {
    if (stream == nullptr) {
        return aErrConnection;
    }
    // With an expected text, reading stops at its length. Without one, a byte is kept free, though
    // Response itself writes no terminator.
    const size_t limit = expected != nullptr ? std::min(expectedLength, size) : size - 1;
    const unsigned wait = WAIT_TIME_MS(expectedLength, baudRate) + 20;
    Log::log(DEBUG_NXPSerial_E, "Response() wait for serial [%zu bytes, %u, %u ms]\n",
             expectedLength, baudRate, wait);
    // The reply is taken as it arrives, for at most the time it needs on the
    // line, instead of sleeping that long first.
    const Clock::time_point deadline = sAfter(wait);
    aErr result = aErrNone;
    size_t position = 0;
    while (position < limit) {
        uint8_t byte = 0;
        result = sReadByte(stream, &byte, deadline);
        if (result != aErrNone) {
            break;
        }
        // A line end left over from an earlier reply is skipped before the reply starts, and zero
        // bytes near the start are dropped as line noise. Neither counts toward position.
        if (position == 0 && (byte == '\n' || byte == '\r')) {
            Log::log(DEBUG_NXPSerial_E, "Response() dropped leading line end [%02X]\n", byte);
            continue;
        }
        if (position <= 2 && byte == 0) {
            Log::log(DEBUG_NXPSerial_E, "Response() dropped zero byte at %zu\n", position);
            continue;
        }
        buffer[position] = static_cast<char>(byte);
        // A mismatch is only logged. Callers compare the buffer themselves where it matters.
        if (expected != nullptr && byte != static_cast<uint8_t>(expected[position])) {
            Log::log(DEBUG_NXPSerial_E,
                     "Error Test_Serial_Response() Expected byte %zu does not match [[%02X] %c "
                     "!= %c [%02X]]\n",
                     position, byte, byte, expected[position],
                     static_cast<uint8_t>(expected[position]));
        }
        ++position;
        if (count != nullptr) {
            // count is incremented, not set, so callers zero it before each call.
            ++*count;
        }
        if (sEndsLine(buffer, position)) {
            break;
        }
    }
    sLogBytes("Response()", buffer, position);
    return result;
}

aErr NXPSerialClass::GetLine(char* buffer, size_t size, size_t* count, unsigned retries) {
    size_t position = 0;
    aErr result = stream == nullptr ? aErrConnection : aErrNone;
    // retries is the patience in milliseconds without a byte; each byte
    // renews it, so a long line at a low rate is not cut off.
    Clock::time_point deadline = sAfter(retries);
    // Stops at CR LF, at one byte short of size for the terminator, or when no byte arrives within
    // retries milliseconds.
    while (result == aErrNone && position + 1 < size && !sEndsLine(buffer, position)) {
        uint8_t byte = 0;
        result = sReadByte(stream, &byte, deadline);
        if (result != aErrNone) {
            break;
        }
        deadline = sAfter(retries);
        // Only a leading LF is dropped, the tail of an earlier CR LF. A leading CR is kept.
        if (position == 0 && byte == '\n') {
            continue;
        }
        buffer[position++] = static_cast<char>(byte);
    }
    if (size > 0) {
        // The buffer is always terminated when it has room, even after a timeout, so callers can
        // log or compare it.
        buffer[std::min(position, size - 1)] = '\0';
    }
    if (count != nullptr) {
        *count = position;
    }
    if ((Log::ActivePackages() & DEBUG_NXPSerial_SR) != 0) {
        Log::log(DEBUG_NXPSerial_SR, "GetLine() [%zu, %s]\n", position,
                 sEndsLine(buffer, position) ? "term" : "non-term");
        sLogBytes("GetLine()", buffer, position);
    }
    return result;
}

aErr NXPSerialClass::GetEcho(const char* text, size_t length, size_t* matched) {
    size_t got = 0;
    size_t received = 0;
    aErr result = stream == nullptr ? aErrConnection : aErrNone;
    Clock::time_point deadline = sAfter(kEchoWaitMs);
    // Bytes that do not match the next expected character are skipped rather than reset the match.
    // The slack limit stops noise from holding the call.
    while (result == aErrNone && got < length && received < length + kEchoSlack) {
        uint8_t byte = 0;
        result = sReadByte(stream, &byte, deadline);
        if (result != aErrNone) {
            break;
        }
        deadline = sAfter(kEchoWaitMs);
        ++received;
        // Matching is in order. For "A 1\r", a stray byte between 'A' and ' ' is passed over, and
        // matching resumes.
        if (byte == static_cast<uint8_t>(text[got])) {
            ++got;
        }
    }
    Log::log(DEBUG_NXPSerial_E, "GetEcho() matched %zu of %zu\n", got, length);
    if (matched != nullptr) {
        *matched = got;
    }
    // Only a port that went away is an error here; a short echo is judged by
    // the caller.
    return result == aErrNotReady ? aErrNone : result;
}

aErr NXPSerialClass::Put(const char* text, size_t length, const char* who) {
    if (stream == nullptr) {
        return aErrConnection;
    }
    sLogBytes(who, text, length);
    const aErr result = aStream_Write(stream, reinterpret_cast<const uint8_t*>(text), length);
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Test_Serial_Send() [%s]\n", aError_GetErrorText(result));
    }
    return result;
}

aErr NXPSerialClass::Send(const char* text, bool readEcho) {
    const size_t length = std::strlen(text);
    aErr result = Put(text, length, "Send()");
    // Reads back all but the last character. A one-character text such as "?" reads no echo.
    if (result == aErrNone && readEcho && length > 1) {
        result = GetEcho(text, length - 1, nullptr);
    }
    return result;
}

aErr NXPSerialClass::SendCommand(const char* text, int waitMs) {
    const size_t length = std::strlen(text);
    aErr result = Put(text, length, "SendCommand()");
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Write Serial [%s]\n", text);
        return result;
    }
    if (waitMs > 0) {
        Log::log(DEBUG_NXPSerial_E, "SendCommand() wait for command completion [%d ms]\n", waitMs);
        // The sleep comes before the echo is read, so the echo and any output after it are left
        // waiting in the port meanwhile.
        aTime_MSSleep(static_cast<uint64_t>(waitMs));
    }
    if (echo && length > 1) {
        size_t matched = 0;
        result = GetEcho(text, length - 1, &matched);
        // A short echo is only logged; the result stays aErrNone.
        if (result == aErrNone && matched < length - 1) {
            Log::log(DEBUG_NXPSerial, "Error SendCommand() bad echo [%zu!=%zu]\n", matched,
                     length - 1);
        }
    }
    return result;
}

size_t NXPSerialClass::GetErrorIndex(const char* line, size_t lineLength) {
    size_t end = lineLength;
    // Trailing line ends are skipped first, then the digits before them. "0\r\n" returns 0, and
    // "x12\r\n" returns 1, the start of "12".
    while (end > 0 && (line[end - 1] == '\r' || line[end - 1] == '\n')) {
        --end;
    }
    size_t start = end;
    while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') {
        --start;
    }
    return start;
}

aErr NXPSerialClass::CommandWithCode(const char* text, char* line, size_t size) {
    line[0] = '\0';
    // Stays -1 unless a well-formed code line arrives, which lets callers tell a loader's code
    // from a local failure.
    lastReturnCode = -1;
    aErr result = SendCommand(text, 0);
    if (result != aErrNone) {
        return result;
    }
    size_t length = 0;
    // The index is taken before the read result is checked; it is used only when the read
    // succeeded.
    const aErr read = GetLine(line, size, &length, kReplyWaitMs);
    // The code is the whole number on the line, and the line holds nothing
    // else (what is left of an echo that came late is no code).
    const size_t index = GetErrorIndex(line, length);
    if (read != aErrNone) {
        return read == aErrNotReady ? aErrTimeout : read;  // silence, or the port went away
    }
    // The line must be nothing but digits. "0\r\n" passes, while "0 x\r\n" or an empty line gives
    // aErrIO.
    if (index != 0 || line[0] < '0' || line[0] > '9') {
        return aErrIO;
    }
    lastReturnCode = static_cast<int>(std::strtol(line, nullptr, 10));
    // Any nonzero code becomes aErrParam, and lastReturnCode keeps the number for GetErrorText or
    // Compare.
    return lastReturnCode == CMD_SUCCESS ? aErrNone : aErrParam;
}

aErr NXPSerialClass::DataLine(char* line, size_t size) {
    size_t length = 0;
    const aErr result = GetLine(line, size, &length, kReplyWaitMs);
    if (result == aErrNone) {
        return aErrNone;
    }
    // Silence is reported as aErrTimeout, so a timeout and a lost port give different results.
    return result == aErrNotReady ? aErrTimeout : result;
}

// ---- Commands

bool NXPSerialClass::StillSynchronised(const char* reply, size_t count) {
    // Nothing came back for "?", or only its echo: a boot loader that was
    // synchronised before (it stays so while the port is closed) takes the
    // "?" as the start of a command line. End the line: such a boot loader
    // answers it with a return code (after the echo of the line end).
    const bool echoed = count == 1 && reply[0] == '?';
    // Any other reply means the loader is not in that state, so no line end is sent.
    if ((count != 0 && !echoed) || Put("\r\n", 2, "Sync()") != aErrNone) {
        return false;
    }
    char line[kLineSize];
    // Two lines at most: the first may be the echo of the line end, and the second the code.
    for (int i = 0; i < 2; ++i) {
        size_t length = 0;
        if (GetLine(line, sizeof(line), &length, kReplyWaitMs) != aErrNone) {
            return false;
        }
        // A code line of at least one digit plus CR LF fixes the echo state. Echo is on exactly
        // when "?" came back.
        if (length > 2 && GetErrorIndex(line, length) == 0 && line[0] >= '0' && line[0] <= '9') {
            echo = echoed;
            Log::log(DEBUG_NXPSerial, "Sync() boot loader already synchronised, echo %s\n",
                     echo ? "on" : "off");
            return true;
        }
    }
    return false;
}

aErr NXPSerialClass::Sync() {
    char buffer[kLineSize];
    static const char kSynchronized[] = "Synchronized\r\n";
    const size_t syncLength = sizeof(kSynchronized) - 1;
    // "?" gets no echo read: the expected reply is "Synchronized".
    aErr result = Send("?", false);
    if (result != aErrNone) {
        return result;
    }
    size_t count = 0;
    result = Response(buffer, sizeof(buffer), &count, kSynchronized, syncLength);
    // A failed read may still mean the loader is already synchronised, and that check ends the
    // handshake with success.
    if (result != aErrNone && StillSynchronised(buffer, count)) {
        return aErrNone;
    }
    if (result != aErrNone) {
        buffer[std::min(count, sizeof(buffer) - 1)] = '\0';
        Log::log(DEBUG_NXPSerial,
                 "Did not receive correct response to opening sync command: [%s]. Response: "
                 "[%s]\n",
                 kSynchronized, buffer);
        return result;
    }
    // A reply that arrived in full but differs is only logged, and the handshake goes on.
    if (count < syncLength || std::memcmp(buffer, kSynchronized, syncLength) != 0) {
        buffer[std::min(count, sizeof(buffer) - 1)] = '\0';
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s]\n", buffer);
    }
    result = Send(kSynchronized, false);
    if (result != aErrNone) {
        return result;
    }
    count = 0;
    // Reads the echo of the text sent, up to but not including the LF, before the loader's own OK.
    Response(buffer, sizeof(buffer), &count, kSynchronized, syncLength - 1);
    std::memset(buffer, 0, sizeof(buffer));
    count = 0;
    result = Response(buffer, sizeof(buffer), &count, "OK\r\n", 4);
    bool okMissing = false;
    // A missing OK is remembered, not returned at once, so the crystal step is still sent.
    if (count < 2 || std::memcmp(buffer, "OK", 2) != 0) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer,
                 "OK\r\n");
        okMissing = true;
    }
    char crystal[32];
    // The crystal value goes out in units of a thousandth of CRYSTAL_DEFAULT, rounded to the
    // nearest whole number.
    std::snprintf(crystal, sizeof(crystal), "%d\r\n",
                  static_cast<int>(CRYSTAL_DEFAULT * 1000 + 0.5f));
    const aErr sent = Send(crystal, false);
    if (sent != aErrNone) {
        return sent;
    }
    count = 0;
    Response(buffer, sizeof(buffer), &count, crystal, std::strlen(crystal) - 1);
    std::memset(buffer, 0, sizeof(buffer));
    count = 0;
    result = Response(buffer, sizeof(buffer), &count, "OK\r\n", 4);
    // This second check runs only when the read itself succeeded. On a read error, that error is
    // returned unless an OK was already missing.
    if (result == aErrNone && (count < 2 || std::memcmp(buffer, "OK", 2) != 0)) {
        Log::log(DEBUG_NXPSerial, "Did not receive correct response [%s] != [%s]\n", buffer,
                 "OK\r\n");
        okMissing = true;
    }
    return okMissing ? aErrIO : result;
}

aErr NXPSerialClass::GetDeviceID() {
    char line[kLineSize];
    const aErr result = CommandWithCode("N\r\n", line, sizeof(line));
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", "N",
                 aError_GetErrorText(result));
        return result;
    }
    // Each word of deviceID comes from its own data line, in order. Base 0 accepts decimal or
    // prefixed hex.
    for (uint32_t& word : deviceID) {
        char text[32];
        const aErr read = DataLine(text, sizeof(text));
        if (read != aErrNone) {
            return read;
        }
        word = static_cast<uint32_t>(std::strtoul(text, nullptr, 0));
    }
    return aErrNone;
}

aErr NXPSerialClass::Command(const char* text, bool nameFailure) {
    char line[kLineSize];
    const aErr result = CommandWithCode(text, line, sizeof(line));
    // A loader code, recognisable by lastReturnCode ≥ 0, is named only when asked. Transport
    // failures are always logged.
    if (result == aErrParam && lastReturnCode >= 0) {
        if (nameFailure) {
            Log::log(DEBUG_NXPSerial, "Error response ==>[%s]\n", GetErrorText(line));
        }
    } else if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Error Sending command [%s] [%s]\n", text,
                 aError_GetErrorText(result));
    }
    return result;
}

aErr NXPSerialClass::Unlock() {
    char command[32];
    // The unlock code is fixed in kUnlockCode.
    std::snprintf(command, sizeof(command), "U %u\r\n", kUnlockCode);
    return Command(command, false);
}

aErr NXPSerialClass::SectorCommand(char letter, unsigned startSector, unsigned endSector) {
    // A reversed range is refused locally, without sending anything.
    if (endSector < startSector) {
        return aErrParam;
    }
    char command[64];
    std::snprintf(command, sizeof(command), "%c %u %u\r\n", letter, startSector, endSector);
    return Command(command, true);
}

aErr NXPSerialClass::Prepare(unsigned startSector, unsigned endSector) {
    return SectorCommand('P', startSector, endSector);
}

aErr NXPSerialClass::Erase(unsigned startSector, unsigned endSector) {
    return SectorCommand('E', startSector, endSector);
}

aErr NXPSerialClass::SetEcho(bool on) {
    char command[32];
    std::snprintf(command, sizeof(command), "A %d\r\n", on ? 1 : 0);
    const aErr result = Command(command, false);
    // echo changes only on success, so later replies are read with the echo state the loader
    // actually has.
    if (result == aErrNone) {
        echo = on;
    }
    return result;
}

aErr NXPSerialClass::SetBaudRate(unsigned baud) {
    char command[64];
    // Only the command is sent: the local port and baudRate keep their current rate.
    std::snprintf(command, sizeof(command), "B %u %d\r\n", baud, 1);
    return Command(command, false);
}

aErr NXPSerialClass::Write(unsigned address, unsigned length, unsigned char* data) {
    // Both length and the checksum blocks work in whole 4-byte words.
    if (length == 0 || length % 4 != 0 || data == nullptr) {
        return aErrParam;
    }
    char command[64];
    std::snprintf(command, sizeof(command), "W %u %u\r\n", address, length);
    char line[kLineSize];
    aErr result = CommandWithCode(command, line, sizeof(line));
    if (result == aErrParam && lastReturnCode >= 0) {
        Log::log(DEBUG_NXPSerial_SR, "Write() Error response ==>[%s]\n", GetErrorText(line));
        return result;
    }
    if (result != aErrNone) {
        Log::log(DEBUG_NXPSerial, "Write() Error Sending command [%s] [%s]\n", command,
                 aError_GetErrorText(result));
        return result;
    }
    unsigned sent = 0;
    unsigned accepted = 0;
    unsigned lines = 0;
    // retries counts RESENDs over the whole transfer and is not renewed after an OK.
    unsigned retries = MAX_READ_RETRY;
    while (sent < length && result == aErrNone) {
        const unsigned n = std::min(length - sent, MAX_BYTES_PER_LINE);
        uuencode(data + sent, n, line);
        result = Send(line, echo);
        if (result == aErrNone) {
            result = Send("\r\n", echo);
        }
        if (result != aErrNone) {
            break;
        }
        sent += n;
        ++lines;
        // A checksum is due after LINES_PER_CHECKSUM lines, or sooner at the last line.
        if (lines < LINES_PER_CHECKSUM && sent < length) {
            continue;
        }
        // The sum covers only the bytes since the last accepted block. Bytes 0x01, 0x02, 0xFF and
        // 0x10 give 274, sent as "274\r\n".
        const unsigned checksum = sum(data + accepted, sent - accepted);
        char text[32];
        std::snprintf(text, sizeof(text), "%u\r\n", checksum);
        Log::log(DEBUG_NXPSerial_SR, "Write() Checksum: %08X (%u)\n", checksum, checksum);
        result = Send(text, echo);
        if (result != aErrNone) {
            break;
        }
        const Clock::time_point asked = Clock::now();
        char answer[kLineSize];
        size_t count = 0;
        const aErr read = GetLine(answer, sizeof(answer), &count, kChecksumWaitMs);
        Log::log(DEBUG_NXPSerial_SR, "Write() waited for checksum %ld ms\n", sMsSince(asked));
        if (std::strcmp(answer, "OK\r\n") == 0) {
            accepted = sent;
            Log::log(DEBUG_NXPSerial_SR, "Write() valid transfer of %u of %u (%.0f%%) bytes\n",
                     sent, length, 100.0 * sent / length);
        } else if (std::strncmp(answer, "RESEND\r\n", 8) == 0) {
            if (--retries == 0) {
                Log::log(DEBUG_NXPSerial_SR, "Write() exceeded retries\n");
                result = aErrTimeout;
            } else {
                // The whole block since the last OK is sent again, from the same data.
                sent = accepted;
            }
        } else {
            Log::log(DEBUG_NXPSerial_SR, "Write() unexpected response [%s]\n", answer);
            // A lost port keeps its own error; silence or any other text gives aErrIO.
            result = (read != aErrNone && read != aErrNotReady) ? read : aErrIO;
        }
        lines = 0;
    }
    return result;
}

aErr NXPSerialClass::Read(unsigned address, unsigned length, unsigned char* data) {
    if (length == 0 || length % 4 != 0 || data == nullptr) {
        return aErrParam;
    }
    char command[64];
    std::snprintf(command, sizeof(command), "R %u %u\r\n", address, length);
    // If the command fails, the loop below never runs and that failure is returned.
    aErr result = Command(command, true);
    char line[kLineSize];
    unsigned received = 0;
    unsigned accepted = 0;
    unsigned lines = 0;
    unsigned retries = MAX_READ_RETRY;
    while (result == aErrNone && received < length) {
        result = DataLine(line, sizeof(line));
        if (result != aErrNone) {
            break;
        }
        // The room passed in keeps a line from decoding past the requested length.
        const size_t got = uudecode(line, data + received, length - received);
        if (got == 0) {
            Log::log(DEBUG_NXPSerial, "Read() unexpected line [%s]\n", line);
            result = aErrIO;
            break;
        }
        received += static_cast<unsigned>(got);
        ++lines;
        if (lines < LINES_PER_CHECKSUM && received < length) {
            continue;
        }
        lines = 0;
        result = DataLine(line, sizeof(line));
        if (result != aErrNone) {
            break;
        }
        const unsigned expected = static_cast<unsigned>(std::strtoul(line, nullptr, 10));
        // The loader's decimal sum must equal the local sum of the bytes received since the last
        // accepted block.
        if (expected == sum(data + accepted, received - accepted)) {
            result = Send("OK\r\n", false);
            if (result == aErrNone && echo) {
                char buffer[16];
                size_t count = 0;
                // With echo on, the echo of OK is read here, so it does not appear as the next
                // data line.
                Response(buffer, sizeof(buffer), &count, "OK\r\n", 4);
            }
            accepted = received;
            Log::log(DEBUG_NXPSerial_SR, "valid receipt of %u of %u (%.0f%%) bytes\n", received,
                     length, 100.0 * received / length);
        } else if (--retries == 0) {
            Log::log(DEBUG_NXPSerial, "Read() exceeded retries\n");
            result = aErrTimeout;
        } else {
            // received goes back to the last accepted byte, so the repeated block overwrites the
            // same part of data.
            result = Send("RESEND\r\n", echo);
            received = accepted;
        }
    }
    return result;
}

aErr NXPSerialClass::CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned length) {
    // The loader takes only these sizes and a flash address on a 256-byte boundary; CopyLength
    // rounds a size up to one of them.
    if (flashAddress % 256 != 0 ||
        (length != 256 && length != 512 && length != 1024 && length != 4096)) {
        return aErrParam;
    }
    char command[64];
    std::snprintf(command, sizeof(command), "C %u %u %u\r\n", flashAddress, ramAddress, length);
    return Command(command, true);
}

aErr NXPSerialClass::Compare(unsigned flashAddress, unsigned ramAddress, unsigned count) {
    char command[64];
    std::snprintf(command, sizeof(command), "M %u %u %u\r\n", flashAddress, ramAddress, count);
    const aErr result = Command(command, true);
    // lastReturnCode is checked even when result is not aErrNone, because the mismatch code is
    // exactly that case.
    if (lastReturnCode == COMPARE_ERROR) {
        // The offset of the first difference follows the code.
        char offset[32];
        if (DataLine(offset, sizeof(offset)) == aErrNone) {
            Log::log(DEBUG_NXPSerial, "Compare() first difference at offset %s", offset);
        }
    }
    return result;
}

aErr NXPSerialClass::ExecuteFrom(unsigned address) {
    char command[64];
    std::snprintf(command, sizeof(command), "G %u T\r\n", address);
    // Only the command and its echo are handled; no return code is read here.
    return SendCommand(command, 0);
}

aErr NXPSerialClass::GetBootLoaderVersion(unsigned char* first, unsigned char* second) {
    aErr result = Command("K\r\n", false);
    char line[kLineSize];
    unsigned char* parts[2] = {first, second};
    // A null pointer still consumes its line, so the reply is read in full, and the first failure
    // stops the rest.
    for (unsigned char* part : parts) {
        if (result != aErrNone) {
            break;
        }
        result = DataLine(line, sizeof(line));
        if (result == aErrNone && part != nullptr) {
            *part = static_cast<unsigned char>(std::strtol(line, nullptr, 0));
        }
    }
    return result;
}

aErr NXPSerialClass::GetPartNumber(long* partNumber) {
    aErr result = Command("J\r\n", false);
    char line[kLineSize];
    if (result == aErrNone) {
        result = DataLine(line, sizeof(line));
    }
    // The number is stored only when both the code and its data line arrived.
    if (result == aErrNone && partNumber != nullptr) {
        *partNumber = std::strtol(line, nullptr, 0);
    }
    return result;
}

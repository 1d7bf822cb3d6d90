// Client of the serial In-System Programming dialogue of the NXP LPC17xx ROM
// boot loader: open the port, synchronise, read the chip's identity, and
// unlock, prepare, erase, program and compare the flash, then start the
// firmware. It knows the protocol only; what goes where is the caller's.
//
// Every operation returns an aErr: aErrParam for a bad argument (nothing is
// sent) or a non-zero return code from the boot loader (LastReturnCode()
// names it), aErrTimeout when the boot loader did not answer in time or
// rejected a checksum three times, aErrIO for an answer that makes no sense,
// and the port's error (aErrIO) when it went away. Every wait is bounded.
#ifndef APP_RECOVERY_NXPSERIAL_H
#define APP_RECOVERY_NXPSERIAL_H

#include <cstddef>
#include <cstdint>

#include "common/aError.h"
#include "common/aStream.h"

// Milliseconds that bytes take on a line at baud bits per second, with the
// margin of two more: (bytes * 9000 + 18000) / baud + 1; 1 for a rate of 0.
unsigned WAIT_TIME_MS(size_t bytes, unsigned baud);

// One flash sector: [start, start + length).
struct NXPSector {
    unsigned start;
    unsigned length;
    unsigned sector;
};

// The sectors of the LPC17xx parts with 512 KiB of flash, ended by the row
// {0xFFFFFFFF, 0, 30}.
extern const NXPSector NXP_LPC17XX_sectors[];

class NXPSerialClass {
  public:
    static constexpr int MAX_ERROR = 20;  // highest index of ERROR_TEXT
    static constexpr float CRYSTAL_DEFAULT = 14.7456f;  // MHz, announced in Sync
    static constexpr unsigned MAX_BYTES_PER_LINE = 45;   // data bytes per UU line
    static constexpr unsigned LINES_PER_CHECKSUM = 20;
    static constexpr unsigned MAX_READ_RETRY = 3;  // the third rejected checksum ends a transfer
    static constexpr unsigned WRITE_ADDRESS = 0x10001000;  // RAM buffer for flash copies
    static constexpr const char* CRYSTAL_KEY = "Crystal";
    // The boot loader's return codes, by number.
    static const char* const ERROR_TEXT[MAX_ERROR + 1];
    // Return codes the callers test for.
    static constexpr int CMD_SUCCESS = 0;
    static constexpr int COMPARE_ERROR = 10;

    NXPSerialClass();
    ~NXPSerialClass();
    NXPSerialClass(const NXPSerialClass&) = delete;
    NXPSerialClass& operator=(const NXPSerialClass&) = delete;

    // Opens port (closing an open one first) at the lowest of 2400, 4800,
    // 9600, 19200, 38400, 57600, 115200, 230400 that is not below baud; 9600
    // for a request above 230400. The port's open errors: aErrNotFound,
    // aErrPermission, aErrBusy (another program holds it), aErrIO.
    aErr Connect(const char* port, unsigned baud);
    aErr Disconnect();  // closes the port; aErrNone

    // The autobaud handshake: "?", "Synchronized", the crystal frequency.
    // A boot loader that is still synchronised from an earlier connection is
    // recognised (aErrNone; the client takes over its echo setting).
    // aErrNotReady when nothing or too little came back in time, aErrIO when
    // the boot loader did not say "OK".
    aErr Sync();

    // Reads the chip's four identifier words ("N"); see DeviceID().
    aErr GetDeviceID();
    aErr Unlock();                                         // "U 23130"
    aErr Prepare(unsigned startSector, unsigned endSector);  // aErrParam when end < start
    aErr Erase(unsigned startSector, unsigned endSector);    // aErrParam when end < start
    // Switches the boot loader's echo; the client follows when it succeeded.
    aErr SetEcho(bool on);
    aErr SetBaudRate(unsigned baud);  // "B baud 1"; the port keeps its rate
    // Writes length bytes (non-zero, a multiple of 4) into RAM at address,
    // as UU-encoded lines with a checksum after every 20 lines and at the end.
    aErr Write(unsigned address, unsigned length, unsigned char* data);
    // Reads length bytes (non-zero, a multiple of 4) from address.
    aErr Read(unsigned address, unsigned length, unsigned char* data);
    // Copies length bytes (256, 512, 1024 or 4096) of RAM at ramAddress to
    // flash at flashAddress (a multiple of 256); the sectors must be prepared.
    aErr CopyToFlash(unsigned flashAddress, unsigned ramAddress, unsigned length);
    // Compares count bytes at flashAddress and ramAddress ("M"): aErrNone
    // when equal; aErrParam with LastReturnCode() COMPARE_ERROR when not.
    // In boot mode the first 64 bytes at address 0 show the boot ROM: verify
    // a piece copied to 0 from byte 64 on.
    aErr Compare(unsigned flashAddress, unsigned ramAddress, unsigned count);
    // Starts the code at address in Thumb mode; no answer is read.
    aErr ExecuteFrom(unsigned address);
    aErr GetBootLoaderVersion(unsigned char* first, unsigned char* second);
    aErr GetPartNumber(long* partNumber);

    // The return code of the last command that had one; -1 when none came.
    int LastReturnCode() const { return lastReturnCode; }
    // Identifier word index (0 to 3) from the last GetDeviceID, in the order
    // the chip sent them.
    uint32_t DeviceID(unsigned index) const { return index < 4 ? deviceID[index] : 0; }
    unsigned BaudRate() const { return baudRate; }
    bool Echo() const { return echo; }
    const char* PortName() const { return portName; }

    // The name of the return code at the start of line ("Unknown error" for
    // a number outside 0 to MAX_ERROR).
    static const char* GetErrorText(const char* line);
    // The smallest allowed copy length (256, 512, 1024, 4096) that holds n
    // bytes; n itself when it is above 4096.
    static unsigned CopyLength(unsigned n);
    // The sector that holds address; 30 beyond the flash.
    static unsigned SectorFromAddress(unsigned address);
    static unsigned sum(const unsigned char* data, unsigned count);
    // One UU-encoded line (without its line end) of count (at most 45)
    // bytes into line, zero-terminated; returns its length.
    static size_t uuencode(const unsigned char* data, unsigned count, char* line);
    // Decodes one UU-encoded line into data; returns the byte count, or 0
    // when the line announces more than room bytes.
    static size_t uudecode(const char* line, unsigned char* data, size_t room);
    static char uuchar(unsigned value);

  protected:
    // The layers under the commands.
    aErr Send(const char* text, bool readEcho);
    aErr SendCommand(const char* text, int waitMs);
    aErr Response(char* buffer, size_t size, size_t* count, const char* expected,
                  size_t expectedLength);
    aErr GetLine(char* buffer, size_t size, size_t* count, unsigned retries);
    aErr GetEcho(const char* text, size_t length, size_t* matched);
    // Where the return code starts in a line of lineLength characters: the
    // first digit of the number that ends the line.
    static size_t GetErrorIndex(const char* line, size_t lineLength);

  private:
    // After a "?" that got no "Synchronized": whether the boot loader is
    // synchronised already (see Sync).
    bool StillSynchronised(const char* reply, size_t count);
    // Writes text to the port, logging it as who.
    aErr Put(const char* text, size_t length, const char* who);
    // Sends a command and judges its return code; logs a failure (with the
    // code's name when nameFailure).
    aErr Command(const char* text, bool nameFailure);
    // Sends a command and judges its return code line, left in line.
    aErr CommandWithCode(const char* text, char* line, size_t size);
    // "P" or "E" over a sector range.
    aErr SectorCommand(char letter, unsigned startSector, unsigned endSector);
    // Reads one line of data after a return code, zero-terminated.
    aErr DataLine(char* line, size_t size);

    aStreamRef stream;
    bool echo;
    unsigned baudRate;
    char portName[2048];
    uint32_t deviceID[4];
    int lastReturnCode;
};

#endif

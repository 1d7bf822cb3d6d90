// Client of the i.MX ROM serial downloader: writes a recovery loader into the
// processor's RAM and starts it.
//
//     SDPLoader sdp;
//     sdp.setLoader(new HID_SDPLoader(0x1FC9, 0x0130));  // or new Serial_SDPLoader(path)
//     if (sdp.init() != 0) { ... SDPLoader::initErrorText(sdp.initError()) ... }
//     for each loader block: if (sdp.writeLoader(payload, address) != 0) { ... }
//     sdp.startLoader(entry);
//
// The transport is closed when the SDPLoader is destroyed. All diagnostics go
// to the log under DEBUG_iMXSerial.
#ifndef APP_RECOVERY_SDPLOADER_H
#define APP_RECOVERY_SDPLOADER_H

#include <vector>

#include "app/recovery/SDPLoader_Interface.h"

class SDPLoader {
  public:
    // Result codes of init, writeLoader and getFingerprint.
    enum Result {
        kOk = 0,
        kNoTransport = 1,  // init without setLoader
        kNoAnswer = 2,     // the processor does not answer the status query
        kDataDuringTransfer = 3,
        kBadStatus = 4,  // the completion status is missing or not 0x88888888
        kInitFailed = 6,
        kShortReply = 7,
    };

    SDPLoader() {}
    ~SDPLoader();
    SDPLoader(const SDPLoader&) = delete;
    SDPLoader& operator=(const SDPLoader&) = delete;

    // Takes ownership of t and returns true; false (taking nothing) when t is
    // null or a transport is already set.
    bool setLoader(SDPLoader_Interface* t);
    // 0 when the transport opened, 6 when it did not, 1 without transport.
    int init();
    // Why the last init failed (an errno value, see SDPLoader_Interface), 0
    // when it did not fail or no transport is set.
    int initError() const;
    // A few words a user can act on for an initError() value: "not found",
    // "permission denied", "in use by another process", ...
    static const char* initErrorText(int error);

    // Writes data to address in the processor's memory: 0, or 2, 3, 4 (see
    // Result).
    int writeLoader(std::vector<unsigned char> data, unsigned address);
    // Makes the processor jump to address; nothing is checked.
    void startLoader(unsigned address);
    // Reads the two fuse words of the unique chip identifier (low, high): 0,
    // 2 or 7.
    int getFingerprint(unsigned long& id);

    // Report builders (report number 1 and the 16-byte command).
    static void _createStatusPacket(std::vector<unsigned char>& packet);
    static void _createWriteFilePacket(std::vector<unsigned char>& packet, unsigned address,
                                       unsigned length);
    static void _create4ByteReadRegisterPacket(std::vector<unsigned char>& packet,
                                               unsigned address);
    static void _createJumpPacket(std::vector<unsigned char>& packet, unsigned address);

    static constexpr unsigned kCommandReportSize = 17;
    static constexpr unsigned kDataReport = 2;
    static constexpr unsigned kMaxDataPiece = 1024;
    static constexpr unsigned kCompletionStatus = 0x88888888u;
    static constexpr unsigned kAckStatus = 0xF0F0F0F0u;
    static constexpr unsigned kReplyTimeoutMs = 100;
    static constexpr int kStatusTries = 5;

  private:
    bool _isConnectionAlive();
    bool _expectAck(const std::vector<unsigned char>& reply);
    bool _expectResponse(const std::vector<unsigned char>& reply);
    bool _expectSuccess(const std::vector<unsigned char>& reply);
    bool _readWord(const std::vector<unsigned char>& reply, unsigned& value);
    static void _fillCommand(std::vector<unsigned char>& packet);
    static void _putBigEndian(std::vector<unsigned char>& packet, unsigned value);
    static void _printBuffer(const std::vector<unsigned char>& buffer);

    SDPLoader_Interface* transport = nullptr;
};

#endif

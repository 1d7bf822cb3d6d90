/*
 * Wraps a lower byte stream in COBS framing. Reading gathers raw bytes into rxFrame until a zero
 * delimiter, sFrameEnded decodes and checks the frame in place, and later gets hand out its packet
 * bytes one per call from the same buffer. Writing feeds bytes into txParser; each complete packet
 * gets a CRC byte, is encoded, ends with a zero and goes out in one lower write. Receive fields
 * are touched only by the reading thread, send fields only by the writing thread. Wait and wake
 * are installed only when the lower stream supplies both.
 */
#include "unix/aStreamCOBS.h"

#include <cstring>
#include <new>

#include "common/aCOBS.h"
#include "common/aCRC8.h"
#include "common/aPacket.h"
#include "unix/aStreamSerial.h"

namespace {

constexpr uint16_t kCobsCheck = 0xC0B5;
// One extra byte so the zero delimiter fits after a maximal encoded frame.
constexpr size_t kTxFrameSize = aCOBS_MAX_FRAME + 1;  // with the delimiter

struct CobsRecord {
    aStreamGetProc lowerGet;
    aStreamPutProc lowerPut;
    aStreamWriteProc lowerWrite;
    aStreamDeleteProc lowerDelete;
    aStreamWaitProc lowerWait;  // both null when the lower stream cannot wait
    aStreamWakeProc lowerWake;
    void* lowerRef;
    // Set last when the record is built and cleared before deletion; sIsValid tests it.
    uint16_t check;
    // Receiving, used by the reading thread only.
    uint8_t rxFrame[aCOBS_MAX_FRAME];
    // Raw bytes gathered while receiving; while rxReady it is instead the number of packet bytes
    // to hand out.
    uint64_t rxLength;
    bool rxOverlong;  // the frame being received exceeds aCOBS_MAX_FRAME
    bool rxReady;
    uint64_t rxIndex;
    // Sending, used by the writing thread only.
    aPacketRef txParser;
    uint8_t txFrame[kTxFrameSize];
    uint64_t txLength;
};

bool sIsValid(const CobsRecord* record) {
    return record != nullptr && record->check == kCobsCheck;
}

// Checks a received frame and, when good, makes its packet bytes ready.
aErr sFrameEnded(CobsRecord* record) {
    // Receive state is reset before any check, so every outcome leaves the next frame starting
    // empty.
    const size_t length = record->rxLength;
    const bool overlong = record->rxOverlong;
    record->rxLength = 0;
    record->rxOverlong = false;
    if (length == 0 && !overlong) {
        return aErrNotReady;  // delimiters in a row
    }
    // An overlong frame is dropped only here, at its delimiter, so the bytes after it start a
    // fresh frame.
    if (overlong) {
        return aErrPacket;
    }
    // A frame needs address, length and CRC, and its decoded size must be the length byte plus 3;
    // with a length byte of 4, decoded must be 7, the CRC covers the first 6 bytes, and those 6
    // are handed out.
    const size_t decoded = cobs_decode_inplace(record->rxFrame, length);
    // A packet never has address 0: handed out, such a frame would make the
    // packet parser above take its length byte for an address and run into
    // the next frame's packet.
    if (decoded <= 2 || record->rxFrame[0] == 0 ||
        decoded != static_cast<size_t>(record->rxFrame[1]) + 3 ||
        !crc8_check(record->rxFrame, decoded - 1, record->rxFrame[decoded - 1])) {
        return aErrPacket;
    }
    // The delimiter byte is not a packet byte, so even a good frame returns aErrNotReady; the
    // first packet byte comes from the next get.
    record->rxReady = true;
    record->rxIndex = 0;
    record->rxLength = decoded - 1;
    return aErrNotReady;
}

aErr sCobsStreamGet(uint8_t* byte, void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sIsValid(record) || byte == nullptr) {
        return aErrParam;
    }
    if (record->rxReady) {
        *byte = record->rxFrame[record->rxIndex++];
        // After the last packet byte the buffer is cleared so raw bytes can be gathered again.
        if (record->rxIndex >= record->rxLength) {
            record->rxReady = false;
            record->rxIndex = 0;
            record->rxLength = 0;
        }
        return aErrNone;
    }
    // Without a lower get no frame can ever arrive.
    if (record->lowerGet == nullptr) {
        return aErrNotReady;
    }
    uint8_t raw;
    const aErr lower = record->lowerGet(&raw, record->lowerRef);
    if (lower != aErrNone) {
        // A port that is gone must show as an error, or the link above would
        // wait for bytes that never come.
        return lower == aErrIO || lower == aErrConnection ? lower : aErrNotReady;
    }
    // COBS-encoded bodies contain no zero, so a zero always ends a frame.
    if (raw == 0) {
        return sFrameEnded(record);
    }
    // Bytes beyond the buffer are dropped but remembered, so the whole frame is rejected at its
    // delimiter.
    if (record->rxLength < aCOBS_MAX_FRAME) {
        record->rxFrame[record->rxLength++] = raw;
    } else {
        record->rxOverlong = true;
    }
    return aErrNotReady;
}

// Frames the packet the parser holds and sends it.
aErr sSendPacket(CobsRecord* record) {
    size_t length = 0;
    // The parser is reset right after copying, so the next write starts a new packet even when
    // framing or sending fails.
    aPacket_GetBytes(record->txParser, record->txFrame, aCOBS_MAX_FRAME, &length);
    aPacket_Reset(record->txParser);
    // The CRC goes right after the wire bytes; 30 wire bytes plus CRC make 31, which encode to 32,
    // and with the delimiter that is 33, exactly kTxFrameSize.
    record->txFrame[length] = crc8_create(record->txFrame, length);
    const size_t encoded = cobs_encode_inplace(record->txFrame, length + 1);
    if (encoded == 0 || encoded + 1 > kTxFrameSize) {
        record->txLength = 0;
        return aErrSize;
    }
    record->txFrame[encoded] = 0;
    record->txLength = encoded + 1;
    // The frame is built before this check, so without a lower write each complete packet is
    // framed and then discarded with aErrMode.
    if (record->lowerWrite == nullptr) {
        return aErrMode;
    }
    return record->lowerWrite(record->txFrame, record->txLength, record->lowerRef);
}

aErr sCobsStreamWrite(const uint8_t* bytes, size_t count, void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sIsValid(record) || (bytes == nullptr && count > 0)) {
        return aErrParam;
    }
    aErr result = aErrNone;
    for (size_t i = 0; i < count; ++i) {
        // A rejected byte drops the partial packet and parsing resumes with the next byte; the
        // error is kept but later bytes are still processed.
        if (aPacket_AddByte(record->txParser, bytes[i]) != aErrNone) {
            aPacket_Reset(record->txParser);
            result = aErrPacket;
            continue;
        }
        // One write may complete several packets; each is sent as soon as it completes and only
        // the last failure is reported.
        if (aPacket_IsComplete(record->txParser)) {
            const aErr sent = sSendPacket(record);
            if (sent != aErrNone) {
                result = sent;
            }
        }
    }
    return result;
}

aErr sCobsStreamPut(const uint8_t* byte, void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sIsValid(record)) {
        return aErrParam;
    }
    if (record->lowerPut == nullptr) {
        return aErrMode;
    }
    // Put bypasses the parser and framing entirely.
    return record->lowerPut(byte, record->lowerRef);
}

aErr sCobsStreamDelete(void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sIsValid(record)) {
        return aErrParam;
    }
    // The lower stream is deleted first and its result returned, but the parser and record are
    // freed regardless.
    const aErr result =
        record->lowerDelete != nullptr ? record->lowerDelete(record->lowerRef) : aErrNone;
    aPacket_Destroy(&record->txParser);
    record->check = 0;
    delete record;
    return result;
}

// A frame's packet bytes are ready, or the lower stream has a byte.
aErr sCobsStreamWait(uint32_t timeoutMs, void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (!sIsValid(record)) {
        return aErrParam;
    }
    // A ready packet counts as data; otherwise a lower byte only wakes the reader, and the get
    // that takes it may still return aErrNotReady.
    if (record->rxReady) {
        return aErrNone;
    }
    // Non-null here, since these wait procs are installed only when the lower wait exists.
    return record->lowerWait(timeoutMs, record->lowerRef);
}

void sCobsStreamWake(void* reference) {
    CobsRecord* record = static_cast<CobsRecord*>(reference);
    if (sIsValid(record)) {
        record->lowerWake(record->lowerRef);
    }
}

aErr sCreateCobs(aStreamGetProc getProc, aStreamPutProc putProc, aStreamWriteProc writeProc,
                 aStreamDeleteProc deleteProc, aStreamWaitProc waitProc, aStreamWakeProc wakeProc,
                 void* reference, aStreamRef* stream) {
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    CobsRecord* record = new (std::nothrow) CobsRecord;
    if (record == nullptr) {
        return aErrMemory;
    }
    // Zeroes every receive and send field, so a new stream starts with no frame and no ready
    // packet.
    std::memset(record, 0, sizeof(*record));
    record->txParser = aPacket_Create();
    if (record->txParser == nullptr) {
        delete record;
        return aErrMemory;
    }
    record->lowerGet = getProc;
    record->lowerPut = putProc;
    record->lowerWrite = writeProc;
    record->lowerDelete = deleteProc;
    // Wait and wake are kept only as a pair; with either missing, both stay null.
    record->lowerWait = waitProc != nullptr && wakeProc != nullptr ? waitProc : nullptr;
    record->lowerWake = record->lowerWait != nullptr ? wakeProc : nullptr;
    record->lowerRef = reference;
    record->check = kCobsCheck;
    *stream =
        aStream_Create(sCobsStreamGet, sCobsStreamPut, sCobsStreamWrite, sCobsStreamDelete, record);
    // The lower stream is not deleted on this failure; the caller still owns it.
    if (*stream == nullptr) {
        aPacket_Destroy(&record->txParser);
        record->check = 0;
        delete record;
        return aErrResource;
    }
    if (record->lowerWait != nullptr) {
        aStream_SetWaitProcs(*stream, sCobsStreamWait, sCobsStreamWake);
    }
    return aErrNone;
}

}  // namespace

aErr aStream_CreateCobsEncoding(aStreamGetProc getProc, aStreamPutProc putProc,
                                aStreamWriteProc writeProc, aStreamDeleteProc deleteProc,
                                void* reference, aStreamRef* stream) {
    // Passing no wait procs means these streams never get wait and wake.
    return sCreateCobs(getProc, putProc, writeProc, deleteProc, nullptr, nullptr, reference,
                       stream);
}

aErr aStream_CreateSerial_Packetized(const char* devicePath, uint32_t baudIndex, bool parity,
                                     uint32_t dataBits, uint32_t stopBits, aStreamRef* stream) {
    // The checks match _aStreamSerial_Open's and return the same error, but are done before
    // *stream is touched.
    if (devicePath == nullptr || stream == nullptr || dataBits > 1 || stopBits > 1) {
        return aErrResource;
    }
    *stream = nullptr;
    void* port = nullptr;
    const aErr opened =
        _aStreamSerial_Open(devicePath, baudIndex, parity, dataBits, stopBits, &port);
    if (opened != aErrNone) {
        return opened;
    }
    const aErr wrapped =
        sCreateCobs(_aStreamSerial_Get, _aStreamSerial_Put, _aStreamSerial_Write,
                    _aStreamSerial_Delete, _aStreamSerial_Wait, _aStreamSerial_Wake, port, stream);
    // sCreateCobs leaves the lower stream alive on failure, so the opened port is closed here.
    if (wrapped != aErrNone) {
        _aStreamSerial_Delete(port);
    }
    return wrapped;
}

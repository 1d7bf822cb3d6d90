// Store slots (command 4) and factory data (command 94) of a module: raw
// request-and-answer exchanges, one chunk at a time, over the link's queues.
#include <algorithm>
#include <cstring>

#include "api/Link.h"
#include "api/LinkImpl.h"
#include "common/aLink.h"

namespace Vexmoran {
namespace Quillarex {

namespace {

// Command bytes go first in every request's data; the module's answer echoes them, so the filters
// below match on them.
constexpr uint8_t kCmdSlot = 4;
constexpr uint8_t kCmdFactory = 94;
// An answer with this bit set in data byte 1 is an error answer; the filters mask it off so that
// error answers to a request are still picked up.
constexpr uint8_t kErrorFlag = 0x80;

// Operation bytes of command 4 (data byte 1). Operations 1-4 name a store and slot; 6-8 name the
// handle that an open returned.
enum SlotOp : uint8_t {
    kSlotCapacity = 1,
    kSlotSize = 2,
    kSlotOpenRead = 3,
    kSlotOpenWrite = 4,
    kSlotRead = 6,
    kSlotWrite = 7,
    kSlotClose = 8,
};
// The handle that open gives on any failure, so a module handle of 255 cannot be told apart from
// failure.
constexpr uint8_t kNoHandle = 255;
// Data bytes per write chunk: 3 header bytes plus 25 bytes make a 28-byte request.
constexpr size_t kSlotChunk = 25;
constexpr uint32_t kAnswerMs = 1000;
// Opening a slot gets three times the usual wait.
constexpr uint32_t kOpenMs = 3000;

// Flag bits ORed into the kind in data byte 1 of a factory request; only the low four bits
// (kFactoryKindMask) carry the kind.
constexpr uint8_t kFactoryFirst = 0x40;
constexpr uint8_t kFactoryClosing = 0x20;
constexpr uint8_t kFactoryWrite = 0x10;
constexpr uint8_t kFactoryKindMask = 0x0F;
constexpr size_t kFactoryChunk = 26;
constexpr size_t kFactoryHeader = 2;

// The request an answer is awaited for: operation 1-4 with store and slot,
// 5-8 with a handle.
struct SlotRequest {
    uint8_t op;
    uint8_t store;
    uint8_t slot;
    uint8_t handle;
};

// Accepts a command-4 answer to r->op: by store and slot (bytes 2-3) for operations up to
// kSlotOpenWrite, by handle (byte 2) for the rest. Answers shorter than 4 bytes are never
// accepted.
bool sSlotFilter(const aPacket* packet, const void* reference) {
    const SlotRequest* r = static_cast<const SlotRequest*>(reference);
    if (!packet || packet->dataSize < 4 || packet->data[0] != kCmdSlot ||
        (packet->data[1] & ~kErrorFlag) != r->op)
        return false;
    if (r->op <= kSlotOpenWrite)
        return packet->data[2] == r->store && packet->data[3] == r->slot;
    return packet->data[2] == r->handle;
}

// Accepts any command-94 answer whose byte 1, with the error bit masked off, equals the kind; the
// request's first and write flags are not echoed back in this match.
bool sFactoryFilter(const aPacket* packet, const void* reference) {
    const uint8_t kind = *static_cast<const uint8_t*>(reference);
    return packet && packet->dataSize >= 2 && packet->data[0] == kCmdFactory &&
           (packet->data[1] & ~kErrorFlag) == kind;
}

// Callers must have checked that the answer exists and has at least 2 data bytes.
bool sIsError(const aPacket* answer) {
    return (answer->data[1] & kErrorFlag) != 0;
}

// Owns one received answer.
class Answer {
  public:
    Answer() = default;
    ~Answer() { aPacket_Destroy(&m_packet); }
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    // Destroys any answer already held before keeping the new one, so one Answer can be reused
    // across awaits without leaking.
    void take(aPacketRef packet) {
        aPacket_Destroy(&m_packet);
        m_packet = packet;
    }
    explicit operator bool() const { return m_packet != nullptr; }
    const aPacket* operator->() const { return m_packet; }
    const aPacket* get() const { return m_packet; }

  private:
    aPacketRef m_packet = nullptr;
};

}  // namespace

// One exchange on the link: sends the data bytes to address and waits for
// the answer the filter accepts.
class StoreExchange {
  public:
    // Holds only the link id and module address; each call builds its own request and waits for
    // its own answer.
    StoreExchange(uint32_t linkId, uint8_t address) : m_id(linkId), m_address(address) {}

    // aErrResource when the request cannot be made, else the put's result.
    aErr send(const uint8_t* data, size_t length) {
        // The request packet is destroyed after the put whether or not the put succeeded.
        aPacketRef packet = aPacket_CreateWithData(m_address, length, data);
        if (!packet)
            return aErrResource;
        aErr err = aLink_PutPacket(m_id, packet);
        aPacket_Destroy(&packet);
        return err;
    }
    // False without an answer in time.
    bool await(aPacketFilterProc filter, const void* reference, uint32_t ms, Answer* answer) {
        // Whatever aLink_AwaitFirst returns, null on timeout, replaces the answer's packet.
        answer->take(aLink_AwaitFirst(m_id, filter, reference, ms));
        return static_cast<bool>(*answer);
    }

    // Capacity or size: operation 1 or 2.
    aErr query(uint8_t op, uint8_t store, uint8_t slot, size_t* value) {
        // Answer layout: byte 4 is the error code on an error answer; on success bytes 4-5 hold
        // the value and the answer is exactly 6 bytes long.
        const uint8_t request[] = {kCmdSlot, op, store, slot};
        aErr err = send(request, sizeof request);
        if (err != aErrNone)
            return err;
        SlotRequest r{op, store, slot, 0};
        Answer answer;
        if (!await(sSlotFilter, &r, kAnswerMs, &answer))
            return aErrTimeout;
        if (sIsError(answer.get()))
            return static_cast<aErr>(answer->dataSize > 4 ? answer->data[4] : static_cast<uint8_t>(aErrUnknown));
        if (answer->dataSize != 6)
            return aErrUnknown;
        *value = aUEI_RetrieveShort(answer->data + 4);
        return aErrNone;
    }

    // The handle of the opened slot, or kNoHandle.
    uint8_t open(uint8_t op, uint8_t store, uint8_t slot) {
        // Any failure (send, timeout, error answer or an answer with no byte 4) gives kNoHandle;
        // the caller reports that as aErrMedia.
        const uint8_t request[] = {kCmdSlot, op, store, slot};
        if (send(request, sizeof request) != aErrNone)
            return kNoHandle;
        SlotRequest r{op, store, slot, 0};
        Answer answer;
        if (!await(sSlotFilter, &r, kOpenMs, &answer) || sIsError(answer.get()) ||
            answer->dataSize < 5)
            return kNoHandle;
        return answer->data[4];
    }

    // A close answer must be exactly 4 bytes, with the module's code in byte 3; the length is
    // checked before the error bit, so a 4-byte error answer gives its code and any other length
    // gives aErrIO.
    aErr close(uint8_t handle) {
        const uint8_t request[] = {kCmdSlot, kSlotClose, handle};
        aErr err = send(request, sizeof request);
        if (err != aErrNone)
            return err;
        SlotRequest r{kSlotClose, 0, 0, handle};
        Answer answer;
        if (!await(sSlotFilter, &r, kAnswerMs, &answer))
            return aErrTimeout;
        if (answer->dataSize != 4)
            return aErrIO;
        if (sIsError(answer.get()))
            return static_cast<aErr>(answer->data[3]);
        return aErrNone;
    }

    // The closing message of a factory transfer and its answer.
    aErr closeFactory(size_t total) {
        // Byte 1 holds only the closing flag, with no kind; bytes 2-3 carry the total byte count
        // as a 16-bit value.
        uint8_t request[4] = {kCmdFactory, kFactoryClosing, 0, 0};
        aUEI_StoreShort(request + 2, static_cast<uint16_t>(total));
        aErr err = send(request, sizeof request);
        if (err != aErrNone)
            return err;
        const uint8_t closingKind = 0;  // what the closing answer carries
        Answer answer;
        if (!await(sFactoryFilter, &closingKind, kAnswerMs, &answer))
            return aErrTimeout;
        // A short error answer, or any non-error answer, counts as success.
        if (answer->dataSize >= 3 && sIsError(answer.get()))
            return static_cast<aErr>(answer->data[2]);
        return aErrNone;
    }

  private:
    uint32_t m_id;
    uint8_t m_address;
};

// Checks the connection before the pointer, so a null capacity on a link that is not connected
// gives aErrConnection.
aErr Link::storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity) {
    if (!isConnected())
        return aErrConnection;
    if (!capacity)
        return aErrParam;
    return StoreExchange(m_impl->linkId, address).query(kSlotCapacity, store, slot, capacity);
}

aErr Link::storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size) {
    if (!size)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    return StoreExchange(m_impl->linkId, address).query(kSlotSize, store, slot, size);
}

// Flow: open for writing, then one send-and-await per chunk, then close. The first error stops the
// chunks, but the slot is still closed.
aErr Link::loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                         size_t length) {
    if (!data && length)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    StoreExchange exchange(m_impl->linkId, address);
    const uint8_t handle = exchange.open(kSlotOpenWrite, store, slot);
    if (handle == kNoHandle)
        return aErrMedia;
    aErr err = aErrNone;
    // For 60 bytes the chunks are 25, 25 and 10.
    for (size_t done = 0; err == aErrNone && done < length;) {
        const size_t chunk = std::min(kSlotChunk, length - done);
        uint8_t request[3 + kSlotChunk] = {kCmdSlot, kSlotWrite, handle};
        std::memcpy(request + 3, data + done, chunk);
        // 8-bit wrapping sum of the chunk's data bytes: 200 and 100 give 300 mod 256 = 44, which
        // must equal the answer's byte 3.
        uint8_t sum = 0;
        for (size_t i = 0; i < chunk; ++i)
            sum = static_cast<uint8_t>(sum + data[done + i]);
        err = exchange.send(request, 3 + chunk);
        if (err != aErrNone)
            break;
        SlotRequest r{kSlotWrite, 0, 0, handle};
        Answer answer;
        if (!exchange.await(sSlotFilter, &r, kAnswerMs, &answer)) {
            err = aErrTimeout;
        } else if (answer->dataSize == 4) {
            if (sIsError(answer.get()))
                err = static_cast<aErr>(answer->data[3]);
            else if (answer->data[3] != sum)
                err = aErrIO;
        }
        done += chunk;
    }
    // An error from the chunks takes precedence over the close's result.
    const aErr closed = exchange.close(handle);
    return err != aErrNone ? err : closed;
}

// The size is asked for first, so that reading stops after min(size, capacity) bytes rather than
// waiting for an end mark.
aErr Link::unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                           size_t capacity, size_t* count) {
    if (!buffer || !count)
        return aErrParam;
    if (!isConnected())
        return aErrConnection;
    StoreExchange exchange(m_impl->linkId, address);
    size_t size = 0;
    aErr err = exchange.query(kSlotSize, store, slot, &size);
    if (err != aErrNone)
        return err;
    const uint8_t handle = exchange.open(kSlotOpenRead, store, slot);
    if (handle == kNoHandle)
        return aErrMedia;
    // Capacity 10 with a slot of 30 bytes reads 10 bytes and returns aErrOverrun with *count set
    // to 10. An empty slot is opened and closed with no reads.
    const size_t wanted = std::min(size, capacity);
    size_t got = 0;
    while (err == aErrNone && got < wanted) {
        const uint8_t request[] = {kCmdSlot, kSlotRead, handle};
        err = exchange.send(request, sizeof request);
        if (err != aErrNone)
            break;
        SlotRequest r{kSlotRead, 0, 0, handle};
        Answer answer;
        if (!exchange.await(sSlotFilter, &r, kAnswerMs, &answer)) {
            err = aErrTimeout;
        } else if (answer->dataSize <= 3) {
            err = aErrUnknown;
        } else if (sIsError(answer.get())) {
            err = static_cast<aErr>(answer->data[3]);
        } else {
            // A read answer's data starts at byte 3; any surplus beyond what is still wanted is
            // dropped.
            const size_t n = std::min<size_t>(answer->dataSize - 3u, wanted - got);
            std::memcpy(buffer + got, answer->data + 3, n);
            got += n;
        }
    }
    // The close's result replaces success only, so an earlier error is the one reported.
    const aErr closed = exchange.close(handle);
    if (err == aErrNone)
        err = closed;
    if (err != aErrNone)
        return err;
    *count = got;
    return capacity < size ? aErrOverrun : aErrNone;
}

aErr Link::getFactoryData(uint8_t address, uint8_t kind, uint8_t* buffer, size_t capacity,
                          size_t* count) {
    if (!isConnected())
        return aErrConnection;
    if (!buffer || !count)
        return aErrParam;
    // Only the low four bits are kept; a kind of 17 becomes 1.
    kind &= kFactoryKindMask;
    StoreExchange exchange(m_impl->linkId, address);
    aErr err = aErrNone;
    size_t got = 0;
    bool full = true;
    // The first request carries kFactoryFirst and later ones do not. The loop goes on while each
    // answer fills a whole packet (aPACKET_MAX_DATA data bytes); a shorter answer ends the data.
    for (bool first = true; err == aErrNone && full; first = false) {
        const uint8_t request[] = {kCmdFactory,
                                   static_cast<uint8_t>(kind | (first ? kFactoryFirst : 0))};
        err = exchange.send(request, sizeof request);
        if (err != aErrNone)
            break;
        Answer answer;
        if (!exchange.await(sFactoryFilter, &kind, kAnswerMs, &answer)) {
            err = aErrTimeout;
            break;
        }
        if (answer->dataSize < kFactoryHeader) {
            err = aErrUnknown;
            break;
        }
        if (sIsError(answer.get())) {
            err = static_cast<aErr>(answer->dataSize > 2 ? answer->data[2] : static_cast<uint8_t>(aErrUnknown));
            break;
        }
        const size_t payload = answer->dataSize - kFactoryHeader;
        // The data must leave one byte free: with capacity 30, answers of 26 and then 4 payload
        // bytes reach 30 and give aErrOverrun.
        if (got + payload >= capacity) {
            err = aErrOverrun;
            break;
        }
        std::memcpy(buffer + got, answer->data + kFactoryHeader, payload);
        got += payload;
        full = answer->dataSize == aPACKET_MAX_DATA;
    }
    if (err != aErrNone)
        return err;
    // The closing message and its answer are needed before *count is set; an error in the loop
    // skips the closing message.
    err = exchange.closeFactory(got);
    if (err == aErrNone)
        *count = got;
    return err;
}

aErr Link::setFactoryData(uint8_t address, uint8_t kind, const uint8_t* data, size_t length) {
    if (!isConnected())
        return aErrConnection;
    if (!data && length)
        return aErrParam;
    kind &= kFactoryKindMask;
    StoreExchange exchange(m_impl->linkId, address);
    aErr err = aErrNone;
    // Empty data still goes out as one (empty) first message: the closing
    // message names no kind, so without it the module could not tell which
    // area to empty.
    for (size_t done = 0; err == aErrNone && (done < length || (done == 0 && length == 0));) {
        // Chunks are 26 bytes, which with the 2-byte header fill a 28-byte request; 60 bytes go
        // out as 26, 26 and 8.
        const size_t chunk = std::min(kFactoryChunk, length - done);
        uint8_t request[kFactoryHeader + kFactoryChunk] = {
            kCmdFactory,
            static_cast<uint8_t>(kind | kFactoryWrite | (done == 0 ? kFactoryFirst : 0))};
        if (chunk > 0)  // empty data may come as a null pointer
            std::memcpy(request + kFactoryHeader, data + done, chunk);
        // Each write answer must be exactly the 2-byte header. A 3-byte error answer gives the
        // module's code in byte 2; any other length gives aErrSize.
        err = exchange.send(request, kFactoryHeader + chunk);
        if (err != aErrNone)
            break;
        Answer answer;
        if (!exchange.await(sFactoryFilter, &kind, kAnswerMs, &answer))
            err = aErrTimeout;
        else if (sIsError(answer.get()) && answer->dataSize == kFactoryHeader + 1)
            err = static_cast<aErr>(answer->data[2]);  // the module's code
        else if (answer->dataSize != kFactoryHeader)
            err = aErrSize;
        done += chunk;
        // With no data, the loop runs its single empty first message and stops, since done never
        // advances.
        if (length == 0)
            break;
    }
    if (err != aErrNone)
        return err;
    // The closing message carries the full length as written, or 0 for an empty write.
    return exchange.closeFactory(length);
}

}  // namespace Quillarex
}  // namespace Vexmoran

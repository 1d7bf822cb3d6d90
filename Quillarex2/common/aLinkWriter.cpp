// The way out: packets queued for the writer thread, pooled batches, and
// packets that a caller writes itself.
#include "common/aLinkInternal.h"

#include "common/aDebug.h"

namespace aLinkInternal {

namespace {

// Records the first packet of bytes (wire form) as sent.
void sLogFirst(aLinkRecord* link, const uint8_t* bytes) {
    if (link->packetLog.load() == nullptr) {
        return;
    }
    aPacket packet;
    if (aPacket_Fill(&packet, bytes[0], bytes[1], bytes + 2) == aErrNone) {
        sLog(link, aPACKETLOG_KIND_SENT, &packet);
    }
}

// Writes what was taken from the outbox; call with writeLock held. Recorded
// before the write, so that the log never shows the module's answer ahead
// of the request. A failed write loses the packets; the module's silence
// tells the caller, whose wait for the answer runs out.
void sWriteTaken(aLinkRecord* link, const uint8_t* bytes, size_t length) {
    sLogFirst(link, bytes);
    aStream_Write(link->stream, bytes, length);
    link->outbox.Written();
}

// Writes queued pooled packets on the caller's thread, as a plain socket
// would, when the stream writes promptly and no taker holds older ones:
// whole batches (onlyFull) or everything queued.
void sWritePooled(aLinkRecord* link, bool onlyFull) {
    if (!link->promptStream.load()) {
        return;  // only the writer thread writes to this stream
    }
    std::lock_guard<std::mutex> guard(link->writeLock);
    if (!link->running.load() || !aStream_HasPromptWrite(link->stream)) {
        return;
    }
    uint8_t bytes[aLINK_POOL_BYTES];
    while (const size_t length = link->outbox.TakeUnheld(bytes, sizeof(bytes), onlyFull)) {
        sWriteTaken(link, bytes, length);
    }
}

}  // namespace

aErr sQueue(aLinkRecord* link, const aPacket* packet) {
    bool full = false;
    const aErr result = link->outbox.Put(packet, &full);
    if (full && link->pooled.load()) {
        sWritePooled(link, true);
    }
    return result;
}

void sFlushPooled(aLinkRecord* link) {
    if (link->pooled.load() && !link->outbox.IsEmpty()) {
        sWritePooled(link, false);
    }
}

aErr sPut(aLinkRecord* link, uint8_t address, size_t length, const uint8_t* data) {
    return link->outbox.Put(address, length, data);
}

// Discards what is queued for the writer.
void sDrainOutput(aLinkRecord* link) {
    link->outbox.Clear();
}

aErr sPutRoute(aLinkRecord* link, bool on) {
    const uint8_t data = on ? 1 : 0;
    return sPut(link, kRouteAddress, 1, &data);
}

void sWakeWriter(aLinkRecord* link) {
    link->outbox.Wake();
}

// Writes packet at once on the caller's thread when nothing is on its way
// ahead of it, the writer would not pool it and the stream writes promptly;
// false when it must be queued.
bool sWriteDirect(aLinkRecord* link, const aPacket* packet) {
    if (link->pooled.load()) {
        return false;
    }
    uint8_t bytes[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (packet->address == 0 ||
        aPacket_GetBytes(packet, bytes, sizeof(bytes), &length) != aErrNone) {
        return false;  // the queue deals with it
    }
    // Every taker writes what it took under writeLock, and the box is idle
    // only while nobody holds bytes: what a caller writes here goes out
    // after everything put before.
    std::lock_guard<std::mutex> guard(link->writeLock);
    if (!link->outbox.IsIdle() || !link->running.load() || !aStream_HasPromptWrite(link->stream)) {
        return false;
    }
    sLog(link, aPACKETLOG_KIND_SENT, packet);
    aStream_Write(link->stream, bytes, length);
    return true;
}

void* sOutPipeProcess(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    link->writerStarted = true;
    sNotify(link);
    uint8_t bytes[aLINK_POOL_BYTES];
    while (link->running.load()) {
        // Pooled: everything queued, up to aLINK_POOL_BYTES, in one write.
        const size_t length = link->outbox.Take(bytes, sizeof(bytes), link->pooled.load(),
                                                kWriterWaitMs, kPoolGatherMs);
        if (length > 0) {
            std::lock_guard<std::mutex> guard(link->writeLock);
            sWriteTaken(link, bytes, length);
        }
    }
    // Everything queued before the stop still goes out, one packet a write.
    while (const size_t length = link->outbox.Take(bytes, sizeof(bytes), false, 0)) {
        std::lock_guard<std::mutex> guard(link->writeLock);
        sWriteTaken(link, bytes, length);
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: writer ends", link->id);
    return nullptr;
}

}  // namespace aLinkInternal

// The way out: packets queued for the writer thread, pooled batches, and
// lone packets that a caller writes itself.
#include "common/aLinkInternal.h"

#include "common/aDebug.h"

namespace aLinkInternal {

// Queues a copy of packet for the writer.
aErr sQueue(aLinkRecord* link, const aPacket* packet) {
    return aPacketFifo_Put(link->outFifo.load(), packet);
}

aErr sPut(aLinkRecord* link, uint8_t address, size_t length, const uint8_t* data) {
    aPacketRef packet = aPacket_CreateWithData(address, length, data);
    if (packet == nullptr) {
        return aErrMemory;
    }
    const aErr result = sQueue(link, packet);
    aPacket_Destroy(&packet);
    return result;
}

// Discards what is queued for the writer.
void sDrainOutput(aLinkRecord* link) {
    const aPacketFifoId out = link->outFifo.load();
    while (aPacketRef packet = aPacketFifo_Get(out)) {
        aPacket_Destroy(&packet);
    }
}

aErr sPutRoute(aLinkRecord* link, bool on) {
    const uint8_t data = on ? 1 : 0;
    return sPut(link, kRouteAddress, 1, &data);
}

// Wakes the writer out of its wait. Address 0 never appears on the wire, so
// the writer recognises this packet and drops it.
void sWakeWriter(aLinkRecord* link) {
    const uint8_t none = 0;
    sPut(link, 0, 0, &none);
}

// Takes the packet log away from the link (under its lock) and destroys it.

// Writes one packet to the stream; the caller holds writeLock.
void sWriteOne(aLinkRecord* link, const aPacket* packet) {
    uint8_t bytes[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof(bytes), &length) == aErrNone) {
        sLog(link, aPACKETLOG_KIND_SENT, packet);
        aStream_Write(link->stream, bytes, length);
    }
}

// Writes packet, and with pooling the packets queued behind it, in one
// stream write; then the writer holds none any more.
void sWriteTaken(aLinkRecord* link, aPacketFifoId out, aPacketRef packet,
                 uint8_t (&batch)[aLINK_POOL_BYTES]) {
    std::lock_guard<std::mutex> guard(link->writeLock);
    if (packet->address == 0) {
        // Only wakes the writer; address 0 never goes on the wire.
    } else if (!link->pooled.load()) {
        sWriteOne(link, packet);
    } else {
        size_t used = 0;
        aPacket_GetBytes(packet, batch, sizeof(batch), &used);
        while (used + aPACKET_MAX_WIRE <= sizeof(batch)) {
            aPacketRef more = aPacketFifo_Get(out);
            if (more == nullptr) {
                break;
            }
            size_t added = 0;
            if (more->address != 0 &&
                aPacket_GetBytes(more, batch + used, sizeof(batch) - used, &added) == aErrNone) {
                used += added;
            }
            aPacket_Destroy(&more);
        }
        // Recorded before the write, so that the log never shows the
        // module's answer ahead of the request. A failed write loses the
        // packets; the module's silence tells the caller, whose wait for the
        // answer runs out.
        sLog(link, aPACKETLOG_KIND_SENT, packet);
        aStream_Write(link->stream, batch, used);
    }
    aPacket_Destroy(&packet);
    link->writerHolding = false;
}

// Writes packet at once on the caller's thread when nothing is queued ahead
// of it, the writer would not pool it and the stream writes promptly; false
// when it must be queued.
bool sWriteDirect(aLinkRecord* link, const aPacket* packet) {
    if (link->pooled.load() || link->writerHolding.load()) {
        return false;
    }
    uint8_t bytes[aPACKET_MAX_WIRE];
    size_t length = 0;
    if (aPacket_GetBytes(packet, bytes, sizeof(bytes), &length) != aErrNone) {
        return false;  // the queue reports what is wrong with it
    }
    std::lock_guard<std::mutex> guard(link->writeLock);
    // The queue first, then the writer: the writer may take the last queued
    // packet between the two looks (it marks itself holding as it takes it,
    // and clears the mark only under writeLock, which we hold). Looked at the
    // other way round, an idle writer and then an empty queue would let this
    // packet overtake the one the writer has just taken.
    if (aPacketFifo_GetLength(link->outFifo.load()) != 0 || link->writerHolding.load() ||
        !link->running.load() || !aStream_HasPromptWrite(link->stream)) {
        return false;
    }
    sLog(link, aPACKETLOG_KIND_SENT, packet);
    aStream_Write(link->stream, bytes, length);
    return true;
}

// The writer's take: marks it as holding a packet while the FIFO is locked,
// so that no caller sees an empty FIFO and an idle writer in between.
bool sTakeForWriting(const aPacket*, const void* reference) {
    const_cast<aLinkRecord*>(static_cast<const aLinkRecord*>(reference))->writerHolding = true;
    return true;
}

void* sOutPipeProcess(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    link->writerStarted = true;
    sNotify(link);
    uint8_t batch[aLINK_POOL_BYTES];
    while (link->running.load()) {
        const aPacketFifoId out = link->outFifo.load();
        aPacketRef packet = aPacketFifo_AwaitFirst(out, sTakeForWriting, link, kWriterWaitMs);
        if (packet != nullptr) {
            sWriteTaken(link, out, packet, batch);
        }
    }
    // Everything queued before the stop still goes out.
    const aPacketFifoId out = link->outFifo.load();
    while (aPacketRef packet = aPacketFifo_Get(out)) {
        std::lock_guard<std::mutex> guard(link->writeLock);
        if (packet->address != 0) {
            sWriteOne(link, packet);
        }
        aPacket_Destroy(&packet);
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: writer ends", link->id);
    return nullptr;
}

}  // namespace aLinkInternal

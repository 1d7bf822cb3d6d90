// Reading a link's stream, by its reader thread or by a caller waiting for
// its answer: bytes into packets, synchronisation with the module,
// heartbeats, and the user filter.
#include "common/aLinkInternal.h"

#include <algorithm>

#include "common/aDebug.h"

namespace aLinkInternal {

void sStartSync(aLinkRecord* link) {
    sSetState(link, aLINK_STATUS_SYNCING);
    link->syncState = kSyncStateStart;
    link->syncActivity = Clock::now();
    aPacket_Reset(link->inPacket);
    const uint8_t none = 0;
    aErr result = aErrNone;
    for (int i = 0; i < kSyncRequests; ++i) {
        result = sPut(link, kSyncAddress, 0, &none);
    }
    if (result == aErrNone) {
        link->syncState = kSyncStateByte1;
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: synchronising", link->id);
}

void sSyncByte(aLinkRecord* link, uint8_t byte) {
    link->syncActivity = Clock::now();
    switch (link->syncState) {
        case kSyncStateByte1:
            if (byte != 0 && (byte & 1) == 0) {
                link->syncAddress = byte;
                link->syncState = kSyncStateByte2;
            } else {
                sStartSync(link);
            }
            break;
        case kSyncStateByte2:
            link->syncState = byte == 0 ? kSyncStateByte3 : kSyncStateStart;
            break;
        case kSyncStateByte3:
            link->syncState = byte == link->syncAddress ? kSyncStateByte4 : kSyncStateStart;
            break;
        case kSyncStateByte4:
            if (byte == 0) {
                link->syncState = kSyncStateIdle;
                sSetState(link, aLINK_STATUS_RUNNING);
                aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: synchronised with address %u", link->id,
                              link->syncAddress);
            } else {
                link->syncState = kSyncStateStart;
            }
            break;
        case kSyncStateStart:
        default:
            sStartSync(link);
            break;
    }
}

// Answers a heartbeat; true when the packet was one (it is then consumed).
bool sHandleHBBackChannel(aLinkRecord* link, const aPacket* packet) {
    if (packet->dataSize != 2 || packet->data[0] != 0 || link->heartbeatState.load() >= 2) {
        return false;
    }
    const uint8_t beat = packet->data[1];
    link->heartbeatState = static_cast<uint32_t>(beat) + 2;
    const uint8_t reply[2] = {0, static_cast<uint8_t>(beat + 2)};
    sPut(link, packet->address, 2, reply);
    aDebug_Printf(aDEBUG_AREA_PACKETS, "aLink %u: heartbeat %u from %u answered", link->id, beat,
                  packet->address);
    link->heartbeatState = 0;
    return true;
}

// Hands a complete packet on: to the user filter, as a heartbeat reply or
// into the FIFO. True when it went into the FIFO.
bool sHandlePacket(aLinkRecord* link) {
    aPacketRef packet = link->inPacket;
    if (!aPacket_IsComplete(packet)) {
        return false;
    }
    sLog(link, aPACKETLOG_KIND_RECEIVED, packet);
    bool consumed = false;
    {
        MutexGuard guard(link->userFilterLock);
        if (link->userFilter != nullptr) {
            consumed = link->userFilter(packet, link->userFilterRef);
        }
    }
    bool queued = false;
    if (!consumed && !sHandleHBBackChannel(link, packet)) {
        queued = aPacketFifo_Put(link->inFifo.load(), packet) == aErrNone;
        if (!queued) {
            sSetState(link, aLINK_STATUS_QUEUE_ERROR);
        }
    }
    aPacket_Reset(packet);
    return queued;
}

// How long the reader may sleep waiting for the stream: while synchronising,
// until the current round has been quiet long enough to start another; after
// a failed read, as briefly as get would wait; otherwise long.
uint32_t sReaderWaitMs(const aLinkRecord* link) {
    switch (link->state.load()) {
        case aLINK_STATUS_SYNCING:
            return sMsLeft(link->syncActivity + kSyncQuiet);
        case aLINK_STATUS_IO_ERROR:
            return aSTREAM_IDLE_WAIT_MS;
        default:
            return kReaderIdleWaitMs;
    }
}

// What one read of the stream came to: a byte handled (kQueued: it
// completed a packet that went into the FIFO), none, or a failed read.
enum class ReadEnd { kHandled, kQueued, kNothing, kFailed };

// One wait on the stream and the byte it gives, by whoever holds readLock:
// into the current packet, the synchronisation exchange, or a new one when
// the stream replaced its connection. kFailed leaves the link in
// aLINK_STATUS_IO_ERROR.
ReadEnd sReadStep(aLinkRecord* link, uint32_t waitMs) {
    uint8_t byte = 0;
    aErr result = aStream_Wait(link->stream, waitMs);
    if (result == aErrNone) {
        result = aStream_Read(link->stream, &byte, 1);
    }
    const uint64_t now = aStream_GetGeneration(link->stream);
    const bool replaced = now != link->readGeneration;
    link->readGeneration = now;
    if (replaced && (result == aErrNone || result == aErrNotReady)) {
        // The stream replaced its connection under this read (the module
        // closed its end and was back at once): a drop all the same, and
        // the new connection is synchronised afresh.
        link->streamFailures.fetch_add(1);
        aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: the stream reconnected", link->id);
        sStartSync(link);
        if (result == aErrNone) {
            sSyncByte(link, byte);
        }
        return ReadEnd::kHandled;
    }
    if (result == aErrNotReady) {
        const uint32_t state = link->state.load();
        if (state == aLINK_STATUS_IO_ERROR ||
            (state == aLINK_STATUS_SYNCING && Clock::now() - link->syncActivity >= kSyncQuiet)) {
            sStartSync(link);
        }
        return ReadEnd::kNothing;
    }
    if (result == aErrPacket) {
        // A framed stream dropped a damaged frame: that packet is lost,
        // the next frame starts cleanly, and the link stays as it is.
        aPacket_Reset(link->inPacket);
        link->droppedFrames.fetch_add(1);
        return ReadEnd::kHandled;
    }
    if (result != aErrNone) {
        if (link->state.load() != aLINK_STATUS_IO_ERROR) {
            link->streamFailures.fetch_add(1);
            aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: read failed (%s)", link->id,
                          aError_GetErrorText(result));
        }
        sSetState(link, aLINK_STATUS_IO_ERROR);
        return ReadEnd::kFailed;
    }
    if (link->state.load() == aLINK_STATUS_SYNCING) {
        sSyncByte(link, byte);
        return ReadEnd::kHandled;
    }
    if (aPacket_AddByte(link->inPacket, byte) != aErrNone || (link->inPacket->address & 1)) {
        sStartSync(link);
        return ReadEnd::kHandled;
    }
    return sHandlePacket(link) ? ReadEnd::kQueued : ReadEnd::kHandled;
}

bool sCallerMayRead(const aLinkRecord* link) {
    return link->running.load() && link->state.load() == aLINK_STATUS_RUNNING;
}

// The reader thread leaves the stream to a caller that reads it. It looks
// again after a slice, by which time a quick exchange is over; when the
// same caller still reads, it waits for that caller to wake it as it
// leaves. A stop or a change of state wakes it too.
void sStandBack(aLinkRecord* link) {
    std::unique_lock<std::mutex> guard(link->waitLock);
    auto released = [link] { return !link->callerReads.load() || !sCallerMayRead(link); };
    const uint64_t session = link->readSessions.load();
    if (link->waitCondition.wait_for(guard, kStandBackSlice, released) ||
        link->readSessions.load() != session) {
        return;
    }
    link->waitCondition.wait_for(guard, std::chrono::milliseconds(kReaderIdleWaitMs), released);
}

void* sInPipeProcess(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    {
        std::lock_guard<std::mutex> reading(link->readLock);
        link->heartbeatState = 0;
        link->syncAddress = 1;
        link->syncState = kSyncStateIdle;
        link->syncActivity = Clock::time_point{};
        link->readGeneration = aStream_GetGeneration(link->stream);
    }
    link->readerStarted = true;
    // A link is taken as synchronised when it starts.
    sSetState(link, aLINK_STATUS_RUNNING);
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: reader running", link->id);
    while (link->running.load()) {
        if (link->callerReads.load() && sCallerMayRead(link)) {
            sStandBack(link);
            continue;
        }
        ReadEnd end = ReadEnd::kNothing;
        {
            std::lock_guard<std::mutex> reading(link->readLock);
            // A caller may have read the stream since the looks above, and
            // taken the wake of a stop with it.
            if (!link->running.load()) {
                break;
            }
            // Byte after byte under one hold of the lock, until a wait ends
            // without one (a wake: a caller wants the stream, a stop), a
            // read fails or a caller asks for the stream.
            while (link->running.load() && !(link->callerReads.load() && sCallerMayRead(link))) {
                end = sReadStep(link, sReaderWaitMs(link));
                if (end == ReadEnd::kNothing || end == ReadEnd::kFailed) {
                    break;
                }
            }
        }
        if (end == ReadEnd::kFailed) {
            std::unique_lock<std::mutex> guard(link->waitLock);
            link->waitCondition.wait_for(guard, kErrorPause, [link] { return !link->running; });
        }
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: reader ends", link->id);
    return nullptr;
}

void sWakeStream(aLinkRecord* link) {
    std::lock_guard<std::mutex> guard(link->streamLock);
    if (link->stream != nullptr) {
        aStream_Wake(link->stream);
    }
}

aPacketRef sAwaitReading(aLinkRecord* link, aPacketFilterProc filter, const void* reference,
                         Clock::time_point deadline) {
    if (!link->wakeableStream.load() || !sCallerMayRead(link)) {
        return nullptr;  // only a usable link whose reader can be woken to stand back
    }
    const aPacketFifoId fifo = link->inFifo.load();
    auto take = [&] {
        return filter != nullptr ? aPacketFifo_GetFirst(fifo, filter, reference)
                                 : aPacketFifo_Get(fifo);
    };
    const auto began = Clock::now();
    link->readSessions.fetch_add(1);
    link->callerReads = true;
    std::unique_lock<std::mutex> reading(link->readLock, std::try_to_lock);
    if (!reading.owns_lock()) {
        sWakeStream(link);  // the reader thread leaves its wait and stands back
        reading.lock();
    }
    // The FIFO is looked at once the lock is held (the reader thread may
    // have queued the answer meanwhile) and after each packet queued.
    aPacketRef found = take();
    while (found == nullptr && sCallerMayRead(link) && link->awaiters.load() <= 1) {
        const uint32_t left = sMsLeft(deadline);
        if (left == 0) {
            break;
        }
        const ReadEnd end = sReadStep(link, std::min(left, kAwaitSliceMs));
        if (end == ReadEnd::kFailed) {
            break;
        }
        if (end == ReadEnd::kQueued) {
            found = take();
        }
    }
    reading.unlock();
    link->callerReads = false;
    // The reader thread takes the stream back now rather than at its next
    // look when others wait in the FIFO, when the link needs its reader (an
    // error, a new synchronisation), or when it no longer looks by itself.
    if (link->awaiters.load() > 1 || !sCallerMayRead(link) ||
        Clock::now() - began >= kStandBackSlice) {
        sNotify(link);
    }
    return found;
}

}  // namespace aLinkInternal

// The reader thread: bytes from the stream into packets, synchronisation
// with the module, heartbeats, and the user filter.
#include "common/aLinkInternal.h"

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

aErr sHandlePacket(aLinkRecord* link) {
    aPacketRef packet = link->inPacket;
    if (!aPacket_IsComplete(packet)) {
        return aErrNone;
    }
    sLog(link, aPACKETLOG_KIND_RECEIVED, packet);
    bool consumed = false;
    {
        MutexGuard guard(link->userFilterLock);
        if (link->userFilter != nullptr) {
            consumed = link->userFilter(packet, link->userFilterRef);
        }
    }
    aErr result = aErrNone;
    if (!consumed && !sHandleHBBackChannel(link, packet)) {
        result = aPacketFifo_Put(link->inFifo.load(), packet);
    }
    aPacket_Reset(packet);
    return result;
}

// How long the reader may sleep waiting for the stream: while synchronising,
// until the current round has been quiet long enough to start another; after
// a failed read, as briefly as get would wait; otherwise long.
uint32_t sReaderWaitMs(const aLinkRecord* link) {
    switch (link->state.load()) {
        case aLINK_STATUS_SYNCING: {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  link->syncActivity + kSyncQuiet - Clock::now())
                                  .count();
            return left > 0 ? static_cast<uint32_t>(left) : 0;
        }
        case aLINK_STATUS_IO_ERROR:
            return aSTREAM_IDLE_WAIT_MS;
        default:
            return kReaderIdleWaitMs;
    }
}

void* sInPipeProcess(void* argument) {
    aLinkRecord* link = static_cast<aLinkRecord*>(argument);
    link->heartbeatState = 0;
    link->syncAddress = 1;
    link->syncState = kSyncStateIdle;
    link->syncActivity = Clock::time_point{};
    link->readerStarted = true;
    // A link is taken as synchronised when it starts.
    sSetState(link, aLINK_STATUS_RUNNING);
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: reader running", link->id);
    uint64_t generation = aStream_GetGeneration(link->stream);
    while (link->running.load()) {
        uint8_t byte = 0;
        aErr result = aStream_Wait(link->stream, sReaderWaitMs(link));
        if (result == aErrNone) {
            result = aStream_Read(link->stream, &byte, 1);
        }
        const uint64_t now = aStream_GetGeneration(link->stream);
        const bool replaced = now != generation;
        generation = now;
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
            continue;
        }
        if (result == aErrNotReady) {
            const uint32_t state = link->state.load();
            if (state == aLINK_STATUS_IO_ERROR ||
                (state == aLINK_STATUS_SYNCING &&
                 Clock::now() - link->syncActivity >= kSyncQuiet)) {
                sStartSync(link);
            }
            continue;
        }
        if (result == aErrPacket) {
            // A framed stream dropped a damaged frame: that packet is lost,
            // the next frame starts cleanly, and the link stays as it is.
            aPacket_Reset(link->inPacket);
            link->droppedFrames.fetch_add(1);
            continue;
        }
        if (result != aErrNone) {
            if (link->state.load() != aLINK_STATUS_IO_ERROR) {
                link->streamFailures.fetch_add(1);
                aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: read failed (%s)", link->id,
                              aError_GetErrorText(result));
            }
            sSetState(link, aLINK_STATUS_IO_ERROR);
            std::unique_lock<std::mutex> guard(link->waitLock);
            link->waitCondition.wait_for(guard, kErrorPause, [link] { return !link->running; });
            continue;
        }
        if (link->state.load() == aLINK_STATUS_SYNCING) {
            sSyncByte(link, byte);
            continue;
        }
        if (aPacket_AddByte(link->inPacket, byte) != aErrNone || (link->inPacket->address & 1)) {
            sStartSync(link);
            continue;
        }
        if (sHandlePacket(link) != aErrNone) {
            sSetState(link, aLINK_STATUS_QUEUE_ERROR);
        }
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: reader ends", link->id);
    return nullptr;
}

}  // namespace aLinkInternal

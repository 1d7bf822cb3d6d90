/*
 * Implements the packet calls and the packet log of the link engine. Each call takes a share of
 * the link record through sRecord, so the record outlives the call, then works on the record's
 * input FIFO, output path, filter or log. Sending tries a direct write first and queues the packet
 * otherwise. A wait for packets lets a lone waiter read the stream itself through sAwaitReading,
 * and then spends what is left of its time waiting in the input FIFO. The packet log pointer
 * changes only under packetLogLock: readers look at it without the lock first, then load it again
 * under the lock.
 */
#include "common/aLinkInternal.h"

#include <algorithm>
#include <chrono>

#include "common/aDebug.h"

namespace aLinkInternal {

// Without packetLogLock, aLink_PacketDebug_Enable can make no log, so there is nothing to drop.
void sDropPacketLog(aLinkRecord* link) {
    if (link->packetLogLock == nullptr) {
        return;
    }
    aPacketLogRef log = nullptr;
    {
        MutexGuard guard(link->packetLogLock);
        // The log is taken out under the lock but destroyed after the lock is released. A caller
        // already holding the lock finishes with it first; any later caller finds null.
        log = link->packetLog.exchange(nullptr);
    }
    if (log != nullptr) {
        aPacketLog_Destroy(&log);
    }
}

void sLog(aLinkRecord* link, uint8_t kind, const aPacket* packet) {
    // This unlocked look spares a link without a log the serialisation and the lock for every
    // packet. The log is loaded again under the lock because a drop may have cleared it meanwhile.
    if (link->packetLog.load() == nullptr) {
        return;
    }
    uint8_t bytes[aPACKET_MAX_WIRE];
    size_t length = 0;
    // A packet whose bytes cannot be had within aPACKET_MAX_WIRE goes unrecorded.
    if (aPacket_GetBytes(packet, bytes, sizeof(bytes), &length) != aErrNone) {
        return;
    }
    MutexGuard guard(link->packetLogLock);
    aPacketLogRef log = link->packetLog.load();
    if (log != nullptr) {
        aPacketLog_Put(log, kind, static_cast<uint32_t>(length), bytes);
    }
}

}  // namespace aLinkInternal

using namespace aLinkInternal;

// ---- Packets ----

aErr aLink_PutPacket(uint32_t id, const aPacket* packet) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return aErrParam;
    }
    // A null packet skips the direct write, and sQueue decides the result. A packet that
    // sWriteDirect declines is queued for the writer.
    if (packet != nullptr && sWriteDirect(link.get(), packet)) {
        return aErrNone;
    }
    return sQueue(link.get(), packet);
}

aPacketRef aLink_GetPacket(uint32_t id) {
    RecordShare link = sRecord(id);
    return link != nullptr ? aPacketFifo_Get(link->inFifo.load()) : nullptr;
}

aPacketRef aLink_AwaitPacket(uint32_t id, uint32_t timeoutMs) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return nullptr;
    }
    // Pooled packets still queued go out before the wait, so that their answers can come.
    sFlushPooled(link.get());
    // The deadline is fixed once, so the reading phase and the FIFO wait share one budget. After
    // the deadline, sMsLeft gives 0 and the FIFO only looks.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    AwaiterCount awaiting(link.get());
    // With timeoutMs 0, or another caller already waiting, the stream is not read here.
    if (timeoutMs > 0 && awaiting.alone()) {
        aPacketRef found = sAwaitReading(link.get(), nullptr, nullptr, deadline);
        if (found != nullptr) {
            return found;
        }
    }
    return aPacketFifo_Await(link->inFifo.load(), sMsLeft(deadline));
}

aPacketRef aLink_GetFirst(uint32_t id, aPacketFilterProc procedure, const void* reference) {
    RecordShare link = sRecord(id);
    return link != nullptr ? aPacketFifo_GetFirst(link->inFifo.load(), procedure, reference)
                           : nullptr;
}

size_t aLink_DrainPackets(uint32_t id, aPacketFilterProc procedure, const void* reference) {
    RecordShare link = sRecord(id);
    return link != nullptr ? aPacketFifo_DrainPackets(link->inFifo.load(), procedure, reference)
                           : 0;
}

aPacketRef aLink_AwaitFirst(uint32_t id, aPacketFilterProc procedure, const void* reference,
                            uint32_t timeoutMs) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return nullptr;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!sCallerMayRead(link.get())) {
        return nullptr;
    }
    sFlushPooled(link.get());
    AwaiterCount awaiting(link.get());
    if (timeoutMs > 0 && awaiting.alone()) {
        aPacketRef found = sAwaitReading(link.get(), procedure, reference, deadline);
        if (found != nullptr) {
            return found;
        }
    }
    // The wait runs in slices of at most kAwaitSliceMs, so a link that stops being usable ends it
    // soon. For example, 250 ms left gives slices of 100, 100 and about 50, and the deadline check
    // then returns null.
    for (;;) {
        const uint32_t slice = std::min(sMsLeft(deadline), kAwaitSliceMs);
        aPacketRef found = aPacketFifo_AwaitFirst(link->inFifo.load(), procedure, reference, slice);
        if (found != nullptr) {
            return found;
        }
        if (!sCallerMayRead(link.get()) || Clock::now() >= deadline) {
            return nullptr;
        }
    }
}

aErr aLink_InstallUserPacketFilter(uint32_t id, aPacketFilterProc procedure,
                                   const void* reference) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return aErrParam;
    }
    MutexGuard guard(link->userFilterLock);
    link->userFilter = procedure;
    // The reference is dropped together with a removed filter.
    link->userFilterRef = procedure != nullptr ? reference : nullptr;
    return aErrNone;
}

aErr aLink_EnablePooledPackets(uint32_t id, bool enable) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return aErrParam;
    }
    link->pooled = enable;
    return aErrNone;
}

aErr aLink_ForceRoute(uint32_t id, bool on) {
    // The entry is looked up here rather than through sRecord. This tells an unknown identifier
    // (aErrNotFound) apart from an entry whose record is missing or fails the kLinkCheck test
    // (aErrParam).
    RecordShare link;
    {
        RegistryGuard guard;
        aLinkEntry* entry = sFindById(id);
        if (entry == nullptr) {
            return aErrNotFound;
        }
        link = entry->link;
    }
    if (link == nullptr || link->check.load() != kLinkCheck) {
        return aErrParam;
    }
    return sPutRoute(link.get(), on);
}

// ---- Packet log ----

aErr aLink_PacketDebug_SetLogSize(uint32_t id, int32_t size) {
    RecordShare link = sRecord(id);
    if (link == nullptr || size > kMaxLogSize) {
        return aErrParam;
    }
    // The size is read only when the log is made, so it cannot change once the log exists.
    if (link->packetLog.load() != nullptr) {
        return aErrBusy;
    }
    // A negative size is stored as 0, and aLink_PacketDebug_Enable turns 0 into kDefaultLogSize.
    link->packetLogSize = size < 0 ? 0 : size;
    return aErrNone;
}

aErr aLink_PacketDebug_Enable(uint32_t id) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return aErrParam;
    }
    if (link->packetLogLock == nullptr) {
        return aErrResource;
    }
    // The log is made under the lock, so two callers enabling at once make one log.
    MutexGuard guard(link->packetLogLock);
    aPacketLogRef log = link->packetLog.load();
    if (log == nullptr) {
        const int32_t size = link->packetLogSize.load();
        log = aPacketLog_Create(size > 0 ? static_cast<uint32_t>(size) : kDefaultLogSize);
        if (log == nullptr) {
            return aErrResource;
        }
        link->packetLog = log;
    }
    return aPacketLog_SetEnabled(log, true);
}

// Runs op on the link's packet log under its lock: aErrParam for an unknown
// link, aErrNotReady when the log does not exist.
template <typename Op>
aErr sWithPacketLog(uint32_t id, Op op) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return aErrParam;
    }
    if (link->packetLog.load() == nullptr) {
        return aErrNotReady;
    }
    MutexGuard guard(link->packetLogLock);
    aPacketLogRef log = link->packetLog.load();
    return log != nullptr ? op(log) : aErrNotReady;
}

aErr aLink_PacketDebug_Disable(uint32_t id) {
    return sWithPacketLog(id, [](aPacketLogRef log) { return aPacketLog_SetEnabled(log, false); });
}

aErr aLink_PacketDebug_Read(uint32_t id, uint8_t* kind, uint32_t* length, uint8_t* buffer) {
    return sWithPacketLog(
        id, [&](aPacketLogRef log) { return aPacketLog_Get(log, kind, length, buffer); });
}

aErr aLink_PacketDebug_Write(uint32_t id, uint8_t kind, uint32_t length, const uint8_t* bytes) {
    return sWithPacketLog(
        id, [&](aPacketLogRef log) { return aPacketLog_Put(log, kind, length, bytes); });
}

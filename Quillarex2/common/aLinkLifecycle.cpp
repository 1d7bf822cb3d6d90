// A link's life: creation over each kind of stream, start, stop,
// synchronisation on request, reset and destruction.
#include "common/aLinkInternal.h"

#include <cstdio>

#include "common/aDebug.h"
#include "common/aPlatformStreams.h"
#include "common/aStreamClient.h"
#include "unix/aTime.h"

namespace aLinkInternal {

// Publishes a state change to whoever waits for one.
void sSetState(aLinkRecord* link, uint32_t state) {
    if (link->state.exchange(state) != state) {
        { std::lock_guard<std::mutex> guard(link->waitLock); }
        // The lock was taken and released just before this call, so a waiter that checked the
        // state under waitLock is already asleep and cannot miss this notification; exchange
        // returns the old state, so setting the same state again notifies nobody.
        link->waitCondition.notify_all();
    }
}

// Gives the same wake as sSetState without changing the state, for waiters whose predicate reads
// other fields such as running or the started flags.
void sNotify(aLinkRecord* link) {
    { std::lock_guard<std::mutex> guard(link->waitLock); }
    link->waitCondition.notify_all();
}

// Destroys the link's stream once no write and no wake is on it.
void sDestroyStream(aLinkRecord* link) {
    // writeLock is taken before streamLock. The stream is not destroyed while a write holds
    // writeLock, and streamLock keeps sWakeStream from waking it while it goes.
    std::lock_guard<std::mutex> writing(link->writeLock);
    std::lock_guard<std::mutex> guard(link->streamLock);
    if (link->stream != nullptr) {
        aStream_Destroy(&link->stream);
    }
}

// Initialises the record afresh; the record owns the stream from here on.
// False when a FIFO, the parser packet or a lock could not be made.
bool sInit(aLinkRecord* link, uint32_t id, aStreamRef stream) {
    // Also serves a reset. The FIFO, parser packet and packet log are replaced or emptied, while
    // the two mutexes made on first use are kept for the record's life.
    link->check = kLinkCheck;
    link->id = id;
    link->running = false;
    {
        std::lock_guard<std::mutex> guard(link->streamLock);
        link->stream = stream;
    }
    link->promptStream = stream != nullptr && aStream_HasPromptWrite(stream);
    link->wakeableStream = stream != nullptr && aStream_CanWait(stream);
    link->state = stream != nullptr ? aLINK_STATUS_STOPPED : aLINK_STATUS_NO_STREAM;
    link->readerThread = nullptr;
    link->writerThread = nullptr;
    // The new FIFO is swapped in before the previous one, if any, is destroyed, so inFifo does not
    // point at a destroyed FIFO in between.
    aPacketFifoId fifo = link->inFifo.exchange(aPacketFifo_Create());
    if (fifo != 0) {
        aPacketFifo_Destroy(&fifo);
    }
    // Opening empties the outbox, which a reset has closed.
    link->outbox.Open();
    link->readerProc = sInPipeProcess;
    link->writerProc = sOutPipeProcess;
    link->readerStarted = false;
    link->writerStarted = false;
    link->heartbeatState = 0;
    if (link->inPacket != nullptr) {
        aPacket_Destroy(&link->inPacket);
    }
    link->inPacket = aPacket_Create();
    // Each name carries the record's address, so every record's mutexes get distinct names.
    char name[aMUTEX_MAX_NAME_LENGTH];
    if (link->packetLogLock == nullptr) {
        std::snprintf(name, sizeof(name), "LOG_SEMA_%p", static_cast<void*>(link));
        link->packetLogLock = aMutex_Create(name);
    }
    sDropPacketLog(link);
    link->packetLogSize = 0;
    link->pooled = false;
    if (link->userFilterLock == nullptr) {
        std::snprintf(name, sizeof(name), "aLink(%p)->userFilterSema", static_cast<void*>(link));
        link->userFilterLock = aMutex_Create(name);
    }
    // If the mutex could not be made, the filter fields are left as they were, and the false
    // return below reports it.
    if (link->userFilterLock != nullptr) {
        MutexGuard guard(link->userFilterLock);
        link->userFilter = nullptr;
        link->userFilterRef = nullptr;
    }
    // Any missing resource makes this false, though the record keeps what was made; aLink_Init
    // then returns 0 and aLink_Reset returns aErrResource.
    return link->inFifo.load() != 0 && link->inPacket != nullptr &&
           link->packetLogLock != nullptr && link->userFilterLock != nullptr;
}

// Joins whichever link threads exist; aErrUnknown when a join fails.
aErr sJoinThreads(aLinkRecord* link) {
    // Both threads are joined even when the first join fails.
    aErr result = aErrNone;
    if (link->readerThread != nullptr && aThread_Destroy(&link->readerThread) != 0) {
        result = aErrUnknown;
    }
    if (link->writerThread != nullptr && aThread_Destroy(&link->writerThread) != 0) {
        result = aErrUnknown;
    }
    return result;
}

// The caller holds the lifecycle lock. The caller's id is zeroed at once, even when it names no
// entry.
aErr sDestroyLocked(uint32_t* id) {
    if (id == nullptr) {
        return aErrParam;
    }
    const uint32_t target = *id;
    *id = 0;
    aLinkEntry* entry = nullptr;
    {
        RegistryGuard guard;
        aLinkEntry* found = sFindById(target);
        if (found == nullptr) {
            return aErrParam;
        }
        // Each create that shared the entry added one use, and only the destroy that takes the
        // count to 0 tears it down. For example, two creates for the same USB serial need two
        // destroys.
        found->use_count = static_cast<int16_t>(found->use_count - 1);
        if (found->use_count > 0) {
            return aErrNone;
        }
        // sExtract removes the entry from the registry, so no lookup finds it while it is torn
        // down outside the registry lock.
        entry = sExtract(target);
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: destroying", target);
    aErr result = aErrUnknown;
    RecordShare link = entry->link;
    if (link != nullptr) {
        // The filter is cleared before the stop, so the reader does not call it during the
        // teardown.
        if (link->userFilterLock != nullptr) {
            MutexGuard guard(link->userFilterLock);
            link->userFilter = nullptr;
            link->userFilterRef = nullptr;
        }
        aLink_Stop(link.get());
    }
    if (entry->server != nullptr) {
        aServer_Destroy(&entry->server);
    }
    // The linked entry loses one use by the same rules, through a recursive call.
    if (entry->linkedId != 0) {
        uint32_t linked = entry->linkedId;
        sDestroyLocked(&linked);
    }
    if (link != nullptr) {
        // Only after the threads are joined do the FIFO, the outbox and then the stream go, the
        // stream under its own locks.
        aPacketFifoId fifo = link->inFifo.exchange(0);
        if (fifo != 0) {
            aPacketFifo_Destroy(&fifo);
        }
        // A link whose reset found no new stream has its box closed already.
        link->outbox.Close();
        result = aErrNone;
        sDestroyStream(link.get());
        sDropPacketLog(link.get());
        link->state = aLINK_STATUS_NO_STREAM;
        // With check cleared, aLink_Reset's comparison with kLinkCheck fails for this record.
        link->check = 0;
    }
    // The record itself (its locks and parser packet) goes with the last
    // operation that still holds it.
    delete entry;
    // Returns aErrUnknown when the entry had no record.
    return result;
}

// One signature for every maker lets sCreateDirect take any of them; each maker ignores the
// identifiers it does not use.
typedef aErr (*StreamMaker)(uint32_t ident0, uint32_t ident1, uint32_t ident2, const void* extra,
                            aStreamRef* stream);

aErr sMakeUSB(uint32_t serial, uint32_t, uint32_t, const void*, aStreamRef* stream) {
    return aPlatform_CreateUSBStream(serial, stream);
}

aErr sMakeSocket(uint32_t, uint32_t address, uint32_t port, const void*, aStreamRef* stream) {
    // port arrives as uint32_t and is narrowed to 16 bits.
    return aPlatform_CreateSocketStream(address, static_cast<uint16_t>(port), stream);
}

// baudIndex is a position in sBaudIndex's table, not a rate.
aErr sMakeSerial(uint32_t, uint32_t, uint32_t baudIndex, const void* path, aStreamRef* stream) {
    return aPlatform_CreateFramedSerialStream(static_cast<const char*>(path), baudIndex, stream);
}

// Makes a link over a new stream in entry id, starts it and, when asked,
// synchronises it; destroys the entry on any failure. The lifecycle lock is
// held.
uint32_t sBringUp(uint32_t id, aErr made, aStreamRef stream, bool synchronise) {
    // When the stream was not made, the record is still initialised with no stream, so
    // sDestroyLocked has a record to stop and clear. made's error stays the result; for example, a
    // failed USB open returns 0 after the teardown.
    aErr result = made;
    if (aLink_Init(id, made == aErrNone ? stream : nullptr) != id) {
        result = aErrConnection;
    }
    if (result == aErrNone) {
        // The new entry's use is counted only after its record is initialised.
        sUseCount(id, 1);
        result = aLink_Start(id);
        // In this file only USB creation asks for synchronisation.
        if (result == aErrNone && synchronise) {
            result = aLink_Sync(id);
        }
    }
    if (result != aErrNone) {
        aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: could not be brought up (%s)", id,
                      aError_GetErrorText(result));
        // A copy is passed because sDestroyLocked zeroes the id it is given.
        uint32_t doomed = id;
        sDestroyLocked(&doomed);
        return 0;
    }
    return id;
}

// A direct link (USB, TCP/IP, serial), shared by serial number and type.
uint32_t sCreateDirect(uint32_t type, uint32_t serial, uint32_t ident1, uint32_t ident2,
                       bool refuseShared, StreamMaker maker, uint32_t makerArgument,
                       const void* extra, bool synchronise) {
    {
        // The same serial and type find the existing entry, which gains a use and whose id is
        // returned. With refuseShared and a server attached, 0 is returned and no use is added.
        RegistryGuard guard;
        aLinkEntry* existing = sFindBySerial(serial, type);
        if (existing != nullptr) {
            if (refuseShared && existing->server != nullptr) {
                return 0;
            }
            existing->use_count = static_cast<int16_t>(existing->use_count + 1);
            return existing->id;
        }
    }
    // The registry lock is released before the stream is made. The caller's lifecycle lock keeps
    // another create for the same serial from slipping in between.
    const uint32_t id = sCreate2(serial, ident1, ident2, type);
    if (id == 0) {
        return 0;
    }
    aStreamRef stream = nullptr;
    // makerArgument goes to the maker in place of ident2.
    const aErr made = maker(serial, ident1, makerArgument, extra, &stream);
    return sBringUp(id, made, stream, synchronise);
}

// Maps a rate to its table position, for example 9600 to 2 and 115200 to 6; any other rate, such
// as 1200, gives -1.
int sBaudIndex(uint32_t baudRate) {
    static const uint32_t kRates[] = {2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
    for (int index = 0; index < static_cast<int>(sizeof(kRates) / sizeof(kRates[0])); ++index) {
        if (kRates[index] == baudRate) {
            return index;
        }
    }
    return -1;
}

}  // namespace aLinkInternal

using namespace aLinkInternal;

// Returns 0 when no record is found for id or sInit reports a missing resource.
uint32_t aLink_Init(uint32_t id, aStreamRef stream) {
    RecordShare link = sEntryRecord(id);
    if (link == nullptr) {
        return 0;
    }
    return sInit(link.get(), id, stream) ? id : 0;
}

aErr aLink_Start(uint32_t id) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return aErrParam;
    }
    // Starting a running link is not an error.
    if (link->running.load()) {
        return aErrNone;
    }
    // A closed outbox means a reset found no new stream, so the link cannot start until a later
    // reset succeeds.
    if (link->stream == nullptr || !link->outbox.IsOpen()) {
        return aErrNotReady;
    }
    // running is set before the threads exist, because each thread loops only while it is true.
    link->running = true;
    sSetState(link.get(), aLINK_STATUS_STARTING);
    link->heartbeatState = 0;
    link->readerStarted = false;
    link->writerStarted = false;
    link->readerThread = aThread_Create(link->readerProc, link.get());
    // The writer is created only when the reader was.
    link->writerThread =
        link->readerThread != nullptr ? aThread_Create(link->writerProc, link.get()) : nullptr;
    // If either thread could not be made, every wait is ended so a thread that did start sees
    // running false and can be joined.
    if (link->readerThread == nullptr || link->writerThread == nullptr) {
        link->running = false;
        sNotify(link.get());
        aStream_Wake(link->stream);
        sWakeWriter(link.get());
        sJoinThreads(link.get());
        sSetState(link.get(), aLINK_STATUS_STOPPED);
        return aErrResource;
    }
    {
        std::unique_lock<std::mutex> guard(link->waitLock);
        // Both started flags must be set and the state must be RUNNING, which the reader thread
        // sets as it starts.
        const bool up = link->waitCondition.wait_for(guard, kUpWait, [&link] {
            return link->readerStarted.load() && link->writerStarted.load() &&
                   link->state.load() == aLINK_STATUS_RUNNING;
        });
        if (!up) {
            aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: threads not up in time", id);
            // After this time-out the threads keep running and no route is put.
            return aErrIndexRange;
        }
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: started", id);
    // The route is put only once both threads are up, and its result is the start's result.
    return sPutRoute(link.get(), true);
}

// Takes the record itself, so sDestroyLocked can stop a record already out of the registry.
aErr aLink_Stop(aLinkRecord* link) {
    if (link == nullptr) {
        return aErrParam;
    }
    const uint32_t state = link->state.load();
    // NO_STREAM is not among these, so a link without a stream still goes through the state change
    // at the end.
    if (state == aLINK_STATUS_STOPPING || state == aLINK_STATUS_STOPPED) {
        return aErrNone;
    }
    sSetState(link, aLINK_STATUS_STOPPING);
    aErr result = aErrNone;
    if (link->readerThread != nullptr || link->writerThread != nullptr) {
        if (link->readerThread != nullptr && link->writerThread != nullptr) {
            // The route is withdrawn only while both threads exist.
            result = sPutRoute(link, false);
        }
        // running goes false before the wakes, so each woken thread leaves its loop instead of
        // waiting again.
        link->running = false;
        sNotify(link);
        aStream_Wake(link->stream);
        sWakeWriter(link);
        if (sJoinThreads(link) != aErrNone) {
            result = aErrUnknown;
        }
        link->readerStarted = false;
        link->writerStarted = false;
        // A caller that was reading the stream sees the stop at its next
        // look (the wake above ends its wait) and gives the stream back.
        std::lock_guard<std::mutex> reading(link->readLock);
        aPacket_Reset(link->inPacket);
    }
    link->running = false;
    sSetState(link, link->stream != nullptr ? aLINK_STATUS_STOPPED : aLINK_STATUS_NO_STREAM);
    link->heartbeatState = 0;
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: stopped", link->id);
    return result;
}

uint32_t aLink_CreateUSB(uint32_t serialNumber) {
    // Every create holds the lifecycle lock, which serialises creates with destroy and reset.
    std::lock_guard<std::mutex> lifecycle(_links().lifecycle);
    // USB refuses to share with a server and synchronises after the start.
    return sCreateDirect(aLINK_TYPE_USB, serialNumber, 0, 0, true, sMakeUSB, 0, nullptr, true);
}

uint32_t aLink_CreateTCPIP(uint32_t serialNumber, uint32_t address, uint16_t port) {
    std::lock_guard<std::mutex> lifecycle(_links().lifecycle);
    // The port goes in both as the entry's ident2 and as the socket maker's argument, and no
    // synchronisation is asked for.
    return sCreateDirect(aLINK_TYPE_TCPIP, serialNumber, address, port, true, sMakeSocket, port,
                         nullptr, false);
}

uint32_t aLink_CreateSerial(uint32_t serialNumber, const char* devicePath, uint32_t baudRate) {
    std::lock_guard<std::mutex> lifecycle(_links().lifecycle);
    {
        RegistryGuard guard;
        aLinkEntry* existing = sFindBySerial(serialNumber, aLINK_TYPE_SERIAL);
        if (existing != nullptr) {
            // Reused even while a network server shares it.
            existing->use_count = static_cast<int16_t>(existing->use_count + 1);
            return existing->id;
        }
    }
    const uint32_t id = sCreate2(serialNumber, 0, 0, aLINK_TYPE_SERIAL);
    if (id == 0) {
        return 0;
    }
    const int baudIndex = sBaudIndex(baudRate);
    // An unsupported rate destroys the new entry before any stream is made.
    if (baudIndex < 0) {
        uint32_t doomed = id;
        sDestroyLocked(&doomed);
        return 0;
    }
    aStreamRef stream = nullptr;
    const aErr made =
        sMakeSerial(serialNumber, 0, static_cast<uint32_t>(baudIndex), devicePath, &stream);
    return sBringUp(id, made, stream, false);
}

uint32_t aLink_CreateClient(uint32_t address, uint16_t port, uint32_t existingId) {
    std::lock_guard<std::mutex> lifecycle(_links().lifecycle);
    // With an existing id the call only adds a use; an unknown id gives 0.
    if (existingId != 0) {
        RegistryGuard guard;
        aLinkEntry* existing = sFindById(existingId);
        if (existing == nullptr) {
            return 0;
        }
        existing->use_count = static_cast<int16_t>(existing->use_count + 1);
        return existingId;
    }
    // The client count is passed as the third identifier and raised afterwards, so two clients to
    // the same address and port are created with different identifiers.
    const uint32_t id = sCreate2(address, port, _clientCount.load(), aLINK_TYPE_CLIENT);
    if (id == 0) {
        return 0;
    }
    ++_clientCount;
    aStreamRef stream = nullptr;
    const aErr made = aStream_CreateClient(address, port, &stream);
    if (made != aErrNone) {
        // Nothing to share: the entry goes again rather than lingering.
        uint32_t doomed = id;
        sDestroyLocked(&doomed);
        return 0;
    }
    return sBringUp(id, made, stream, false);
}

uint32_t aLink_Create(aStreamRef stream) {
    if (stream == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lifecycle(_links().lifecycle);
    // No lookup is made, so every caller's stream gets its own entry.
    const uint32_t id = sCreate2(0xFFFFFFFFu, 0, 0, aLINK_TYPE_STREAM);
    if (id == 0) {
        // The stream is destroyed on this failure, and on sBringUp's failures through the record,
        // so a stream handed in is not left to the caller.
        aStream_Destroy(&stream);
        return 0;
    }
    return sBringUp(id, aErrNone, stream, false);
}

aErr aLink_Destroy(uint32_t* id) {
    if (id == nullptr) {
        return aErrParam;
    }
    std::lock_guard<std::mutex> lifecycle(_links().lifecycle);
    return sDestroyLocked(id);
}

aErr aLink_Reset(uint32_t id) {
    std::lock_guard<std::mutex> lifecycle(_links().lifecycle);
    // The entry's identifiers are copied under the registry lock, so the reconnection attempts
    // below run without it.
    uint32_t type = 0;
    uint32_t ident0 = 0;
    uint32_t ident1 = 0;
    uint32_t ident2 = 0;
    RecordShare link;
    {
        RegistryGuard guard;
        aLinkEntry* entry = sFindById(id);
        if (entry == nullptr || entry->link == nullptr || entry->link->check.load() != kLinkCheck) {
            return aErrParam;
        }
        type = entry->type;
        ident0 = entry->ident0;
        ident1 = entry->ident1;
        ident2 = entry->ident2;
        link = entry->link;
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: resetting", id);
    // The old stream is torn down only after the threads are stopped.
    aLink_Stop(link.get());
    aPacketFifoId fifo = link->inFifo.exchange(0);
    aPacketFifo_Destroy(&fifo);
    link->outbox.Close();
    sDestroyStream(link.get());
    aStreamRef stream = nullptr;
    aErr result = aErrParam;
    // Each failed attempt sleeps kResetPauseMs, the last one included, and a type with no case
    // fails every attempt.
    for (int attempt = 0; attempt < kResetAttempts; ++attempt) {
        switch (type) {
            case aLINK_TYPE_USB:
                result = aPlatform_CreateUSBStream(ident0, &stream);
                break;
            case aLINK_TYPE_TCPIP:
                result =
                    aPlatform_CreateSocketStream(ident1, static_cast<uint16_t>(ident2), &stream);
                break;
            // Types 4 to 7 reconnect with ident0 and ident1 as address and port.
            case 4:
            case 5:
            case 6:
            case 7:
                result = aStream_CreateClient(ident0, static_cast<uint16_t>(ident1), &stream);
                break;
            default:
                // A serial port or a caller's stream cannot be made again.
                result = aErrParam;
                break;
        }
        if (result == aErrNone && stream != nullptr) {
            break;
        }
        aTime_MSSleep(kResetPauseMs);
    }
    // On failure the outbox stays closed and the FIFO gone, so aLink_Start returns aErrNotReady
    // until a later reset succeeds.
    if (result != aErrNone || stream == nullptr) {
        sSetState(link.get(), aLINK_STATUS_NO_STREAM);
        aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: no new stream (%s)", id,
                      aError_GetErrorText(result));
        // A success that brought no stream is reported as aErrResource.
        return result != aErrNone ? result : aErrResource;
    }
    // sInit gives the record a new FIFO and opens the outbox before the start.
    if (!sInit(link.get(), id, stream)) {
        return aErrResource;
    }
    return aLink_Start(id);
}

aErr aLink_Sync(uint32_t id) {
    RecordShare link = sRecord(id);
    if (link == nullptr) {
        return aErrParam;
    }
    // With the state at SYNCING, the reader's waits and read steps run the synchronisation
    // exchange.
    sSetState(link.get(), aLINK_STATUS_SYNCING);
    if (link->running.load()) {
        sWakeStream(link.get());  // the reader starts the exchange at once
    }
    bool synchronised = false;
    {
        std::unique_lock<std::mutex> guard(link->waitLock);
        // The reader sets RUNNING once the module's four-byte answer has matched.
        synchronised = link->waitCondition.wait_for(
            guard, kUpWait, [&link] { return link->state.load() == aLINK_STATUS_RUNNING; });
    }
    // Whether or not the exchange succeeded, queued output is drained and, after a pause, every
    // packet in the FIFO is discarded, so nothing received around the exchange reaches a caller.
    sDrainOutput(link.get());
    aTime_MSSleep(kSyncDrainPauseMs);
    const aPacketFifoId in = link->inFifo.load();
    while (aPacketRef packet = aPacketFifo_Get(in)) {
        aPacket_Destroy(&packet);
    }
    aDebug_Printf(aDEBUG_AREA_LINK, "aLink %u: %s", id,
                  synchronised ? "synchronised" : "not synchronised in time");
    // Returns aErrNotReady when the state did not come back to RUNNING within kUpWait.
    return synchronised ? aErrNone : aErrNotReady;
}

uint32_t aLink_GetStatus(uint32_t id) {
    RecordShare link = sRecord(id);
    // An unknown id reads as having no stream, and the counters below read as 0.
    return link != nullptr ? link->state.load() : aLINK_STATUS_NO_STREAM;
}

uint32_t aLink_GetStreamFailures(uint32_t id) {
    RecordShare link = sRecord(id);
    return link != nullptr ? link->streamFailures.load() : 0;
}

uint32_t aLink_GetDroppedFrames(uint32_t id) {
    RecordShare link = sRecord(id);
    return link != nullptr ? link->droppedFrames.load() : 0;
}

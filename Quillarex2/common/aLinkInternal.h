// The link engine's own shared pieces: the link record, the registry entry
// and the helpers that its parts (registry, reader, writer, lifecycle,
// packets) use across their files. Not part of the library's interface.
#ifndef QUILLAREX_ALINKINTERNAL_H
#define QUILLAREX_ALINKINTERNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "common/aLink.h"
#include "common/aLinkOutbox.h"
#include "common/aPacket.h"
#include "common/aPacketFifo.h"
#include "common/aPacketLog.h"
#include "common/aServer_ZeroMQ.h"
#include "common/aStream.h"
#include "unix/aMutex.h"
#include "unix/aThread.h"

namespace aLinkInternal {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kLinkCheck = 0xCEED;

// Reserved packets.
constexpr uint8_t kSyncAddress = 0xAD;   // synchronisation request 0xAD 0x00
constexpr uint8_t kRouteAddress = 0xAF;  // route forcing 0xAF 0x01 on/off
constexpr int kSyncRequests = 6;

// Start and synchronisation wait 200 rounds of 10 ms.
constexpr auto kUpWait = std::chrono::milliseconds(2000);
// An idle link sleeps in the kernel: the reader on its stream (when the
// stream can wait), the writer on its output FIFO. Whatever needs either
// sooner wakes it (a stop, a synchronisation request, a replaced
// connection, a packet to send), so these bounds only limit each sleep.
constexpr uint32_t kWriterWaitMs = 5000;
constexpr uint32_t kReaderIdleWaitMs = 5000;
// Pooled packets that nobody waits an answer for go out at the latest this
// long after the first of them (or as soon as a batch is full); a caller
// that waits for an answer writes what it queued at once.
constexpr uint32_t kPoolGatherMs = 2;
constexpr auto kErrorPause = std::chrono::milliseconds(100);
constexpr uint64_t kSyncDrainPauseMs = 100;
constexpr int kResetAttempts = 20;
constexpr uint64_t kResetPauseMs = 100;

// While synchronising, a stream with no byte to give starts a new round of
// requests only once it has been quiet this long since the last round began
// or the last byte came: a module that is slow to answer, or a framed stream
// that reports "no byte" for every raw byte of a frame, then still completes
// the exchange, and a module that has gone is not flooded.
constexpr auto kSyncQuiet = std::chrono::milliseconds(100);

// A filtered wait looks at the link's state at least this often, so that it
// ends soon after the link loses its module.
constexpr uint32_t kAwaitSliceMs = 100;
// While callers read the stream for their answers, the reader thread stands
// back; it looks again this often, so that it takes the stream back soon
// after a row of quick exchanges without each caller having to wake it. A
// caller that reads longer than this wakes it when it leaves, and the
// reader does not look again meanwhile.
constexpr auto kStandBackSlice = std::chrono::milliseconds(20);

constexpr int32_t kMaxLogSize = 0x4000000;
constexpr uint32_t kDefaultLogSize = 65536;

// Synchronisation states of the reader.
enum : uint32_t {
    kSyncStateIdle = 0,
    kSyncStateStart = 1,
    kSyncStateByte1 = 2,
    kSyncStateByte2 = 3,
    kSyncStateByte3 = 4,
    kSyncStateByte4 = 5,
};

}  // namespace aLinkInternal

// One link: its stream, threads and FIFOs. Fields that the link threads and
// callers share are atomics or guarded by the named locks; the stream's read
// side and the parser (inPacket, syncState, syncAddress, syncActivity,
// readGeneration) belong to whoever holds readLock.
struct aLinkRecord {
    std::atomic<uint16_t> check{0};
    uint32_t id = 0;
    std::atomic<bool> running{false};
    std::atomic<uint32_t> state{aLINK_STATUS_NO_STREAM};
    // Times the stream failed under the reader (a module that restarts
    // closes its end); never reset, so a caller sees a drop it polled past.
    std::atomic<uint32_t> streamFailures{0};
    std::atomic<uint32_t> droppedFrames{0};
    std::atomic<aPacketFifoId> inFifo{0};
    aPacketRef inPacket = nullptr;
    aLinkOutbox outbox;  // open while the link has a stream
    aThreadRef readerThread = nullptr;
    aThreadRef writerThread = nullptr;
    aThreadEntry readerProc = nullptr;
    aThreadEntry writerProc = nullptr;
    std::atomic<bool> readerStarted{false};
    std::atomic<bool> writerStarted{false};
    aStreamRef stream = nullptr;
    std::atomic<uint32_t> heartbeatState{0};
    uint32_t syncState = aLinkInternal::kSyncStateIdle;
    uint8_t syncAddress = 1;
    std::atomic<aPacketLogRef> packetLog{nullptr};  // changed under packetLogLock
    std::atomic<int32_t> packetLogSize{0};
    aMutexRef packetLogLock = nullptr;
    aPacketFilterProc userFilter = nullptr;  // both under userFilterLock
    const void* userFilterRef = nullptr;
    aMutexRef userFilterLock = nullptr;
    std::atomic<bool> pooled{false};
    // The stream declared prompt writes when the link was made: callers may
    // then write pooled batches themselves. Read without writeLock, so that
    // a caller never waits for the lock only to find it may not write.
    std::atomic<bool> promptStream{false};
    // The stream can wait in the kernel and be woken: a caller waiting for
    // an answer may then read it itself (see readLock).
    std::atomic<bool> wakeableStream{false};
    // The writer writes what it takes from outbox under writeLock. A caller
    // whose packet would be the only one on its way (outbox idle: nothing
    // queued, nothing held by the writer) writes it to the stream itself
    // under the same lock, sparing a hand-over to the writer thread, and
    // packets keep their order.
    std::mutex writeLock;

    // Whoever reads the stream holds readLock: the reader thread, or a
    // caller that is the only one waiting for an answer, which spares the
    // answer a hand-over from the reader thread to the caller. Such a caller
    // sets callerReads; the reader thread then stands back (wakes of the
    // stream end its wait) until it is clear again. The caller gives the
    // stream back as soon as a second caller waits (awaiters), who then
    // wakes it, and the reader thread serves them both through the FIFO.
    std::mutex readLock;
    std::atomic<bool> callerReads{false};
    std::atomic<uint64_t> readSessions{0};  // callers that have read, counted
    std::atomic<int> awaiters{0};
    uint64_t readGeneration = 0;
    // Held while the stream is made, replaced or destroyed, and by a caller
    // that wakes the stream's reader: a wake never meets a stream going.
    std::mutex streamLock;

    // Wakes whoever waits for the state or the started flags (start,
    // synchronisation) and the reader's pause after a failed read (stop).
    std::mutex waitLock;
    std::condition_variable waitCondition;
    // Reader only: when the current synchronisation round last saw activity.
    aLinkInternal::Clock::time_point syncActivity{};

    aLinkRecord() = default;
    aLinkRecord(const aLinkRecord&) = delete;
    aLinkRecord& operator=(const aLinkRecord&) = delete;

    // The locks go last, when no caller can hold the record any more.
    ~aLinkRecord() {
        aPacketLogRef log = packetLog.exchange(nullptr);
        if (log != nullptr) {
            aPacketLog_Destroy(&log);
        }
        if (inPacket != nullptr) {
            aPacket_Destroy(&inPacket);
        }
        if (packetLogLock != nullptr) {
            aMutex_Destroy(&packetLogLock);
        }
        if (userFilterLock != nullptr) {
            aMutex_Destroy(&userFilterLock);
        }
    }
};

namespace aLinkInternal {

typedef std::shared_ptr<aLinkRecord> RecordShare;

// Registry entry. Callers that work on a link take a share of its record, so
// that a record never goes away under an operation already inside it.
struct aLinkEntry {
    uint32_t id = 0;
    uint32_t linkedId = 0;
    aServerRef server = nullptr;  // network server sharing this module
    uint32_t ident0 = 0;
    uint32_t ident1 = 0;
    uint32_t ident2 = 0;
    uint32_t type = 0;
    int16_t use_count = 0;
    RecordShare link;
    aLinkEntry* next = nullptr;
};

// The registry lives for the whole process, like the FIFO registry, so that
// nothing meets it torn down at exit.
struct LinkRegistry {
    aLinkEntry* head = nullptr;
    uint32_t nextID = 1;
    aMutexRef lock = nullptr;
    // Serialises creation, reset and destruction of links.
    std::mutex lifecycle;
};

LinkRegistry& _links();

// Every client link is distinct: the counter is part of its identity.
extern std::atomic<uint32_t> _clientCount;

class RegistryGuard {
  public:
    RegistryGuard() { aMutex_Lock(_links().lock); }
    ~RegistryGuard() { aMutex_Unlock(_links().lock); }
    RegistryGuard(const RegistryGuard&) = delete;
    RegistryGuard& operator=(const RegistryGuard&) = delete;
};

class MutexGuard {
  public:
    explicit MutexGuard(aMutexRef mutex) : mutex_(mutex) { aMutex_Lock(mutex_); }
    ~MutexGuard() { aMutex_Unlock(mutex_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;

  private:
    aMutexRef mutex_;
};

// ---- Registry (aLinkRegistry.cpp) ----
// Walks: call with the registry lock held.
aLinkEntry* sFindById(uint32_t id);
aLinkEntry* sFindBySerial(uint32_t ident0, uint32_t type);
aLinkEntry* sExtract(uint32_t id);
// Take the registry lock themselves.
uint32_t sCreate2(uint32_t ident0, uint32_t ident1, uint32_t ident2, uint32_t type);
RecordShare sEntryRecord(uint32_t id);
RecordShare sRecord(uint32_t id);
void sUseCount(uint32_t id, int16_t delta);

// ---- State (aLinkLifecycle.cpp) ----
void sSetState(aLinkRecord* link, uint32_t state);
void sNotify(aLinkRecord* link);

// ---- Output (aLinkWriter.cpp) ----
aErr sQueue(aLinkRecord* link, const aPacket* packet);
aErr sPut(aLinkRecord* link, uint8_t address, size_t length, const uint8_t* data);
void sDrainOutput(aLinkRecord* link);
aErr sPutRoute(aLinkRecord* link, bool on);
// Before a caller waits for an answer: pooled packets still queued go out.
void sFlushPooled(aLinkRecord* link);
void sWakeWriter(aLinkRecord* link);
bool sWriteDirect(aLinkRecord* link, const aPacket* packet);
void* sOutPipeProcess(void* argument);

// ---- Input (aLinkReader.cpp) ----
void* sInPipeProcess(void* argument);
// Waits up to timeout for a packet that filter accepts (any packet for a
// null filter), reading the stream itself while it is the only caller
// waiting; null when none came, or when it did not read or stopped early:
// the stream cannot be woken, the link is not (or stopped being) usable,
// or another caller came to wait too (the caller then
// waits in the FIFO with the others for what remains of its time).
aPacketRef sAwaitReading(aLinkRecord* link, aPacketFilterProc filter, const void* reference,
                         Clock::time_point deadline);
// A caller may read the stream (and wait for answers) while the link runs
// synchronised.
bool sCallerMayRead(const aLinkRecord* link);
// Whole milliseconds until deadline; 0 once it has passed.
inline uint32_t sMsLeft(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<uint32_t>(left) : 0;
}
// Wakes whoever waits in the stream, unless the stream is going.
void sWakeStream(aLinkRecord* link);
// Counts a caller inside a wait for packets while it lives.
class AwaiterCount {
  public:
    explicit AwaiterCount(aLinkRecord* link) : link_(link), alone_(link->awaiters.fetch_add(1) == 0) {
        if (!alone_ && link_->callerReads.load()) {
            sWakeStream(link_);  // the caller who reads gives the stream back
        }
    }
    ~AwaiterCount() { link_->awaiters.fetch_sub(1); }
    bool alone() const { return alone_; }
    AwaiterCount(const AwaiterCount&) = delete;
    AwaiterCount& operator=(const AwaiterCount&) = delete;

  private:
    aLinkRecord* link_;
    bool alone_;
};

// ---- Packet log (aLink.cpp) ----
void sDropPacketLog(aLinkRecord* link);
void sLog(aLinkRecord* link, uint8_t kind, const aPacket* packet);

}  // namespace aLinkInternal

#endif

// A link's way out to its writer thread: the wire bytes of the packets
// queued for sending, oldest first, in one ring that is allocated once. A
// put copies a packet's few bytes in and a take copies them out, so a
// queued packet costs no allocation, and the writer takes a whole batch of
// them with one lock.
//
// Like a packet FIFO it holds at most aPACKETFIFO_MAX_PACKETS packets; a put
// beyond that drops the oldest. It also counts the takes whose bytes are
// not written yet (by the writer thread or by a caller that writes a batch
// itself), so that a caller can tell whether anything is on its way ahead
// of a packet it would write itself.
#ifndef QUILLAREX_ALINKOUTBOX_H
#define QUILLAREX_ALINKOUTBOX_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/aError.h"
#include "common/aPacket.h"

class aLinkOutbox {
  public:
    aLinkOutbox();
    aLinkOutbox(const aLinkOutbox&) = delete;
    aLinkOutbox& operator=(const aLinkOutbox&) = delete;

    // Empties the box and lets it take packets.
    void Open();
    // Empties the box, refuses further packets and wakes the writer.
    void Close();
    bool IsOpen() const;

    // Appends the packet's wire bytes and wakes the writer. aErrNone;
    // aErrParam (invalid packet, closed box). full (optional) tells whether
    // a whole batch of aLINK_POOL_BYTES is queued now.
    aErr Put(const aPacket* packet, bool* full = nullptr);
    aErr Put(uint8_t address, size_t length, const uint8_t* data, bool* full = nullptr);

    // The writer's take: waits up to timeoutMs for a packet (0 looks once)
    // and copies the oldest one, or with batch as many whole packets as fit
    // in capacity (at least aPACKET_MAX_WIRE), into buffer. Returns the
    // bytes copied; 0 after the time-out or a Wake. A take of bytes marks
    // the writer as holding them until Written.
    //
    // With batch, a writer woken by the first packet into an empty box then
    // waits gatherMs more (a Wake ends it sooner): the caller still putting
    // the rest of a batch, and then waiting for its answer, writes it itself
    // (TakeUnheld), sparing the hand-over. Puts during that time do not
    // notify the writer (a wake-up each would cost what the gather saves);
    // it takes what is left, if anything, when the time is over.
    size_t Take(uint8_t* buffer, size_t capacity, bool batch, uint32_t timeoutMs,
                uint32_t gatherMs = 0);
    // A caller's take of a batch: as Take with batch, without waiting, and
    // only when nobody holds bytes taken before (and, with onlyFull, when a
    // batch is full). The caller holds the lock its writes go under.
    size_t TakeUnheld(uint8_t* buffer, size_t capacity, bool onlyFull);
    bool IsEmpty() const;
    // What was taken has been written (or dropped).
    void Written();
    // Ends the writer's current or next wait without a packet.
    void Wake();

    // Nothing queued and nothing held by a taker: a packet written now goes
    // out after everything put before it.
    bool IsIdle() const;
    // Drops every queued packet.
    void Clear();

  private:
    size_t PacketSizeAt(size_t offset) const;
    bool IsFull() const;
    size_t TakeLocked(uint8_t* buffer, size_t capacity, bool batch);
    void CopyIn(const uint8_t* bytes, size_t count);
    void CopyOut(uint8_t* buffer, size_t count);

    mutable std::mutex lock_;
    std::condition_variable ready_;
    std::vector<uint8_t> ring_;
    size_t head_ = 0;     // offset of the oldest byte
    size_t bytes_ = 0;    // bytes queued
    size_t packets_ = 0;  // packets queued
    bool open_ = false;
    int held_ = 0;  // takes not yet written
    bool woken_ = false;
    bool writerWaiting_ = false;
};

#endif

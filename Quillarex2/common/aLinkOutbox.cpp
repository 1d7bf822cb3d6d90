/*
 * Queues a link's outgoing packets as wire records in a fixed ring, each record being an address
 * byte, a length byte and the data, so a packet with n data bytes takes n + 2 bytes. Put copies
 * records in at the tail and drops the oldest at the bound. Take, used by the writer thread, and
 * TakeUnheld, used by a caller, copy whole records out from head_. All state sits under lock_:
 * head_, bytes_ and packets_ describe the queued records, held_ counts takes not yet confirmed by
 * Written, and woken_ and writerWaiting_ decide when ready_ is notified.
 */
#include "common/aLinkOutbox.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "common/aLink.h"
#include "common/aPacketFifo.h"

// The ring holds aPACKETFIFO_MAX_PACKETS records of aPACKET_MAX_WIRE bytes each.
aLinkOutbox::aLinkOutbox() : ring_(size_t(aPACKETFIFO_MAX_PACKETS) * aPACKET_MAX_WIRE) {}

void aLinkOutbox::Open() {
    std::lock_guard<std::mutex> guard(lock_);
    head_ = bytes_ = packets_ = 0;
    open_ = true;
    woken_ = false;
}

void aLinkOutbox::Close() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        head_ = bytes_ = packets_ = 0;
        open_ = false;
        // woken_ makes a writer blocked in Take return at once.
        woken_ = true;
    }
    ready_.notify_all();
}

bool aLinkOutbox::IsOpen() const {
    std::lock_guard<std::mutex> guard(lock_);
    return open_;
}

aErr aLinkOutbox::Put(const aPacket* packet, bool* full) {
    if (packet == nullptr || packet->check != aPACKET_CHECK) {
        return aErrParam;
    }
    return Put(packet->address, packet->dataSize, packet->data, full);
}

aErr aLinkOutbox::Put(uint8_t address, size_t length, const uint8_t* data, bool* full) {
    if (length > aPACKET_MAX_DATA || (length > 0 && data == nullptr)) {
        return aErrParam;
    }
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (!open_) {
            return aErrParam;
        }
        // Address 0 never goes on the wire.
        if (address != 0) {
            // At the bound the oldest packets make room.
            while (packets_ >= aPACKETFIFO_MAX_PACKETS ||
                   bytes_ + length + 2 > ring_.size()) {
                // Each pass drops the oldest record; for example, with 3 data bytes PacketSizeAt
                // gives 5 and head_ moves 5 bytes on.
                const size_t oldest = PacketSizeAt(head_);
                head_ = (head_ + oldest) % ring_.size();
                bytes_ -= oldest;
                --packets_;
            }
            const uint8_t header[2] = {address, static_cast<uint8_t>(length)};
            CopyIn(header, 2);
            if (length > 0) {
                CopyIn(data, length);
            }
            ++packets_;
        }
        if (full != nullptr) {
            *full = IsFull();
        }
        // One notification per wait of the writer.
        wake = writerWaiting_;
        // Because this is cleared here, later puts before the writer waits again do not notify it,
        // which leaves Take's gather wait undisturbed.
        writerWaiting_ = false;
    }
    if (wake) {
        ready_.notify_one();
    }
    return aErrNone;
}

size_t aLinkOutbox::PacketSizeAt(size_t offset) const {
    // The length byte follows the address byte, wrapping at the ring's end.
    return size_t(ring_[(offset + 1) % ring_.size()]) + 2;
}

void aLinkOutbox::CopyIn(const uint8_t* bytes, size_t count) {
    // The tail is head_ plus bytes_, modulo the size. For example, in a ring of 100 with the tail
    // at 95, 12 bytes are split as 5 at the end and 7 at the start.
    const size_t tail = (head_ + bytes_) % ring_.size();
    const size_t first = std::min(count, ring_.size() - tail);
    std::memcpy(ring_.data() + tail, bytes, first);
    std::memcpy(ring_.data(), bytes + first, count - first);
    bytes_ += count;
}

void aLinkOutbox::CopyOut(uint8_t* buffer, size_t count) {
    // Splits the same way and moves head_ past the copied records.
    const size_t first = std::min(count, ring_.size() - head_);
    std::memcpy(buffer, ring_.data() + head_, first);
    std::memcpy(buffer + first, ring_.data(), count - first);
    head_ = (head_ + count) % ring_.size();
    bytes_ -= count;
}

size_t aLinkOutbox::Take(uint8_t* buffer, size_t capacity, bool batch, uint32_t timeoutMs,
                         uint32_t gatherMs) {
    std::unique_lock<std::mutex> guard(lock_);
    // There is no wait when timeoutMs is 0, a packet is queued or a Wake is pending.
    if (timeoutMs > 0 && packets_ == 0 && !woken_) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (packets_ == 0 && !woken_) {
            // A put notifies once per wait, so the flag is raised anew for
            // every wait, spurious wake-ups included.
            writerWaiting_ = true;
            if (ready_.wait_until(guard, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        writerWaiting_ = false;
        // The gather wait ends early when the box empties, a batch is full or a Wake comes.
        if (batch && gatherMs > 0 && packets_ > 0 && !woken_) {
            ready_.wait_for(guard, std::chrono::milliseconds(gatherMs),
                            [this] { return packets_ == 0 || IsFull() || woken_; });
        }
    }
    // Clearing woken_ here makes one Wake end one take.
    woken_ = false;
    return TakeLocked(buffer, capacity, batch);
}

size_t aLinkOutbox::TakeUnheld(uint8_t* buffer, size_t capacity, bool onlyFull) {
    std::lock_guard<std::mutex> guard(lock_);
    // held_ must be 0 so that no bytes taken earlier can be written after this batch.
    return held_ == 0 && (!onlyFull || IsFull()) ? TakeLocked(buffer, capacity, true) : 0;
}

bool aLinkOutbox::IsEmpty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_ == 0;
}

bool aLinkOutbox::IsFull() const {
    // The box is full when one more packet of maximum wire size would take the queued bytes past
    // aLINK_POOL_BYTES. Callers hold lock_.
    return bytes_ + aPACKET_MAX_WIRE > aLINK_POOL_BYTES;
}

size_t aLinkOutbox::TakeLocked(uint8_t* buffer, size_t capacity, bool batch) {
    size_t count = 0;
    size_t taken = 0;
    // Only whole records are taken. If the oldest record does not fit in capacity, 0 is returned
    // and held_ is unchanged.
    while (taken < packets_) {
        const size_t size = PacketSizeAt((head_ + count) % ring_.size());
        if (count + size > capacity) {
            break;
        }
        count += size;
        ++taken;
        if (!batch) {
            break;
        }
    }
    if (taken == 0) {
        return 0;
    }
    CopyOut(buffer, count);
    packets_ -= taken;
    // Each take of bytes counts once until its Written.
    ++held_;
    return count;
}

void aLinkOutbox::Written() {
    std::lock_guard<std::mutex> guard(lock_);
    --held_;
}

void aLinkOutbox::Wake() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        woken_ = true;
    }
    ready_.notify_all();
}

bool aLinkOutbox::IsIdle() const {
    std::lock_guard<std::mutex> guard(lock_);
    return packets_ == 0 && held_ == 0;
}

void aLinkOutbox::Clear() {
    std::lock_guard<std::mutex> guard(lock_);
    // held_ and open_ are left as they are.
    head_ = bytes_ = packets_ = 0;
}

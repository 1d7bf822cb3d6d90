/*
 * Holds each client's byte-array run until the run is complete. The broker offers every UEI packet
 * to offer, which first ages all runs, then opens a run, extends it or closes it. A run opens only
 * with a packet that has maximum data length, is marked full, announces more and has sequence 0.
 * Each later packet from that client must carry the next sequence. Closing hands the run's
 * wire-form packets back in order and forgets the run. aServer_PacketBytes gives the wire form
 * that the broker and the command actor also send.
 */
#include "common/aServerPool.h"

#include <algorithm>
#include <cstring>

#include "api/aUEI.h"

// The result is 2 + data length bytes. For example, address 4 and dataSize 3 give {4, 3, d0, d1,
// d2}.
std::vector<uint8_t> aServer_PacketBytes(const aPacket& packet) {
    uint8_t wire[aPACKET_MAX_WIRE] = {packet.address, packet.dataSize};
    const size_t size = std::min<size_t>(packet.dataSize, aPACKET_MAX_DATA);
    std::memcpy(wire + 2, packet.data, size);
    return std::vector<uint8_t>(wire, wire + 2 + size);
}

// Aging comes before the lookup, and life is tested before it is decremented. A run opened with
// life 2000 therefore survives the next 2000 offers and is removed on the 2001st. A packet for a
// removed run is then judged as if no run existed.
aServerPools::Verdict aServerPools::offer(const std::string& identity, const aPacket& packet,
                                          std::vector<std::vector<uint8_t>>* run) {
    // Every UEI message ages every run; one whose life is used up goes.
    pools_.erase(
        std::remove_if(pools_.begin(), pools_.end(), [](Pool& pool) { return pool.life-- == 0; }),
        pools_.end());
    const bool full = aUEI_getBytesFullPacket(&packet);
    const bool more = aUEI_getBytesContinue(&packet);
    const uint8_t sequence = aUEI_getBytesSequence(&packet);
    auto pool = std::find_if(pools_.begin(), pools_.end(),
                             [&identity](const Pool& p) { return p.identity == identity; });
    if (pool == pools_.end()) {
        if (packet.dataSize == aPACKET_MAX_DATA && full && more && sequence == 0) {
            Pool opened;
            opened.identity = identity;
            opened.packets.push_back(aServer_PacketBytes(packet));
            pools_.push_back(std::move(opened));
            return Verdict::kHeld;
        }
        return Verdict::kNormal;
    }
    // The expected sequence wraps under the aUEI_TRAILER_SEQUENCE mask. After opening,
    // lastSequence is 0, so 1 is expected. A wrong sequence leaves the run as it was, to be
    // continued by the right packet or to expire.
    if (sequence != ((pool->lastSequence + 1) & aUEI_TRAILER_SEQUENCE)) {
        return Verdict::kDropped;
    }
    pool->packets.push_back(aServer_PacketBytes(packet));
    // A packet that is full and announces more extends the run. Any other packet is appended as
    // the last one and closes the run.
    if (full && more) {
        pool->lastSequence = sequence;
        return Verdict::kHeld;
    }
    if (run != nullptr) {
        *run = std::move(pool->packets);
    }
    pools_.erase(pool);
    return Verdict::kComplete;
}

// Stream subscriptions of a Link: the stream table, the filter on the reader
// thread, and the module's side of subscribing.
#include <cstring>
#include <mutex>

#include "api/Link.h"
#include "api/LinkImpl.h"
#include "common/aLink.h"

namespace Vexmoran {
namespace Quillarex {

namespace {

// Command byte of every stream request sent here: subscribe, unsubscribe and the state query.
constexpr uint8_t kCmdStream = 93;
constexpr uint8_t kOptStreamState = 1;
constexpr uint8_t kOptSubscribe = 1;
constexpr uint8_t kOptUnsubscribe = 2;
// Every non-empty combination of the four elements a generic mask can cover, so linkStreamFilter
// makes at most 16 lookups per packet.
constexpr int kGenericMasks = 15;

// Data length each sample type needs (0: never a sample).
constexpr uint8_t kSampleLength[8] = {0, 14, 15, 17, 0, 15, 16, 18};

// Mask n sets to 0xFF the elements named by its bits: bit 0 the index, bit 1
// the option, bit 2 the command, bit 3 the subindex.
uint64_t sGenericMask(int n) {
    // Example: n = 9 (bits 0 and 3) gives 0xFF000000FF, covering index and subindex. The module
    // byte (bits 24–31) is never in a mask, so a subscription is always for one module.
    uint64_t mask = 0;
    if (n & 1)
        mask |= 0xFFull;
    if (n & 2)
        mask |= 0xFFull << 8;
    if (n & 4)
        mask |= 0xFFull << 16;
    if (n & 8)
        mask |= 0xFFull << 32;
    return mask;
}

bool sElementMatches(uint8_t element, uint8_t wanted) {
    // The wildcard counts on the wanted side only: a concrete wanted element matches a stored key
    // only when the two are equal.
    return wanted == Link::STREAM_WILDCARD || element == wanted;
}

bool sKeyMatches(uint64_t key, uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                 uint8_t subindex) {
    return sElementMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_MODULE), module) &&
           sElementMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_COMMAND), command) &&
           sElementMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_OPTION), option) &&
           sElementMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_INDEX), index) &&
           sElementMatches(Link::getStreamKeyElement(key, Link::STREAM_KEY_SUBINDEX), subindex);
}

// Keys with a wildcard are subscriptions; keys without one are the value entries the filter
// creates, which getStreamStatus reports.
bool sHasWildcard(uint64_t key) {
    for (uint8_t e = Link::STREAM_KEY_MODULE; e <= Link::STREAM_KEY_SUBINDEX; ++e)
        if (Link::getStreamKeyElement(key, static_cast<Link::STREAM_KEY>(e)) ==
            Link::STREAM_WILDCARD)
            return true;
    return false;
}

aErr sErrorAnswer(aErr err, const uei& record) {
    // A successful receive can still carry the module's refusal: an answer flagged aUEI_SPEC_ERROR
    // holds its error code in byteVal, and that code becomes the result.
    if (err == aErrNone && (record.specifier & aUEI_SPEC_ERROR))
        return static_cast<aErr>(record.value.byteVal);
    return err;
}

}  // namespace

// ---- Keys and samples ----

uint64_t Link::createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                               uint8_t subindex) {
    // Example: module 2, command 3, option 4, index 5, subindex 6 give 0x0602030405; bits 40–63
    // stay zero.
    return static_cast<uint64_t>(index) | static_cast<uint64_t>(option) << 8 |
           static_cast<uint64_t>(command) << 16 | static_cast<uint64_t>(module) << 24 |
           static_cast<uint64_t>(subindex) << 32;
}

uint8_t Link::getStreamKeyElement(uint64_t key, STREAM_KEY element) {
    switch (element) {
        case STREAM_KEY_MODULE:
            return static_cast<uint8_t>(key >> 24);
        case STREAM_KEY_COMMAND:
            return static_cast<uint8_t>(key >> 16);
        case STREAM_KEY_OPTION:
            return static_cast<uint8_t>(key >> 8);
        case STREAM_KEY_INDEX:
            return static_cast<uint8_t>(key);
        case STREAM_KEY_SUBINDEX:
            return static_cast<uint8_t>(key >> 32);
    }
    return 0;
}

bool Link::isSubindexType(STREAM_PACKET type) {
    return type >= STREAM_PACKET_SUB_U8 && type <= STREAM_PACKET_SUB_U32;
}

void Link::getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low) {
    if (high)
        *high = static_cast<uint32_t>(timestamp >> 32);
    if (low)
        *low = static_cast<uint32_t>(timestamp);
}

bool Link::isStreamPacket(const aPacket* packet) {
    return aUEI_isStreamPacket(packet);
}

bool Link::getStreamPacketType(const aPacket* packet, STREAM_PACKET* type) {
    STREAM_PACKET found = STREAM_PACKET_NONE;
    if (isStreamPacket(packet)) {
        // A non-zero final byte marks a raw byte stream, whatever data[3] holds. Otherwise data[3]
        // must name a sample type, or the packet gets no type.
        const uint8_t trailer = packet->data[packet->dataSize - 1];
        if (trailer != 0)
            found = STREAM_PACKET_BYTES;
        else if (packet->data[3] >= STREAM_PACKET_U8 && packet->data[3] <= STREAM_PACKET_SUB_U32)
            found = static_cast<STREAM_PACKET>(packet->data[3]);
    }
    if (type)
        *type = found;
    return found != STREAM_PACKET_NONE;
}

bool Link::isStreamSample(const aPacket* packet) {
    STREAM_PACKET type = STREAM_PACKET_NONE;
    // Short-circuiting keeps STREAM_PACKET_BYTES from indexing kSampleLength; a typed packet whose
    // size differs from its type's length is rejected.
    return getStreamPacketType(packet, &type) && type != STREAM_PACKET_BYTES &&
           packet->dataSize == kSampleLength[type];
}

aErr Link::getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                           uint8_t* subindex) {
    STREAM_PACKET type = STREAM_PACKET_NONE;
    // Not a stream packet, or a wrong size, gives aErrPacket; a byte stream gives aErrSize.
    if (!getStreamPacketType(packet, &type))
        return aErrPacket;
    if (type == STREAM_PACKET_BYTES)
        return aErrSize;
    if (!isStreamSample(packet))
        return aErrPacket;
    const bool sub = isSubindexType(type);
    // Subindex types carry the subindex in data[4], which moves the timestamp one byte later.
    const uint8_t* at = packet->data + (sub ? 5 : 4);
    if (timestamp)
        *timestamp = static_cast<uint64_t>(aUEI_RetrieveInt(at)) << 32 | aUEI_RetrieveInt(at + 4);
    // The value follows the 8-byte timestamp; its width of 1, 2 or 4 bytes comes from the type.
    const uint8_t* v = at + 8;
    if (value) {
        switch (type) {
            case STREAM_PACKET_U8:
            case STREAM_PACKET_SUB_U8:
                *value = v[0];
                break;
            case STREAM_PACKET_U16:
            case STREAM_PACKET_SUB_U16:
                *value = aUEI_RetrieveShort(v);
                break;
            default:
                *value = aUEI_RetrieveInt(v);
                break;
        }
    }
    if (subindex)
        *subindex = sub ? packet->data[4] : 0;
    return aErrNone;
}

// ---- The table and the filter ----

void Link::impl::queueAsyncCallback(const StreamEntry& entry, const aPacket* packet) {
    // Entries made by enableStream or by the filter have no callback and queue nothing.
    if (entry.callback)
        worker.push(entry.callback, entry.reference, packet);
}

// Runs on the link's reader thread, with the impl given at installation as reference. It returns
// false only for non-stream packets; every stream packet returns true, matched or not.
bool Link::impl::linkStreamFilter(const aPacket* packet, const void* reference) {
    STREAM_PACKET type = STREAM_PACKET_NONE;
    if (!getStreamPacketType(packet, &type))
        return false;
    impl* self = const_cast<impl*>(static_cast<const impl*>(reference));
    const uint8_t subindex = isSubindexType(type) ? packet->data[4] : 0;
    // Option and index are masked to aUEI_OPTION_MASK and aUEI_INDEX_MASK, so other bits in those
    // bytes never produce separate keys.
    const uint64_t key =
        createStreamKey(packet->address, packet->data[0], packet->data[1] & aUEI_OPTION_MASK,
                        packet->data[2] & aUEI_INDEX_MASK, subindex);
    uint32_t value = 0;
    // Decoded before the lock is taken; byte streams and mis-sized packets leave sample false and
    // update no value.
    const bool sample = getStreamSample(packet, nullptr, &value, nullptr) == aErrNone;

    std::lock_guard<std::mutex> guard(self->streamLock);
    auto exact = self->streams.find(key);
    if (exact != self->streams.end()) {
        self->queueAsyncCallback(exact->second, packet);
        if (sample) {
            exact->second.value = value;
            exact->second.fresh = true;
        }
    }
    bool generic = false;
    // Example: a packet keyed 0x0002030405 and a subscription stored with 0xFF as subindex: n = 8
    // looks up 0xFF02030405 and queues its callback. A packet queues one callback per matching
    // mask.
    for (int n = 1; n <= kGenericMasks; ++n) {
        auto found = self->streams.find(key | sGenericMask(n));
        if (found != self->streams.end()) {
            generic = true;
            self->queueAsyncCallback(found->second, packet);
        }
    }
    // A sample that only a generic subscription wanted gets its own value entry without a
    // callback, so getStreamValue can read it by exact key. Later samples take the exact path.
    if (exact == self->streams.end() && generic && sample) {
        StreamEntry entry;
        entry.key = key;
        entry.fresh = true;
        entry.value = value;
        self->streams.emplace(key, std::move(entry));
    }
    return true;
}

void Link::impl::eraseStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index) {
    // Callers hold streamLock. The subindex wildcard removes the subscription together with every
    // value entry under this module, command, option and index.
    for (auto it = streams.begin(); it != streams.end();) {
        it = sKeyMatches(it->first, module, command, option, index, STREAM_WILDCARD)
                 ? streams.erase(it)
                 : std::next(it);
    }
}

aErr Link::impl::installStreamFilter(bool enable) {
    if (enable) {
        if (!linkId)
            return aErrConnection;
        // The worker starts before the filter goes in, because a push to a stopped worker only
        // counts a drop.
        aErr err = worker.start();
        if (err != aErrNone)
            return err;
        if (!filterInstalled) {
            err = aLink_InstallUserPacketFilter(linkId, linkStreamFilter, this);
            if (err != aErrNone)
                return err;
            filterInstalled = true;
        }
        return aErrNone;
    }
    if (filterInstalled) {
        // Once this returns the reader is not inside the filter, and it
        // will not enter it again: nothing pushes any more.
        if (linkId)
            aLink_InstallUserPacketFilter(linkId, nullptr, nullptr);
        filterInstalled = false;
    }
    {
        std::lock_guard<std::mutex> guard(streamLock);
        streams.clear();
    }
    // The worker is stopped after the filter is removed, so nothing is queued after stop()
    // discards the rest.
    worker.stop();
    return aErrNone;
}

// ---- Link operations ----

std::vector<uint64_t> Link::filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                   uint8_t index, uint8_t subindex, bool lock) {
    std::vector<uint64_t> keys;
    if (!m_impl)
        return keys;
    // With lock false the caller must already hold streamLock; a caller that holds it can then
    // list keys without deadlocking.
    std::unique_lock<std::mutex> guard(m_impl->streamLock, std::defer_lock);
    if (lock)
        guard.lock();
    for (const auto& [key, entry] : m_impl->streams)
        if (sKeyMatches(key, module, command, option, index, subindex))
            keys.push_back(key);
    return keys;
}

aErr Link::registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                  bool enable, streamCallback_t callback, void* reference) {
    // The module must be even and concrete, because the filter never wildcards the module element.
    if ((module & 1) || module == STREAM_WILDCARD)
        return aErrParam;
    if (!m_impl)
        return aErrConnection;
    // Inside a callback, an unsubscribe that empties the table would reach worker.stop(), which
    // does nothing on the worker thread.
    if (m_impl->worker.onWorkerThread())
        return aErrBusy;
    const uint64_t key = createStreamKey(module, command, option, index, STREAM_WILDCARD);
    // streamControl keeps one call's table change, filter state and module request from
    // interleaving with another call.
    std::lock_guard<std::mutex> control(m_impl->streamControl);
    bool empty = false;
    {
        std::lock_guard<std::mutex> guard(m_impl->streamLock);
        if (enable) {
            // operator[] creates the entry, or replaces the callback and reference of an earlier
            // registration of the same key.
            StreamEntry& entry = m_impl->streams[key];
            entry.key = key;
            entry.callback = std::move(callback);
            entry.reference = reference;
        } else {
            m_impl->eraseStreamKeys(module, command, option, index);
        }
        empty = m_impl->streams.empty();
    }
    aErr err = m_impl->installStreamFilter(!empty);
    if (err == aErrNone) {
        uei record{};
        record.module = module;
        record.command = kCmdStream;
        record.option = static_cast<uint8_t>(aUEI_OP_SET | (enable ? kOptSubscribe : kOptUnsubscribe));
        record.specifier = aUEI_SPEC_REQUEST;
        record.type = aUEI_TYPE_INT;
        // Only the low 32 bits are sent: module, command, option and index. The subindex is not.
        record.value.intVal = static_cast<uint32_t>(key);
        err = sendUEI(record);
        if (err == aErrNone) {
            const uint8_t ack =
                static_cast<uint8_t>(aUEI_OP_ACK | (record.option & aUEI_OPTION_MASK));
            err = receiveUEI(module, kCmdStream, ack, 0, &record);
            err = sErrorAnswer(err, record);
        }
    }
    if (err != aErrNone) {
        {
            std::lock_guard<std::mutex> guard(m_impl->streamLock);
            // On failure this subscription's keys are removed, value entries included; after a
            // failed disable they are already gone.
            m_impl->eraseStreamKeys(module, command, option, index);
            empty = m_impl->streams.empty();
        }
        // The filter runs exactly while there are subscriptions.
        if (empty)
            m_impl->installStreamFilter(false);
    }
    return err;
}

aErr Link::enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        bool enable) {
    // With no callback, the subscription only makes the filter keep value entries for
    // getStreamValue.
    return registerStreamCallback(module, command, option, index, enable, streamCallback_t(),
                                  nullptr);
}

aErr Link::isLinkStreaming(uint8_t module, bool* state) {
    if (!state)
        return aErrParam;
    uei record{};
    record.module = module;
    record.command = kCmdStream;
    record.option = static_cast<uint8_t>(aUEI_OP_GET | kOptStreamState);
    record.specifier = aUEI_SPEC_REQUEST;
    record.type = aUEI_TYPE_NONE;
    aErr err = sendUEI(record);
    if (err != aErrNone)
        return err;
    // The answer is awaited under the bare state option, without aUEI_OP_GET; state is left
    // untouched on error.
    err = sErrorAnswer(receiveUEI(module, kCmdStream, kOptStreamState, 0, &record), record);
    if (err == aErrNone)
        *state = record.value.byteVal != 0;
    return err;
}

aErr Link::getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                          uint8_t subindex, uint32_t* value) {
    if (!m_impl)
        return aErrNotFound;
    // Exact lookup only: ordinary arguments find a value entry, whose subindex is 0 for types
    // without one.
    const uint64_t key = createStreamKey(module, command, option, index, subindex);
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    auto found = m_impl->streams.find(key);
    if (found == m_impl->streams.end())
        return aErrNotFound;
    if (value)
        *value = found->second.value;
    // value is written even when stale. Example: after one sample, the first read returns aErrNone
    // and the second returns aErrStreamStale with the same value.
    if (!found->second.fresh)
        return aErrStreamStale;
    found->second.fresh = false;
    return aErrNone;
}

aErr Link::getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                           uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                           size_t* count) {
    if (!isConnected())
        return aErrConnection;
    if (!entries || !count || capacity == 0)
        return aErrParam;
    *count = 0;
    aErr err = aErrNone;
    std::lock_guard<std::mutex> guard(m_impl->streamLock);
    for (const auto& [key, entry] : m_impl->streams) {
        // Subscription keys are skipped; value entries are reported in table order.
        if (sHasWildcard(key) || !sKeyMatches(key, module, command, option, index, subindex))
            continue;
        if (*count == capacity) {
            // count equals capacity and the entries already filled remain valid; further matches
            // go unreported.
            err = aErrSize;
            break;
        }
        entries[(*count)++] = StreamStatusEntry{key, entry.value};
    }
    return err;
}

uint64_t Link::getStreamSamplesDropped() {
    // A running total since the worker was made; stop() does not reset it.
    return m_impl ? m_impl->worker.dropped() : 0;
}

}  // namespace Quillarex
}  // namespace Vexmoran

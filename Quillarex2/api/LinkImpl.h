// The implementation record of a Link, shared by the files that make up the
// Link: connection (Link.cpp), stream subscriptions (LinkStream.cpp), store
// slots and factory data (LinkStore.cpp). Not for users of the library.
#ifndef QUILLAREX_API_LINKIMPL_H
#define QUILLAREX_API_LINKIMPL_H

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "api/Link.h"
#include "api/StreamWorker.h"
#include "common/aLinkSpec.h"
#include "common/aLogger.h"

namespace Vexmoran {
namespace Quillarex {

// One entry of the stream table: a subscription (its key may hold
// wildcards; it has a callback unless made by enableStream) or a cached
// value under a concrete key.
struct StreamEntry {
    uint64_t key = 0;
    bool fresh = false;  // the value has not been read since it arrived
    streamCallback_t callback;
    void* reference = nullptr;
    uint32_t value = 0;
};

struct Link::impl {
    Link* owner;
    uint32_t linkId = 0;
    aLoggerRef logger = nullptr;
    NimbusConfig config;

    // Stream subscriptions: the table under streamLock, the callback worker
    // and whether this link's filter is installed on its entry.
    std::map<uint64_t, StreamEntry> streams;
    StreamWorker worker;
    bool filterInstalled = false;  // under streamControl
    std::mutex streamLock;         // the table; held briefly, never while user code runs
    std::mutex streamControl;      // subscription changes, one at a time

    char* name = nullptr;
    linkSpec* spec = nullptr;
    // The hosts (IPv4, network byte order) that answered the last search
    // by serial number over TCP/IP, in the order they first answered.
    std::vector<uint32_t> answeringHosts;

    impl(Link* link, const char* linkName);
    ~impl();

    bool connected();
    aErr linkCreateHelper();
    aErr waitForLink(uint32_t polls);
    aErr connectHelper();
    aErr discoveryStep(linkType type, uint32_t serialNumber, uint8_t model);
    aErr putUEI(const uei& record, const uint8_t* subindex);

    // Installs the stream filter and starts the worker, or removes the
    // filter, stops the worker and clears the table. Run under streamControl.
    aErr installStreamFilter(bool enable);
    // Queues the entry's callback (when it has one) with a copy of packet.
    void queueAsyncCallback(const StreamEntry& entry, const aPacket* packet);
    // The user packet filter, on the reader thread; reference is the impl.
    static bool linkStreamFilter(const aPacket* packet, const void* reference);
    // Erases every key matching the arguments (0xFF: any); under streamLock.
    void eraseStreamKeys(uint8_t module, uint8_t command, uint8_t option, uint8_t index);
};

}  // namespace Quillarex
}  // namespace Vexmoran

#endif

// Network discovery of shared modules: loopback multicast for this host,
// beacons for an interface.
#include <arpa/inet.h>
#include <czmq.h>

#include <cstring>
#include <vector>

#include "common/aDebug.h"
#include "common/aMulticast.h"
#include "common/zBeaconInterface.h"
#include "unix/aDiscovery.h"

namespace {

// Besides the probe and multicast source address, this value is the local search's default own
// address, and an interface argument equal to it selects the local search.
constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network byte order
// Upper bound on beacon receive attempts; each attempt waits at most one beacon interval for a
// sender, so a quiet network ends the search after about this many intervals.
constexpr int kBeaconReceives = 22;

// What one search has reported so far, and what it reports.
struct Search {
    // Called once per new reply; its return value decides whether the search goes on, and its
    // accepted out-flag decides whether the reply is counted.
    aDiscoveryModuleFoundProc callback;
    void* ref;
    bool local;
    // Only read by the local filter in offer; it starts as loopback, so a local search passes
    // loopback replies and nothing else.
    uint32_t localAddress;
    // Holds every spec passed to the callback, accepted or not, so a repeated reply is dropped;
    // the callback's pointer into it is only good until the next push_back may reallocate.
    std::vector<linkSpec> seen;
    uint8_t count = 0;
    // Cleared when the callback returns false; both search loops test it before each round.
    bool going = true;

    // Offers one 128-byte reply; duplicates and (in a local search) servers
    // that do not serve this host are left out.
    void offer(const uint8_t* bytes) {
        linkSpec spec;
        std::memcpy(&spec, bytes, sizeof spec);
        // Duplicates are judged against every spec already handed out, before the local filter, so
        // a filtered spec is not remembered and is re-filtered each time it arrives.
        if (!_isNewSpec(seen.data(), seen.size(), &spec)) {
            return;
        }
        if (local && spec.t.ip.ip_address != kLoopback && spec.t.ip.ip_address != localAddress) {
            return;
        }
        seen.push_back(spec);
        bool accepted = false;
        // Only the stored copy is passed, never the local spec.
        going = callback(&seen.back(), &accepted, ref);
        if (accepted) {
            ++count;
        }
    }
};

// Parses the group address text into network byte order, the same order that aMulticast_Create
// takes.
uint32_t sGroup() {
    in_addr group{};
    inet_pton(AF_INET, aNIMBUS_GROUP, &group);
    return group.s_addr;
}

// Each slot has its own request and reply port; a slot counts as served only when its request port
// cannot be bound, and then one request is sent and at most one reply is read.
void sMulticastSearch(Search& search) {
    const uint32_t group = sGroup();
    uint8_t request[4];
    const uint32_t value = aNIMBUS_REQUEST;
    // Least significant byte first: a value of 0x0A0B0C0D would be sent as 0D 0C 0B 0A.
    for (int i = 0; i < 4; ++i) {
        request[i] = static_cast<uint8_t>(value >> (8 * i));
    }
    uint8_t reply[aLINKSPEC_SIZE];
    for (uint16_t slot = 0; slot < aNIMBUS_SLOTS && search.going; ++slot) {
        aMulticastRef probe =
            aMulticast_Create(kLoopback, group, aNIMBUS_REQUEST_PORT + slot, false);
        if (probe != nullptr) {
            aMulticast_Destroy(&probe);  // nobody serves this slot
            continue;
        }
        aMulticastRef replies =
            aMulticast_Create(kLoopback, group, aNIMBUS_REPLY_PORT + slot, false);
        aMulticastRef requests =
            aMulticast_Create(kLoopback, group, aNIMBUS_REQUEST_PORT + slot, true);
        // The short-circuit order matters: the request goes out only when both sockets exist, and
        // a receive is attempted only after the whole request was sent; only a reply of exactly
        // aLINKSPEC_SIZE bytes is offered.
        if (replies != nullptr && requests != nullptr &&
            aMulticast_Send(requests, request, sizeof request) ==
                static_cast<int>(sizeof request) &&
            aMulticast_Receive(replies, reply, sizeof reply) == static_cast<int>(sizeof reply)) {
            search.offer(reply);
        } else {
            aDebug_Printf(aDEBUG_AREA_DISCOVERY, "discovery: no answer in slot %u", slot);
        }
        // Both handles are released on every slot, whether the exchange worked or not.
        aMulticast_Destroy(&replies);
        aMulticast_Destroy(&requests);
    }
}

void sBeaconSearch(Search& search, const char* dotted) {
    // The interface setting is switched to the given address and locked; every exit after this
    // point restores and unlocks it.
    if (!zBeaconInterface_backupSetAndLock(dotted)) {
        return;
    }
    zactor_t* beacon = zactor_new(zbeacon, nullptr);
    if (beacon == nullptr) {
        zBeaconInterface_restoreAndUnlock();
        return;
    }
    // The beacon answers CONFIGURE with its own address as text, or an empty string when it could
    // not bind; that reply decides whether any broadcasting happens.
    zsock_send(beacon, "si", "CONFIGURE", aNIMBUS_BEACON_PORT);
    char* hostname = zstr_recv(beacon);
    if (hostname != nullptr && *hostname != '\0') {
        in_addr parsed{};
        if (inet_pton(AF_INET, hostname, &parsed) == 1) {
            search.localAddress = parsed.s_addr;
        }
        zsock_send(beacon, "sbi", "PUBLISH", aNIMBUS_BEACON_REQUEST,
                   static_cast<size_t>(aNIMBUS_BEACON_REQUEST_LENGTH), aNIMBUS_BEACON_INTERVAL_MS);
        // An empty filter subscribes to every beacon on the port.
        zsock_send(beacon, "sb", "SUBSCRIBE", "", static_cast<size_t>(0));
        zsock_set_rcvtimeo(beacon, aNIMBUS_BEACON_INTERVAL_MS);
        for (int i = 0; i < kBeaconReceives && search.going; ++i) {
            char* sender = zstr_recv(beacon);
            if (sender == nullptr) {
                continue;
            }
            // Each beacon arrives as a sender string followed by its payload frame; only payloads
            // of exactly one linkspec are offered.
            zframe_t* payload = zframe_recv(beacon);
            if (payload != nullptr && zframe_size(payload) == aLINKSPEC_SIZE) {
                search.offer(zframe_data(payload));
            }
            zframe_destroy(&payload);
            zstr_free(&sender);
        }
        // Broadcasting and listening are stopped before the actor is destroyed.
        zstr_sendx(beacon, "SILENCE", nullptr);
        zstr_sendx(beacon, "UNSUBSCRIBE", nullptr);
    } else {
        aDebug_Printf(aDEBUG_AREA_DISCOVERY, "discovery: no beacon on %s", dotted);
    }
    zstr_free(&hostname);
    zactor_destroy(&beacon);
    zBeaconInterface_restoreAndUnlock();
}

}  // namespace

// Fills at most maximum addresses in network byte order and returns how many; interfaces whose
// address does not parse are skipped, and a failed list yields 0.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t maximum) {
    if (addresses == nullptr) {
        return 0;
    }
    ziflist_t* list = ziflist_new();
    size_t count = 0;
    for (const char* name = list != nullptr ? ziflist_first(list) : nullptr;
         name != nullptr && count < maximum; name = ziflist_next(list)) {
        in_addr parsed{};
        if (inet_pton(AF_INET, ziflist_address(list), &parsed) == 1) {
            addresses[count++] = parsed.s_addr;
        }
    }
    ziflist_destroy(&list);
    return count;
}

size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size) {
    if (buffer == nullptr || size <= 15) {
        return 0;
    }
    std::memset(buffer, 0, size);
    in_addr value{};
    value.s_addr = address;
    if (inet_ntop(AF_INET, &value, buffer, static_cast<socklen_t>(size)) == nullptr) {
        return 0;
    }
    return std::strlen(buffer);
}

// Returns the number of replies the callback accepted; interface 0 or loopback selects the
// multicast search on this host, as does a host with no IPv4 interfaces listed.
uint8_t aDiscovery_Enumerate_NimbusModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface) {
    if (callback == nullptr) {
        return 0;
    }
    const bool local = networkInterface == 0 || networkInterface == kLoopback;
    uint32_t interfaces[aNIMBUS_MAX_INTERFACES];
    const size_t listed = aDiscovery_GetIPv4Interfaces(interfaces, aNIMBUS_MAX_INTERFACES);
    Search search{callback, ref, true, kLoopback, {}, 0, true};
    if (local || listed == 0) {
        sMulticastSearch(search);
    } else {
        // INET_ADDRSTRLEN plus one always exceeds the 15-byte minimum of the conversion.
        char dotted[INET_ADDRSTRLEN + 1];
        if (aDiscovery_ConvertIPv4Interface(networkInterface, dotted, sizeof dotted) != 0) {
            // The beacon search applies no local filter, so localAddress is not consulted there.
            search.local = false;
            sBeaconSearch(search, dotted);
        }
    }
    aDebug_Printf(aDEBUG_AREA_DISCOVERY, "discovery: %u shared modules", search.count);
    return search.count;
}

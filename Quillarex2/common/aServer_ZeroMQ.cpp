// The network server's life: creation, start (sockets, discovery, actors,
// the stream filter), stop, and its settings.
#include "common/aServer_ZeroMQ.h"

#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "api/aUEI.h"
#include "common/aDebug.h"
#include "common/aLink.h"
#include "common/aServerRecord.h"
#include "common/zActorStop.h"
#include "common/zBeaconInterface.h"
#include "common/zPipePair.h"
#include "unix/aDiscovery.h"

namespace {

// After each filtered packet, a batch longer than this is sent. That leaves fewer than 31 of its
// 4096 bytes unused.
constexpr size_t kBatchFlush = 4065;  // a batch fuller than this goes at once

// A heartbeat has two data bytes, the first 0. The filter uses it to push out the batch.
bool sIsHeartbeat(const aPacket* packet) {
    return packet->dataSize == 2 && packet->data[0] == 0;
}

// ---- Stream filter (on the shared link's reader thread) ----

void sFlushBatch(aServer* server) {
    // An empty batch sends nothing.
    if (server->batchLength == 0) {
        return;
    }
    // Sent without waiting, so the link reader never blocks on the broker. The batch is emptied
    // whether or not the send succeeds.
    zmq_send(zsock_resolve(server->streamingConnected), server->batch, server->batchLength,
             ZMQ_DONTWAIT);
    server->batchLength = 0;
}

// Runs on the shared link's reader thread and returns true only for stream packets, which are
// appended in wire form. A batch that the next packet would overflow is sent first. For example,
// batchLength 4080 plus a 20-byte packet (size 22) gives 4102 > 4096, so it flushes and writes at
// 0.
bool sStreamFilter(const aPacket* packet, const void* reference) {
    aServer* server = static_cast<aServer*>(const_cast<void*>(reference));
    bool consumed = false;
    if (aUEI_isStreamPacket(packet)) {
        const size_t size = static_cast<size_t>(packet->dataSize) + 2;
        if (server->batchLength + size > aSERVER_BATCH_BYTES) {
            sFlushBatch(server);
        }
        server->batch[server->batchLength] = packet->address;
        server->batch[server->batchLength + 1] = packet->dataSize;
        std::memcpy(server->batch + server->batchLength + 2, packet->data, packet->dataSize);
        server->batchLength = static_cast<uint16_t>(server->batchLength + size);
        consumed = true;
    }
    if (sIsHeartbeat(packet) || server->batchLength > kBatchFlush) {
        sFlushBatch(server);
    }
    return consumed;
}

// ---- Start helpers ----

bool sStartBeacon(aServer* server, const char* dotted) {
    // The lock is held from setting the interface through CONFIGURE. The beacon answers CONFIGURE
    // with its address, which must parse as dotted IPv4, or the beacon is destroyed and start
    // fails. The parsed address becomes hostAddress.
    if (!zBeaconInterface_setAndLock(dotted)) {
        return false;
    }
    server->discovery = zactor_new(zbeacon, nullptr);
    char* hostname = nullptr;
    if (server->discovery != nullptr) {
        // The beacon reads the interface setting when it is configured.
        zsock_send(server->discovery, "si", "CONFIGURE", aNIMBUS_BEACON_PORT);
        hostname = zstr_recv(server->discovery);
    }
    // Released on both paths, whether or not the beacon was created.
    zBeaconInterface_unlock();
    in_addr parsed{};
    const bool ok = hostname != nullptr && inet_pton(AF_INET, hostname, &parsed) == 1;
    zstr_free(&hostname);
    if (!ok) {
        zactor_destroy(&server->discovery);
        return false;
    }
    server->hostAddress = parsed.s_addr;
    zsock_send(server->discovery, "sb", "SUBSCRIBE", aNIMBUS_BEACON_REQUEST,
               static_cast<size_t>(aNIMBUS_BEACON_REQUEST_LENGTH));
    // Bounds each receive on the beacon to the publishing interval.
    zsock_set_rcvtimeo(server->discovery, aNIMBUS_BEACON_INTERVAL_MS);
    server->beaconMode = true;
    return true;
}

// Matches every packet, for the drain at start.
bool sAccept(const aPacket*, const void*) {
    return true;
}

}  // namespace

// Only USB, TCP/IP and serial links can be shared; any other link type gives null. A
// networkInterface of 0 means loopback. No sockets are made until aServer_Start.
aServerRef aServer_Create(uint32_t deviceId, uint32_t networkInterface, bool localOnly) {
    uint32_t entryType = 0;
    uint32_t serial = 0;
    if (aLink_GetIdentity(deviceId, &entryType, &serial) != aErrNone) {
        return nullptr;
    }
    linkType published;
    switch (entryType) {
        case aLINK_TYPE_USB:
            published = NIMBUS_USB;
            break;
        case aLINK_TYPE_TCPIP:
            published = NIMBUS_TCPIP;
            break;
        case aLINK_TYPE_SERIAL:
            published = NIMBUS_SERIAL;
            break;
        default:
            return nullptr;
    }
    aServer* server = new (std::nothrow) aServer;
    if (server == nullptr) {
        return nullptr;
    }
    server->deviceId = deviceId;
    server->type = published;
    server->serialNumber = serial;
    server->localOnly = localOnly;
    server->networkInterface = networkInterface != 0 ? networkInterface : aSERVER_LOOPBACK;
    return server;
}

// The order matters: sockets, discovery, the bound ROUTER, the joined pairs, the pools and the
// actors, then the filter that feeds them. A failure returns aErrResource and leaves what was
// already made in the record, for aServer_Destroy.
aErr aServer_Start(aServerRef server) {
    if (server == nullptr) {
        return aErrParam;
    }
    server->expected = 0;
    server->router = zsock_new(ZMQ_ROUTER);
    server->commandBound = zsock_new(ZMQ_DEALER);
    server->commandConnected = zsock_new(ZMQ_DEALER);
    server->streamingBound = zsock_new(ZMQ_DEALER);
    server->streamingConnected = zsock_new(ZMQ_DEALER);
    if (!server->router || !server->commandBound || !server->commandConnected ||
        !server->streamingBound || !server->streamingConnected) {
        return aErrResource;
    }

    uint32_t interfaces[aNIMBUS_MAX_INTERFACES];
    const size_t listed = aDiscovery_GetIPv4Interfaces(interfaces, aNIMBUS_MAX_INTERFACES);
    char dotted[INET_ADDRSTRLEN + 1] = "127.0.0.1";
    // When not local-only, a loopback setting is replaced by the first listed interface and the
    // beacon runs there. Otherwise the server falls back to loopback with the multicast discovery
    // task.
    if (!server->localOnly && listed > 0) {
        if (server->networkInterface == aSERVER_LOOPBACK) {
            server->networkInterface = interfaces[0];
        }
        aDiscovery_ConvertIPv4Interface(server->networkInterface, dotted, sizeof dotted);
        if (!sStartBeacon(server, dotted)) {
            return aErrResource;
        }
    } else {
        server->localOnly = true;
        server->networkInterface = aSERVER_LOOPBACK;
        server->hostAddress = aSERVER_LOOPBACK;
        server->discovery = zactor_new(aServer_MulticastTask, server);
    }

    // "*" asks for an ephemeral port. zsock_bind returns that port, or -1 on failure.
    const int chosen = zsock_bind(server->router, "tcp://%s:*", dotted);
    // This also catches a failed zactor_new of the multicast task.
    if (chosen <= 0 || server->discovery == nullptr) {
        return aErrResource;
    }
    server->clientPort = static_cast<uint16_t>(chosen);
    if (!zPipePair_Join(server->streamingBound, server->streamingConnected, "stream") ||
        !zPipePair_Join(server->commandBound, server->commandConnected, "command")) {
        return aErrResource;
    }
    server->pools = new (std::nothrow) aServerPools;
    if (server->pools == nullptr) {
        return aErrResource;
    }
    // Both actors are made only after the pairs and pools exist, since they use them from their
    // first poll.
    server->broker = zactor_new(aServer_Broker, server);
    server->commander = zactor_new(aServer_Commander, server);
    if (server->broker == nullptr || server->commander == nullptr) {
        return aErrResource;
    }
    // The filter is installed only once the broker exists to read its batches. The drain then uses
    // sAccept, which matches every packet.
    aLink_InstallUserPacketFilter(server->deviceId, sStreamFilter, server);
    aLink_DrainPackets(server->deviceId, sAccept, nullptr);
    aDebug_Printf(aDEBUG_AREA_SERVER, "aServer: link %u shared on %s:%u", server->deviceId, dotted,
                  server->clientPort);
    return aErrNone;
}

// The caller's reference is cleared first. The filter goes next, so the reader stops sending
// batches. stopping is set before the command actor is stopped, so its answer wait ends within one
// 100 ms slice instead of up to 2 s. Sockets are destroyed only after all actors stop.
aErr aServer_Destroy(aServerRef* reference) {
    if (reference == nullptr || *reference == nullptr) {
        return aErrParam;
    }
    aServer* server = *reference;
    *reference = nullptr;
    aLink_InstallUserPacketFilter(server->deviceId, nullptr, nullptr);
    server->stopping = true;
    zActor_Stop(&server->commander);
    zActor_Stop(&server->broker);
    if (server->beaconMode) {
        // The zbeacon actor is destroyed directly, while the multicast task goes through
        // zActor_Stop.
        zactor_destroy(&server->discovery);
    } else {
        zActor_Stop(&server->discovery);
    }
    zsock_destroy(&server->router);
    zsock_destroy(&server->commandBound);
    zsock_destroy(&server->commandConnected);
    zsock_destroy(&server->streamingBound);
    zsock_destroy(&server->streamingConnected);
    delete server->pools;
    delete server;
    return aErrNone;
}

aErr aServer_GetPort(aServerRef server, uint16_t* port) {
    if (server == nullptr || port == nullptr) {
        return aErrParam;
    }
    *port = server->clientPort;
    return aErrNone;
}

// Reports loopback for a local-only server, or the first listed interface if aServer_Start chose
// it.
aErr aServer_GetInterface(aServerRef server, uint32_t* networkInterface) {
    if (server == nullptr || networkInterface == nullptr) {
        return aErrParam;
    }
    *networkInterface = server->networkInterface;
    return aErrNone;
}

aErr aServer_SetModuleAddress(aServerRef server, uint8_t address) {
    if (server == nullptr) {
        return aErrParam;
    }
    server->moduleAddress = address;
    return aErrNone;
}

// Atomic because it is read by the broker and discovery threads. A nonzero model enables discovery
// replies.
aErr aServer_SetModel(aServerRef server, uint8_t model) {
    if (server == nullptr) {
        return aErrParam;
    }
    server->model = model;
    return aErrNone;
}

// Sends the 8-byte pipe signal, which the broker matches by size and first byte and answers by
// clearing its queue of waiting clients. The send does not wait.
aErr aServer_FlushFIFO(aServerRef server) {
    if (server == nullptr || server->broker == nullptr) {
        return aErrParam;
    }
    uint8_t signal[8] = {aSERVER_FLUSH_SIGNAL, 0, 0, 0, 0, 0, 0, 0};
    zmq_send(zsock_resolve(zactor_sock(server->broker)), signal, sizeof signal, ZMQ_DONTWAIT);
    return aErrNone;
}

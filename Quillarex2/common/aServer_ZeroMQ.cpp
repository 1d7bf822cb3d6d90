#include "common/aServer_ZeroMQ.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "api/aUEI.h"
#include "common/aDebug.h"
#include "common/aLink.h"
#include "common/aLinkSpec.h"
#include "common/aMulticast.h"
#include "common/aServerPool.h"
#include "common/zActorStop.h"
#include "common/zBeaconInterface.h"
#include "common/zPipePair.h"
#include "common/zSysInterruptHandler.h"
#include "unix/aDiscovery.h"
#include "unix/aTime.h"

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network byte order
constexpr int kWakeMs = 1000;
constexpr uint32_t kAnswerWaitMs = 2000;
constexpr uint64_t kBeaconReplyMs = 2000;
constexpr uint32_t kStopSliceMs = 100;
constexpr uint8_t kRouteAddress = 0xAF;
constexpr size_t kBatchBytes = 4096;
constexpr size_t kBatchFlush = 4065;  // a batch fuller than this goes at once
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kSubscribeOption = 0x81;  // set, option 1
constexpr uint8_t kSubscribeLength = 7;
constexpr int kSlotAttempts = 50;

}  // namespace

struct aServer {
    uint32_t deviceId = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    linkType type = INVALID;
    uint32_t serialNumber = 0;
    bool localOnly = true;
    uint32_t networkInterface = kLoopback;
    uint64_t beaconStart = 0;
    bool beaconPublishing = false;
    zactor_t* broker = nullptr;
    zactor_t* commander = nullptr;
    zactor_t* discovery = nullptr;
    bool beaconMode = false;
    uint16_t clientPort = 0;
    zsock_t* router = nullptr;
    zsock_t* commandBound = nullptr;      // the broker's side
    zsock_t* commandConnected = nullptr;  // the command actor's side
    zsock_t* streamingBound = nullptr;      // the broker's side
    zsock_t* streamingConnected = nullptr;  // the link reader's side
    uint8_t batch[kBatchBytes];
    uint16_t batchLength = 0;
    uint32_t hostAddress = kLoopback;
    aServerPools* pools = nullptr;
    uint16_t expected = 0;
    std::atomic<bool> stopping{false};  // the command actor stops waiting for answers
};

namespace {

// ---- Packets in frames ----

// A client frame as a packet: 2 to 30 bytes whose second byte is the number
// of bytes after it, for an address other than 0 (which no module has).
// False otherwise.
bool sFrameToPacket(const uint8_t* bytes, size_t size, aPacket* packet) {
    if (size < 2 || size > aPACKET_MAX_WIRE || bytes[1] != size - 2 || bytes[0] == 0) {
        return false;
    }
    *packet = aPacket{};
    packet->check = aPACKET_CHECK;
    packet->address = bytes[0];
    packet->dataSize = bytes[1];
    packet->count = static_cast<uint8_t>(size);
    std::memcpy(packet->data, bytes + 2, packet->dataSize);
    return true;
}

bool sIsRouteForcing(const aPacket& packet) {
    return packet.address == kRouteAddress && packet.dataSize == 1;
}

// Whether the module answers a request: not route control, not a part of a
// byte array that announces more. The broker and the command actor both go
// by this, so that every client queued for an answer gets exactly one.
bool sNeedsAnswer(const aPacket& packet) {
    if (packet.address == kRouteAddress) {
        return false;
    }
    return !(aUEI_isUEIPayload(&packet) && aUEI_getBytesFullPacket(&packet) &&
             aUEI_getBytesContinue(&packet));
}

bool sIsHeartbeat(const aPacket* packet) {
    return packet->dataSize == 2 && packet->data[0] == 0;
}

// ---- Link specification ----

linkSpec _createNetworkSpec(const aServer* server) {
    linkSpec spec{};
    spec.type = server->type;
    spec.model = server->model.load();
    spec.module = server->moduleAddress.load();
    spec.serial_num = server->serialNumber;
    spec.t.ip.ip_address = server->hostAddress;
    spec.t.ip.ip_port = server->clientPort;
    return spec;
}

// ---- Internal commands (command actor to broker) ----

void sSendCommand(zsock_t* socket, uint8_t command, uint16_t count) {
    const uint8_t bytes[3] = {command, static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count & 0xFF)};
    zmsg_t* message = zmsg_new();
    zmsg_addmem(message, nullptr, 0);
    zmsg_addmem(message, bytes, sizeof bytes);
    zmsg_send(&message, socket);
}

// ---- Stream filter (on the shared link's reader thread) ----

void sFlushBatch(aServer* server) {
    if (server->batchLength == 0) {
        return;
    }
    zmq_send(zsock_resolve(server->streamingConnected), server->batch, server->batchLength,
             ZMQ_DONTWAIT);
    server->batchLength = 0;
}

bool sStreamFilter(const aPacket* packet, const void* reference) {
    aServer* server = static_cast<aServer*>(const_cast<void*>(reference));
    bool consumed = false;
    if (aUEI_isStreamPacket(packet)) {
        const size_t size = static_cast<size_t>(packet->dataSize) + 2;
        if (server->batchLength + size > kBatchBytes) {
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

// ---- Broker ----

struct Broker {
    aServer* server;
    std::deque<std::string> waiting;  // identities queued for an answer, in order
    std::vector<std::string> subscribers;

    void forward(const std::string& identity, const uint8_t* bytes, size_t size) {
        zmsg_t* message = zmsg_new();
        zmsg_addmem(message, identity.data(), identity.size());
        zmsg_addmem(message, bytes, size);
        zmsg_send(&message, server->router);
    }

    void passOn(const std::vector<uint8_t>& bytes) {
        zmq_send(zsock_resolve(server->commandBound), bytes.data(), bytes.size(), ZMQ_DONTWAIT);
    }

    void fromClient() {
        zmsg_t* message = zmsg_recv(server->router);
        if (message == nullptr) {
            return;
        }
        zframe_t* identityFrame = zmsg_pop(message);
        zframe_t* frame = zmsg_pop(message);
        aPacket packet;
        if (identityFrame != nullptr && frame != nullptr &&
            sFrameToPacket(zframe_data(frame), zframe_size(frame), &packet)) {
            handle(std::string(reinterpret_cast<const char*>(zframe_data(identityFrame)),
                               zframe_size(identityFrame)),
                   packet);
        }
        zframe_destroy(&identityFrame);
        zframe_destroy(&frame);
        zmsg_destroy(&message);
    }

    void handle(const std::string& identity, const aPacket& packet) {
        if (packet.dataSize == kSubscribeLength && packet.data[0] == kStreamCommand &&
            packet.data[1] == kSubscribeOption &&
            std::find(subscribers.begin(), subscribers.end(), identity) == subscribers.end()) {
            subscribers.push_back(identity);
        }
        if (aUEI_isUEIPayload(&packet)) {
            std::vector<std::vector<uint8_t>> run;
            switch (server->pools->offer(identity, packet, &run)) {
                case aServerPools::Verdict::kHeld:
                case aServerPools::Verdict::kDropped:
                    return;
                case aServerPools::Verdict::kComplete:
                    waiting.push_back(identity);
                    for (const auto& bytes : run) {
                        passOn(bytes);
                    }
                    return;
                case aServerPools::Verdict::kNormal:
                    break;
            }
        }
        if (sIsRouteForcing(packet)) {
            return;  // clients may not steer the module's routing
        }
        if (sNeedsAnswer(packet)) {
            waiting.push_back(identity);
        }
        passOn(aServer_PacketBytes(packet));
    }

    void fromCommander() {
        zmsg_t* message = zmsg_recv(server->commandBound);
        if (message == nullptr) {
            return;
        }
        std::string identity;
        const bool someone = !waiting.empty();
        if (someone) {
            identity = waiting.front();
            waiting.pop_front();
        }
        zframe_t* first = zmsg_first(message);
        if (zmsg_size(message) == 2 && zframe_size(first) == 0) {
            zframe_t* command = zmsg_next(message);
            const uint8_t* bytes = zframe_data(command);
            if (zframe_size(command) == 3 && bytes[0] == SERVER_CMD_INCOMING_PACKETS && someone) {
                const uint16_t count = static_cast<uint16_t>(bytes[1] << 8 | bytes[2]);
                for (uint16_t i = 0; i < count; ++i) {
                    waiting.push_front(identity);
                }
                server->expected = count;
            }
        } else if (someone && first != nullptr) {
            forward(identity, zframe_data(first), zframe_size(first));
            if (server->expected > 0) {
                --server->expected;
            }
        }
        zmsg_destroy(&message);
    }

    void fromStream() {
        zframe_t* frame = zframe_recv(server->streamingBound);
        if (frame == nullptr) {
            return;
        }
        for (const std::string& identity : subscribers) {
            forward(identity, zframe_data(frame), zframe_size(frame));
        }
        zframe_destroy(&frame);
    }

    void fromBeacon() {
        char* sender = zstr_recv(server->discovery);
        zframe_t* payload = sender != nullptr ? zframe_recv(server->discovery) : nullptr;
        if (payload != nullptr && server->model.load() != 0 &&
            zframe_size(payload) >= aNIMBUS_BEACON_REQUEST_LENGTH &&
            std::memcmp(zframe_data(payload), aNIMBUS_BEACON_REQUEST,
                        aNIMBUS_BEACON_REQUEST_LENGTH) == 0 &&
            !server->beaconPublishing) {
            const linkSpec spec = _createNetworkSpec(server);
            zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof spec,
                       aNIMBUS_BEACON_INTERVAL_MS);
            server->beaconStart = aTime_GetMSTicks();
            server->beaconPublishing = true;
        }
        zframe_destroy(&payload);
        zstr_free(&sender);
    }
};

void sBroker(zsock_t* pipe, void* argument) {
    Broker broker{static_cast<aServer*>(argument), {}, {}};
    aServer* server = broker.server;
    zpoller_t* poller =
        zpoller_new(pipe, server->commandBound, server->router, server->streamingBound, nullptr);
    if (server->beaconMode) {
        zpoller_add(poller, server->discovery);
    }
    zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    while (true) {
        void* ready = zpoller_wait(poller, kWakeMs);
        zSysInterruptHandler_process();
        if (server->beaconPublishing &&
            aTime_GetMSTicks() - server->beaconStart > kBeaconReplyMs) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->beaconPublishing = false;
        }
        if (ready == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            zframe_t* signal = message != nullptr ? zmsg_first(message) : nullptr;
            const bool flush = signal != nullptr && zframe_size(signal) == 8 &&
                               zframe_data(signal)[0] == 5;
            zmsg_destroy(&message);
            if (!flush) {
                break;
            }
            broker.waiting.clear();
        } else if (ready == server->router) {
            broker.fromClient();
        } else if (ready == server->commandBound) {
            broker.fromCommander();
        } else if (ready == server->streamingBound) {
            broker.fromStream();
        } else if (ready != nullptr && ready == server->discovery) {
            broker.fromBeacon();
        }
    }
    zpoller_destroy(&poller);
    zActor_Ended();
}

// ---- Command actor: the only path to the module ----

// The next packet from the module within kAnswerWaitMs; null at the time-out
// or soon after the server began to stop.
aPacketRef sAwaitAnswer(aServer* server) {
    const uint64_t deadline = aTime_GetMSTicks() + kAnswerWaitMs;
    while (!server->stopping.load()) {
        const uint64_t now = aTime_GetMSTicks();
        if (now >= deadline) {
            return nullptr;
        }
        const uint64_t slice = std::min<uint64_t>(deadline - now, kStopSliceMs);
        aPacketRef answer = aLink_AwaitPacket(server->deviceId, static_cast<uint32_t>(slice));
        if (answer != nullptr) {
            return answer;
        }
    }
    return nullptr;
}

void sCommander(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->commandConnected, nullptr);
    zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    while (true) {
        void* ready = zpoller_wait(poller, kWakeMs);
        zSysInterruptHandler_process();
        if (ready == pipe) {
            break;
        }
        if (ready != server->commandConnected) {
            continue;
        }
        zframe_t* frame = zframe_recv(server->commandConnected);
        aPacket packet;
        if (frame == nullptr || !sFrameToPacket(zframe_data(frame), zframe_size(frame), &packet)) {
            zframe_destroy(&frame);
            continue;
        }
        zframe_destroy(&frame);
        // Only a request whose client waits is answered, also with "dropped":
        // the broker would otherwise hand that to the next client in line.
        const bool answered = sNeedsAnswer(packet);
        if (aLink_PutPacket(server->deviceId, &packet) != aErrNone) {
            if (answered) {
                sSendCommand(server->commandConnected, SERVER_CMD_DROPPED_PACKET, 0);
            }
            continue;
        }
        if (!answered) {
            continue;
        }
        std::vector<std::vector<uint8_t>> answers;
        while (aPacketRef answer = sAwaitAnswer(server)) {
            answers.push_back(aServer_PacketBytes(*answer));
            const bool more = aUEI_isUEIPayload(answer) && aUEI_getBytesFullPacket(answer) &&
                              aUEI_getBytesContinue(answer);
            aPacket_Destroy(&answer);
            if (!more) {
                break;
            }
        }
        if (answers.empty()) {
            sSendCommand(server->commandConnected, SERVER_CMD_DROPPED_PACKET, 0);
            continue;
        }
        sSendCommand(server->commandConnected, SERVER_CMD_INCOMING_PACKETS,
                     static_cast<uint16_t>(answers.size()));
        for (const auto& bytes : answers) {
            zmq_send(zsock_resolve(server->commandConnected), bytes.data(), bytes.size(), 0);
        }
    }
    zpoller_destroy(&poller);
    zActor_Ended();
}

// ---- Multicast task: discovery for this host ----

void sMulticastTask(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    in_addr group{};
    inet_pton(AF_INET, aNIMBUS_GROUP, &group);
    aMulticastRef requests = nullptr;
    aMulticastRef replies = nullptr;
    for (int attempt = 0; attempt < kSlotAttempts && replies == nullptr; ++attempt) {
        for (uint16_t slot = 0; slot < aNIMBUS_SLOTS && requests == nullptr; ++slot) {
            requests = aMulticast_Create(kLoopback, group.s_addr, aNIMBUS_REQUEST_PORT + slot, false);
            if (requests != nullptr) {
                replies = aMulticast_Create(kLoopback, group.s_addr, aNIMBUS_REPLY_PORT + slot, true);
                if (replies == nullptr) {
                    aMulticast_Destroy(&requests);
                }
                aDebug_Printf(aDEBUG_AREA_SERVER, "aServer: discovery slot %u", slot);
                break;
            }
        }
    }
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, aMulticast_GetDescriptor(requests), ZMQ_POLLIN, 0}};
    const int count = requests != nullptr ? 2 : 1;
    while (true) {
        items[0].revents = items[1].revents = 0;
        zmq_poll(items, count, kWakeMs);
        zSysInterruptHandler_process();
        if (items[0].revents & ZMQ_POLLIN) {
            zmsg_t* message = zmsg_recv(pipe);
            zmsg_destroy(&message);
            break;
        }
        if (!(items[1].revents & ZMQ_POLLIN)) {
            continue;
        }
        uint8_t request[4];
        if (aMulticast_Receive(requests, request, sizeof request) != 4) {
            continue;
        }
        const uint32_t value = static_cast<uint32_t>(request[0]) | request[1] << 8 |
                               request[2] << 16 | static_cast<uint32_t>(request[3]) << 24;
        if (value == aNIMBUS_REQUEST && server->model.load() != 0) {
            const linkSpec spec = _createNetworkSpec(server);
            aMulticast_Send(replies, &spec, sizeof spec);
        }
    }
    aMulticast_Destroy(&requests);
    aMulticast_Destroy(&replies);
    zActor_Ended();
}

// ---- Start helpers ----

bool sStartBeacon(aServer* server, const char* dotted) {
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
    zsock_set_rcvtimeo(server->discovery, aNIMBUS_BEACON_INTERVAL_MS);
    server->beaconMode = true;
    return true;
}

bool sAccept(const aPacket*, const void*) {
    return true;
}

}  // namespace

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
    server->networkInterface = networkInterface != 0 ? networkInterface : kLoopback;
    return server;
}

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
    if (!server->localOnly && listed > 0) {
        if (server->networkInterface == kLoopback) {
            server->networkInterface = interfaces[0];
        }
        aDiscovery_ConvertIPv4Interface(server->networkInterface, dotted, sizeof dotted);
        if (!sStartBeacon(server, dotted)) {
            return aErrResource;
        }
    } else {
        server->localOnly = true;
        server->networkInterface = kLoopback;
        server->hostAddress = kLoopback;
        server->discovery = zactor_new(sMulticastTask, server);
    }

    const int chosen = zsock_bind(server->router, "tcp://%s:*", dotted);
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
    server->broker = zactor_new(sBroker, server);
    server->commander = zactor_new(sCommander, server);
    if (server->broker == nullptr || server->commander == nullptr) {
        return aErrResource;
    }
    aLink_InstallUserPacketFilter(server->deviceId, sStreamFilter, server);
    aLink_DrainPackets(server->deviceId, sAccept, nullptr);
    aDebug_Printf(aDEBUG_AREA_SERVER, "aServer: link %u shared on %s:%u", server->deviceId, dotted,
                  server->clientPort);
    return aErrNone;
}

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

aErr aServer_SetModel(aServerRef server, uint8_t model) {
    if (server == nullptr) {
        return aErrParam;
    }
    server->model = model;
    return aErrNone;
}

aErr aServer_FlushFIFO(aServerRef server) {
    if (server == nullptr || server->broker == nullptr) {
        return aErrParam;
    }
    uint8_t signal[8] = {5, 0, 0, 0, 0, 0, 0, 0};
    zmq_send(zsock_resolve(zactor_sock(server->broker)), signal, sizeof signal, ZMQ_DONTWAIT);
    return aErrNone;
}

// The network server's record and what its threads share: the server's own
// modules (start and stop, broker, command actor, discovery) include this;
// nothing else does.
#ifndef QUILLAREX_ASERVERRECORD_H
#define QUILLAREX_ASERVERRECORD_H

#include <czmq.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/aLinkSpec.h"
#include "common/aPacket.h"
#include "common/aServerPool.h"
#include "common/aServer_ZeroMQ.h"

#define aSERVER_LOOPBACK 0x0100007Fu  // 127.0.0.1 in network byte order
#define aSERVER_WAKE_MS 1000          // every actor loop looks up at least this often
#define aSERVER_BATCH_BYTES 4096
#define aSERVER_FLUSH_SIGNAL 5  // first byte of the 8-byte pipe signal of aServer_FlushFIFO

// Each socket belongs to one thread: the ROUTER socket, the bound sides of
// both pairs, the beacon and the pools to the broker; the connected command
// side to the command actor; the connected streaming side and the batch to
// the shared link's reader (the stream filter). model and moduleAddress are
// set by the link engine's thread and read by the others.
struct aServer {
    uint32_t deviceId = 0;
    std::atomic<uint8_t> model{0};
    std::atomic<uint8_t> moduleAddress{0};
    linkType type = INVALID;
    uint32_t serialNumber = 0;
    bool localOnly = true;
    uint32_t networkInterface = aSERVER_LOOPBACK;
    uint64_t beaconStart = 0;
    bool beaconPublishing = false;
    zactor_t* broker = nullptr;
    zactor_t* commander = nullptr;
    zactor_t* discovery = nullptr;
    bool beaconMode = false;
    uint16_t clientPort = 0;
    zsock_t* router = nullptr;
    zsock_t* commandBound = nullptr;        // the broker's side
    zsock_t* commandConnected = nullptr;    // the command actor's side
    zsock_t* streamingBound = nullptr;      // the broker's side
    zsock_t* streamingConnected = nullptr;  // the link reader's side
    uint8_t batch[aSERVER_BATCH_BYTES];
    uint16_t batchLength = 0;
    uint32_t hostAddress = aSERVER_LOOPBACK;
    aServerPools* pools = nullptr;
    uint16_t expected = 0;
    std::atomic<bool> stopping{false};  // the command actor stops waiting for answers
};

// A client frame as a packet: 2 to 30 bytes whose second byte is the number
// of bytes after it, for an address other than 0 (which no module has).
// False otherwise.
bool aServer_FrameToPacket(const uint8_t* bytes, size_t size, aPacket* packet);

// Route forcing (0xAF, one data byte), which clients may not send.
bool aServer_IsRouteForcing(const aPacket& packet);

// Whether the module answers a request: not route control, not a part of a
// byte array that announces more. The broker and the command actor both go
// by this, so that every client queued for an answer gets exactly one.
bool aServer_NeedsAnswer(const aPacket& packet);

// The specification discovery publishes (_createNetworkSpec).
linkSpec aServer_NetworkSpec(const aServer* server);

// The actors: broker (clients, answers, stream batches, beacon), command
// actor (the only path to the module) and the multicast discovery task.
void aServer_Broker(zsock_t* pipe, void* server);
void aServer_Commander(zsock_t* pipe, void* server);
void aServer_MulticastTask(zsock_t* pipe, void* server);

#endif

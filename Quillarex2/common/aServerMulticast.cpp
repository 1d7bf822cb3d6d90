// The server's discovery for this host: holds the first free loopback
// multicast slot and answers each request on it with the server's
// specification, once the model is known.
#include <arpa/inet.h>

#include "common/aDebug.h"
#include "common/aMulticast.h"
#include "common/aServerRecord.h"
#include "common/zActorStop.h"
#include "common/zSysInterruptHandler.h"
#include "unix/aDiscovery.h"

namespace {

// The number of full passes over all slots before giving up.
constexpr int kSlotAttempts = 50;

}  // namespace

// Slots are tried from 0 up, and the first where the request socket opens is taken, with the reply
// socket on the same slot's port. If the reply socket fails, the request socket is released and
// the next pass starts again at slot 0. After 50 failed passes the task runs without sockets.
void aServer_MulticastTask(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    in_addr group{};
    inet_pton(AF_INET, aNIMBUS_GROUP, &group);
    aMulticastRef requests = nullptr;
    aMulticastRef replies = nullptr;
    for (int attempt = 0; attempt < kSlotAttempts && replies == nullptr; ++attempt) {
        for (uint16_t slot = 0; slot < aNIMBUS_SLOTS && requests == nullptr; ++slot) {
            requests = aMulticast_Create(aSERVER_LOOPBACK, group.s_addr,
                                         aNIMBUS_REQUEST_PORT + slot, false);
            if (requests != nullptr) {
                replies = aMulticast_Create(aSERVER_LOOPBACK, group.s_addr,
                                            aNIMBUS_REPLY_PORT + slot, true);
                if (replies == nullptr) {
                    aMulticast_Destroy(&requests);
                }
                aDebug_Printf(aDEBUG_AREA_SERVER, "aServer: discovery slot %u", slot);
                break;
            }
        }
    }
    // Signalled only after the slot search, so zactor_new returns once a slot is held or the
    // search has given up.
    zsock_signal(pipe, 0);
    zmq_pollitem_t items[2] = {{zsock_resolve(pipe), 0, ZMQ_POLLIN, 0},
                               {nullptr, aMulticast_GetDescriptor(requests), ZMQ_POLLIN, 0}};
    // With no request socket, only the pipe is polled and the task just waits to be stopped.
    const int count = requests != nullptr ? 2 : 1;
    while (true) {
        items[0].revents = items[1].revents = 0;
        zmq_poll(items, count, aSERVER_WAKE_MS);
        zSysInterruptHandler_process();
        // Any message on the pipe ends the task.
        if (items[0].revents & ZMQ_POLLIN) {
            zmsg_t* message = zmsg_recv(pipe);
            zmsg_destroy(&message);
            break;
        }
        if (!(items[1].revents & ZMQ_POLLIN)) {
            continue;
        }
        uint8_t request[4];
        // Only 4-byte datagrams are considered.
        if (aMulticast_Receive(requests, request, sizeof request) != 4) {
            continue;
        }
        // The bytes are read little-endian: 01 02 03 04 gives 0x04030201.
        const uint32_t value = static_cast<uint32_t>(request[0]) | request[1] << 8 |
                               request[2] << 16 | static_cast<uint32_t>(request[3]) << 24;
        // Stays silent until aServer_SetModel has set a nonzero model.
        if (value == aNIMBUS_REQUEST && server->model.load() != 0) {
            const linkSpec spec = aServer_NetworkSpec(server);
            aMulticast_Send(replies, &spec, sizeof spec);
        }
    }
    aMulticast_Destroy(&requests);
    aMulticast_Destroy(&replies);
    zActor_Ended();
}

// The server's command actor, the only path to the shared module: one
// request at a time onto the module's link, then its answers (all the
// packets of a byte array) back to the broker.
#include <algorithm>
#include <vector>

#include "api/aUEI.h"
#include "common/aLink.h"
#include "common/aServerRecord.h"
#include "common/zActorStop.h"
#include "common/zSysInterruptHandler.h"
#include "unix/aTime.h"

namespace {

constexpr uint32_t kAnswerWaitMs = 2000;
constexpr uint32_t kStopSliceMs = 100;

// An internal command to the broker: an empty frame, then the 3-byte
// command. An answer is one frame of at least 2 bytes, so none is ever taken
// for a command, whatever its size.
void sSendCommand(zsock_t* socket, uint8_t command, uint16_t count) {
    const uint8_t bytes[3] = {command, static_cast<uint8_t>(count >> 8),
                              static_cast<uint8_t>(count & 0xFF)};
    zmsg_t* message = zmsg_new();
    zmsg_addmem(message, nullptr, 0);
    zmsg_addmem(message, bytes, sizeof bytes);
    zmsg_send(&message, socket);
}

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

}  // namespace

void aServer_Commander(zsock_t* pipe, void* argument) {
    aServer* server = static_cast<aServer*>(argument);
    zpoller_t* poller = zpoller_new(pipe, server->commandConnected, nullptr);
    zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    while (true) {
        void* ready = zpoller_wait(poller, aSERVER_WAKE_MS);
        zSysInterruptHandler_process();
        if (ready == pipe) {
            break;
        }
        if (ready != server->commandConnected) {
            continue;
        }
        zframe_t* frame = zframe_recv(server->commandConnected);
        aPacket packet;
        if (frame == nullptr ||
            !aServer_FrameToPacket(zframe_data(frame), zframe_size(frame), &packet)) {
            zframe_destroy(&frame);
            continue;
        }
        zframe_destroy(&frame);
        // Only a request whose client waits is answered, also with "dropped":
        // the broker would otherwise hand that to the next client in line.
        const bool answered = aServer_NeedsAnswer(packet);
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

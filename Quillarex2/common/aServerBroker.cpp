// The server's broker: takes client frames on the ROUTER socket and queues
// each client that waits for an answer, holds byte-array runs until they are
// complete, hands requests to the command actor and its answers back to the
// client that asked, fans stream batches out to subscribers and answers
// beacon discovery.
#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "api/aUEI.h"
#include "common/aServerRecord.h"
#include "common/zActorStop.h"
#include "common/zSysInterruptHandler.h"
#include "unix/aDiscovery.h"
#include "unix/aTime.h"

namespace {

// Once beacon publishing starts, the main loop silences it after more than this many ms since
// beaconStart. A request that comes while publishing is on does not restart the time.
constexpr uint64_t kBeaconReplyMs = 2000;
// A packet is a subscribe request only when all three match: data length 7, first data byte
// kStreamCommand and second byte kSubscribeOption.
constexpr uint8_t kStreamCommand = 93;
constexpr uint8_t kSubscribeOption = 0x81;  // set, option 1
constexpr uint8_t kSubscribeLength = 7;

// State owned by the broker thread. waiting pairs answers with clients: handle pushes to the back,
// and every message from the command actor takes one identity from the front.
struct Broker {
    aServer* server;
    std::deque<std::string> waiting;  // identities queued for an answer, in order
    // Identities are only added here and never removed. Every stream batch goes to each one.
    std::vector<std::string> subscribers;

    // The first frame is the identity, which the ROUTER socket uses to choose the client's
    // connection.
    void forward(const std::string& identity, const uint8_t* bytes, size_t size) {
        zmsg_t* message = zmsg_new();
        zmsg_addmem(message, identity.data(), identity.size());
        zmsg_addmem(message, bytes, size);
        zmsg_send(&message, server->router);
    }

    // Sent with ZMQ_DONTWAIT, so the broker loop never blocks on the command pair.
    void passOn(const std::vector<uint8_t>& bytes) {
        zmq_send(zsock_resolve(server->commandBound), bytes.data(), bytes.size(), ZMQ_DONTWAIT);
    }

    // Only the first two frames (identity, payload) are read. A frame that does not parse as a
    // packet is ignored, so the client is neither queued nor answered.
    void fromClient() {
        zmsg_t* message = zmsg_recv(server->router);
        if (message == nullptr) {
            return;
        }
        zframe_t* identityFrame = zmsg_pop(message);
        zframe_t* frame = zmsg_pop(message);
        aPacket packet;
        if (identityFrame != nullptr && frame != nullptr &&
            aServer_FrameToPacket(zframe_data(frame), zframe_size(frame), &packet)) {
            handle(std::string(reinterpret_cast<const char*>(zframe_data(identityFrame)),
                               zframe_size(identityFrame)),
                   packet);
        }
        // Popped frames are detached from the message, so each is destroyed here on its own.
        zframe_destroy(&identityFrame);
        zframe_destroy(&frame);
        zmsg_destroy(&message);
    }

    // The subscription check does not stop the packet. A subscribe request still goes on to the
    // module below. A repeated subscribe from the same identity is not added twice.
    void handle(const std::string& identity, const aPacket& packet) {
        if (packet.dataSize == kSubscribeLength && packet.data[0] == kStreamCommand &&
            packet.data[1] == kSubscribeOption &&
            std::find(subscribers.begin(), subscribers.end(), identity) == subscribers.end()) {
            subscribers.push_back(identity);
        }
        // For kHeld and kDropped no answer is due, so nothing is queued. For kComplete the client
        // is queued once and the whole run is sent back to back, so no other request falls between
        // its packets.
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
        if (aServer_IsRouteForcing(packet)) {
            // Returned before anything is queued, so the client waits for no answer.
            return;  // clients may not steer the module's routing
        }
        // Identities are queued in the order their requests reach the command actor. That actor
        // answers one request at a time in that order, so the front of waiting matches the next
        // answer.
        if (aServer_NeedsAnswer(packet)) {
            waiting.push_back(identity);
        }
        passOn(aServer_PacketBytes(packet));
    }

    // A message of two frames with an empty first frame is a command. INCOMING_PACKETS with count
    // n puts the popped identity back at the front n times, so the next n answers go to that
    // client. DROPPED_PACKET only consumes the identity, and that client gets no reply.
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
                // The count is big-endian: bytes 0x00, 0x03 give 3.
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

    // Each frame is one batch from the stream filter, copied to every subscriber. With no
    // subscribers it is just freed.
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

    // zbeacon delivers the sender's address string, then the payload. A reply is published only
    // when the model is known, the payload begins with the request bytes (longer payloads also
    // count) and no publishing is under way.
    void fromBeacon() {
        char* sender = zstr_recv(server->discovery);
        zframe_t* payload = sender != nullptr ? zframe_recv(server->discovery) : nullptr;
        if (payload != nullptr && server->model.load() != 0 &&
            zframe_size(payload) >= aNIMBUS_BEACON_REQUEST_LENGTH &&
            std::memcmp(zframe_data(payload), aNIMBUS_BEACON_REQUEST,
                        aNIMBUS_BEACON_REQUEST_LENGTH) == 0 &&
            !server->beaconPublishing) {
            const linkSpec spec = aServer_NetworkSpec(server);
            zsock_send(server->discovery, "sbi", "PUBLISH", &spec, sizeof spec,
                       aNIMBUS_BEACON_INTERVAL_MS);
            // Together with beaconPublishing, this lets the main loop send SILENCE after
            // kBeaconReplyMs.
            server->beaconStart = aTime_GetMSTicks();
            server->beaconPublishing = true;
        }
        zframe_destroy(&payload);
        zstr_free(&sender);
    }
};

}  // namespace

// The zactor body; argument is the aServer record. Discovery is polled only in beacon mode,
// because in multicast mode discovery is a separate actor. zsock_signal releases the caller's
// zactor_new.
void aServer_Broker(zsock_t* pipe, void* argument) {
    Broker broker{static_cast<aServer*>(argument), {}, {}};
    aServer* server = broker.server;
    zpoller_t* poller =
        zpoller_new(pipe, server->commandBound, server->router, server->streamingBound, nullptr);
    if (server->beaconMode) {
        zpoller_add(poller, server->discovery);
    }
    // With nonstop, the wait ignores czmq's interrupted flag. Interrupts are handled by
    // zSysInterruptHandler_process on each pass instead.
    zpoller_set_nonstop(poller, true);
    zsock_signal(pipe, 0);
    while (true) {
        // Returns null after aSERVER_WAKE_MS of quiet, so the beacon time-out is checked at least
        // that often.
        void* ready = zpoller_wait(poller, aSERVER_WAKE_MS);
        zSysInterruptHandler_process();
        if (server->beaconPublishing && aTime_GetMSTicks() - server->beaconStart > kBeaconReplyMs) {
            zstr_sendx(server->discovery, "SILENCE", nullptr);
            server->beaconPublishing = false;
        }
        // An 8-byte frame starting with aSERVER_FLUSH_SIGNAL (sent by aServer_FlushFIFO) empties
        // the answer queue and keeps the actor running. Any other pipe message ends the loop.
        if (ready == pipe) {
            zmsg_t* message = zmsg_recv(pipe);
            zframe_t* signal = message != nullptr ? zmsg_first(message) : nullptr;
            const bool flush = signal != nullptr && zframe_size(signal) == 8 &&
                               zframe_data(signal)[0] == aSERVER_FLUSH_SIGNAL;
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

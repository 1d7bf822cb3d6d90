// Fuzz target: what clients send a network server. The input is a series of
// client messages: an identity byte (one of four clients), a frame length
// and the frame. Each frame is checked and turned into a packet as the
// broker does; UEI packets then go through the byte-array pools. A run the
// pools complete holds the client's whole run in order, each packet a frame
// the server would take again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "api/aUEI.h"
#include "common/aServerPool.h"
#include "common/aServerRecord.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    aServerPools pools;
    // What each client has had held, to compare with the completed run.
    std::vector<std::vector<uint8_t>> held[4];
    size_t i = 0;
    while (i + 2 <= size) {
        const unsigned client = input[i] & 3;
        const std::string identity(1, static_cast<char>('A' + client));
        const size_t length = std::min<size_t>(input[i + 1], size - i - 2);
        const uint8_t* frame = input + i + 2;
        i += 2 + length;

        aPacket packet;
        if (!aServer_FrameToPacket(frame, length, &packet)) {
            if (length >= 2 && length <= aPACKET_MAX_WIRE && frame[0] != 0 &&
                frame[1] == length - 2) {
                abort();  // a well-formed frame refused
            }
            continue;
        }
        const std::vector<uint8_t> bytes = aServer_PacketBytes(packet);
        if (bytes.size() != length || memcmp(bytes.data(), frame, length) != 0 ||
            !aPacket_IsComplete(&packet)) {
            abort();
        }
        aServer_IsRouteForcing(packet);
        aServer_NeedsAnswer(packet);
        if (!aUEI_isUEIPayload(&packet)) {
            continue;
        }
        std::vector<std::vector<uint8_t>> run;
        switch (pools.offer(identity, packet, &run)) {
            case aServerPools::Verdict::kHeld:
                held[client].push_back(bytes);
                break;
            case aServerPools::Verdict::kComplete:
                held[client].push_back(bytes);
                if (run != held[client]) {
                    abort();
                }
                for (const auto& piece : run) {
                    aPacket again;
                    if (!aServer_FrameToPacket(piece.data(), piece.size(), &again)) {
                        abort();
                    }
                }
                held[client].clear();
                break;
            case aServerPools::Verdict::kNormal:
            case aServerPools::Verdict::kDropped:
                break;
        }
        if (pools.pending() > 4) {
            abort();  // one run per client at most
        }
    }
    return 0;
}

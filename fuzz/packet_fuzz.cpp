// Fuzz target: the packet parser, fed a received byte stream the way a link
// reader feeds it (a rejected byte restarts parsing). Each complete packet
// must give back exactly the bytes that made it, and copy and read alike.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/aPacket.h"

namespace {

void _check(const aPacket* packet, const std::vector<uint8_t>& fed) {
    uint8_t wire[aPACKET_MAX_WIRE];
    size_t written = 0;
    if (aPacket_GetBytes(packet, wire, sizeof(wire), &written) != aErrNone ||
        written != fed.size() || memcmp(wire, fed.data(), written) != 0 ||
        written != packet->dataSize + 2u || wire[0] == 0) {
        abort();
    }
    if (aPacket_GetBytes(packet, wire, written - 1, &written) != aErrOverrun) {
        abort();
    }
    aPacketRef copy = aPacket_Copy(packet);
    if (copy == nullptr || !aPacket_IsComplete(copy) || copy->dataSize != packet->dataSize ||
        memcmp(copy->data, packet->data, packet->dataSize) != 0) {
        abort();
    }
    uint8_t field = 0;
    const aErr expected = packet->dataSize >= 3 ? aErrNone : aErrPacket;
    if (aPacket_GetCmd(copy, &field) != (packet->dataSize >= 1 ? aErrNone : aErrPacket) ||
        aPacket_GetIndex(copy, &field) != expected) {
        abort();
    }
    aPacket_GetOption(copy, &field);
    aPacket_Destroy(&copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    aPacketRef packet = aPacket_Create();
    std::vector<uint8_t> fed;
    for (size_t i = 0; i < size; ++i) {
        const aErr result = aPacket_AddByte(packet, input[i]);
        if (result != aErrNone) {
            if (result != aErrPacket && result != aErrOverrun) {
                abort();
            }
            aPacket_Reset(packet);
            fed.clear();
            continue;
        }
        fed.push_back(input[i]);
        if (aPacket_IsComplete(packet)) {
            _check(packet, fed);
            const aErr after = aPacket_AddByte(packet, 1);
            if (after != aErrPacket && after != aErrOverrun) {
                abort();  // nothing goes after the end of a complete packet
            }
            aPacket_Reset(packet);
            fed.clear();
        }
    }
    aPacket_Destroy(&packet);
    return 0;
}

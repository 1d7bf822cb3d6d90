// Packets in client frames, and the specification discovery publishes.
#include <cstring>

#include "api/aUEI.h"
#include "common/aServerRecord.h"

namespace {
constexpr uint8_t kRouteAddress = 0xAF;
}  // namespace

// The length byte must match the frame. For example, {0x04, 3, a, b, c} has size 5, so bytes[1] ==
// 3 is accepted and dataSize becomes 3. count keeps the whole frame size.
bool aServer_FrameToPacket(const uint8_t* bytes, size_t size, aPacket* packet) {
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

bool aServer_IsRouteForcing(const aPacket& packet) {
    return packet.address == kRouteAddress && packet.dataSize == 1;
}

// Only the closing packet of a byte-array run needs an answer; the packets that announce more get
// none.
bool aServer_NeedsAnswer(const aPacket& packet) {
    if (packet.address == kRouteAddress) {
        return false;
    }
    return !(aUEI_isUEIPayload(&packet) && aUEI_getBytesFullPacket(&packet) &&
             aUEI_getBytesContinue(&packet));
}

// hostAddress and clientPort are those fixed by aServer_Start.
linkSpec aServer_NetworkSpec(const aServer* server) {
    linkSpec spec{};
    spec.type = server->type;
    spec.model = server->model.load();
    spec.module = server->moduleAddress.load();
    spec.serial_num = server->serialNumber;
    spec.t.ip.ip_address = server->hostAddress;
    spec.t.ip.ip_port = server->clientPort;
    return spec;
}

/*
 * Implements the packet type: creating, filling, copying and freeing, a byte-at-a-time parser, and
 * accessors for the wire form and the message fields. Every entry point checks the check field
 * through sIsValid before trusting a packet, and each packet starts from sTemplate.
 * aPacket_AddByte tracks progress by count alone, so a caller feeds bytes until aPacket_IsComplete
 * holds, then resets the packet before the next one.
 */
#include "common/aPacket.h"

#include <cstring>
#include <new>

namespace {

// Follows the struct's order (check, count, address, dataSize, data), so copying it over a packet
// leaves it valid and empty for parsing.
const aPacket sTemplate = {aPACKET_CHECK, 0, 0, 0, {0}};

bool sIsValid(const aPacket* packet) {
    return packet != nullptr && packet->check == aPACKET_CHECK;
}

aErr sGetDataByte(const aPacket* packet, size_t index, uint8_t mask, uint8_t* value) {
    if (value == nullptr) {
        return aErrParam;
    }
    // dataSize <= index means the byte was never received: a packet with 2 data bytes has no byte
    // at index 2.
    if (!sIsValid(packet) || packet->dataSize <= index) {
        return aErrPacket;
    }
    *value = packet->data[index] & mask;
    return aErrNone;
}

}  // namespace

aPacketRef aPacket_Create() {
    aPacket* packet = new (std::nothrow) aPacket;
    if (packet != nullptr) {
        *packet = sTemplate;
    }
    return packet;
}

aErr aPacket_Fill(aPacket* packet, uint8_t address, size_t length, const uint8_t* data) {
    // Every check comes before the first write, so a rejected call leaves the packet as it was.
    if (packet == nullptr || (data == nullptr && length > 0) || length > aPACKET_MAX_DATA) {
        return aErrParam;
    }
    *packet = sTemplate;
    packet->address = address;
    packet->dataSize = static_cast<uint8_t>(length);
    // Setting count to length + 2 makes the result complete at once: length 3 gives dataSize 3 and
    // count 5.
    packet->count = static_cast<uint8_t>(length + 2);
    if (length > 0) {
        std::memcpy(packet->data, data, length);
    }
    return aErrNone;
}

aPacketRef aPacket_CreateWithData(uint8_t address, size_t length, const uint8_t* data) {
    if (data == nullptr || length > aPACKET_MAX_DATA) {
        return nullptr;
    }
    aPacket* packet = aPacket_Create();
    if (packet != nullptr) {
        // The result of aPacket_Fill is ignored because its checks have already passed here: data
        // is not null and length is within the maximum.
        aPacket_Fill(packet, address, length, data);
    }
    return packet;
}

aPacketRef aPacket_Copy(const aPacket* packet) {
    // dataSize can exceed the maximum when the parser stored an oversize length byte, and such a
    // packet cannot be copied.
    if (!sIsValid(packet) || packet->dataSize > aPACKET_MAX_DATA) {
        return nullptr;
    }
    return aPacket_CreateWithData(packet->address, packet->dataSize, packet->data);
}

aErr aPacket_Destroy(aPacketRef* reference) {
    if (reference == nullptr) {
        return aErrParam;
    }
    aPacket* packet = *reference;
    *reference = nullptr;
    if (!sIsValid(packet)) {
        return aErrParam;
    }
    packet->check = 0;
    delete packet;
    return aErrNone;
}

aErr aPacket_Reset(aPacketRef packet) {
    if (!sIsValid(packet)) {
        return aErrParam;
    }
    *packet = sTemplate;
    return aErrNone;
}

aErr aPacket_AddByte(aPacketRef packet, uint8_t byte) {
    if (!sIsValid(packet)) {
        return aErrParam;
    }
    // The count stops one past the largest packet so that it cannot wrap
    // however many bytes a caller keeps feeding.
    if (packet->count > aPACKET_MAX_WIRE) {
        return aErrOverrun;
    }
    // count rises even for a byte rejected below, which is why a packet must be reset after an
    // error.
    ++packet->count;
    if (packet->count > aPACKET_MAX_WIRE) {
        return aErrOverrun;
    }
    // Worked example: address 0x05, length 3, then three data bytes. count 1 takes the address,
    // count 2 the length, and counts 3 to 5 fill data[0] to data[2]; 5 equals 3 + 2, so the packet
    // is complete. A sixth byte makes count 6, which exceeds 5 and gives aErrPacket.
    if (packet->count == 1) {
        if (byte == 0) {
            return aErrPacket;  // an address is never 0
        }
        packet->address = byte;
        return aErrNone;
    }
    if (packet->count == 2) {
        // Decided by position, not by dataSize == 0: a length of 0 is a
        // complete packet, and the byte after it must not become its length.
        packet->dataSize = byte;
        return byte > aPACKET_MAX_DATA ? aErrPacket : aErrNone;
    }
    if (packet->count > packet->dataSize + 2) {
        return aErrPacket;  // past the end of the packet
    }
    // The overrun check keeps count at 30 or below here, so count - 3 stays within data's 28 bytes
    // even after an oversize length was stored.
    packet->data[packet->count - 3] = byte;
    return aErrNone;
}

bool aPacket_IsComplete(const aPacket* packet) {
    // A stored length above the maximum never makes a packet, whatever the count.
    return sIsValid(packet) && packet->dataSize <= aPACKET_MAX_DATA &&
           packet->count == packet->dataSize + 2;
}

aErr aPacket_GetBytes(const aPacket* packet, uint8_t* buffer, size_t capacity, size_t* written) {
    if (!sIsValid(packet) || buffer == nullptr || packet->dataSize > aPACKET_MAX_DATA) {
        return aErrParam;
    }
    const size_t size = static_cast<size_t>(packet->dataSize) + 2;
    if (capacity < size) {
        return aErrOverrun;
    }
    buffer[0] = packet->address;
    buffer[1] = packet->dataSize;
    // The dataSize check at the top bounds this copy to the 28 bytes of data.
    std::memcpy(buffer + 2, packet->data, packet->dataSize);
    if (written != nullptr) {
        *written = size;
    }
    return aErrNone;
}

aErr aPacket_GetCmd(const aPacket* packet, uint8_t* command) {
    return sGetDataByte(packet, 0, 0xFF, command);
}

aErr aPacket_GetOption(const aPacket* packet, uint8_t* option) {
    // Only the low six bits count: a stored byte of 0xC7 yields option 0x07.
    return sGetDataByte(packet, 1, 0x3F, option);
}

// Only the low five bits count: a stored byte of 0x2A yields index 0x0A.
aErr aPacket_GetIndex(const aPacket* packet, uint8_t* index) {
    return sGetDataByte(packet, 2, 0x1F, index);
}

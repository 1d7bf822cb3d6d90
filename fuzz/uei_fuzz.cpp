// Fuzz target: UEI answers and stream samples as they arrive on a link.
// Input: capacity byte, then the head (module, command, option, index) of
// the message being answered, then packets (address, length, data). Every
// packet goes through the answer filters and the stream-sample readers; the
// packets are also reassembled into a byte array the way a get of a byte
// array does, into a buffer of exactly the capacity.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "api/Link.h"
#include "api/aUEI.h"

using Vexmoran::Quillarex::Link;

namespace {

void _answer(const aPacket* packet, uint8_t module, uint8_t command, uint8_t option,
             uint8_t index) {
    uei record{};
    record.module = module;
    record.command = command;
    record.option = static_cast<uint8_t>(option | aUEI_OP_GET);
    record.specifier = index;
    aUEI_MatchAnswer(packet, &record);
    aUEI_isUEIPayload(packet);
    aUEI_isNotUEIPayload(packet);
    aUEI_getBytesSequence(packet);
    aUEI_getBytesContinue(packet);
    aUEI_getBytesFullPacket(packet);

    Link::STREAM_PACKET type = Link::STREAM_PACKET_NONE;
    const bool stream = Link::getStreamPacketType(packet, &type);
    if (stream != Link::isStreamPacket(packet) && stream) {
        abort();
    }
    uint64_t timestamp = 0;
    uint32_t value = 0;
    uint8_t subindex = 0;
    const aErr sample = Link::getStreamSample(packet, &timestamp, &value, &subindex);
    if ((sample == aErrNone) != Link::isStreamSample(packet)) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 5) {
        return 0;
    }
    const size_t capacity = input[0];
    const uint8_t module = input[1], command = input[2], option = input[3] & aUEI_OPTION_MASK,
                  index = input[4] & aUEI_INDEX_MASK;

    std::unique_ptr<uint8_t[]> buffer(new uint8_t[capacity == 0 ? 1 : capacity]);
    uint64_t received = 0;
    uei record{};
    record.module = module;
    record.command = command;
    record.option = static_cast<uint8_t>(option | aUEI_OP_GET);
    record.specifier = index;
    record.length = capacity;
    record.value.bytes = capacity == 0 ? nullptr : buffer.get();
    record.received = &received;
    record.type = aUEI_TYPE_BYTES;
    bool reassembling = true;

    for (size_t i = 5; i + 1 < size;) {
        const size_t length = std::min<size_t>(input[i + 1] % (aPACKET_MAX_DATA + 1), size - i - 2);
        aPacketRef packet = aPacket_CreateWithData(input[i], length, input + i + 2);
        i += 2 + length;
        if (packet == nullptr) {
            abort();
        }
        _answer(packet, module, command, option, index);
        if (reassembling && aUEI_MatchBytes(packet, &record)) {
            if (received > capacity ||
                (!(record.specifier & aUEI_SPEC_ERROR) &&
                 record.value.bytes != (capacity == 0 ? nullptr : buffer.get() + received))) {
                abort();
            }
            if ((record.specifier & aUEI_SPEC_ERROR) || !record.continues) {
                reassembling = false;
            } else {
                record.sequence = static_cast<uint8_t>((record.sequence + 1) % 128);
            }
        }
        aPacket_Destroy(&packet);
    }
    return 0;
}

// Fuzz target: COBS coding and the COBS-framed packet stream.
//   - decoding arbitrary bytes, in place and not, agrees and stays in bounds;
//   - encoding then decoding gives back the input;
//   - the input as received line bytes: every frame the framed stream
//     accepts hands out exactly one well-formed packet;
//   - packets made from the input, written through one framed stream and
//     read back through another, arrive unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/aCOBS.h"
#include "common/aPacket.h"
#include "unix/aStreamCOBS.h"

namespace {

struct Line {
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    size_t position = 0;
    std::vector<uint8_t> written;
};

aErr _get(uint8_t* byte, void* reference) {
    Line* line = static_cast<Line*>(reference);
    if (line->position == line->size) {
        return aErrNotReady;
    }
    *byte = line->bytes[line->position++];
    return aErrNone;
}

aErr _put(const uint8_t* byte, void* reference) {
    static_cast<Line*>(reference)->written.push_back(*byte);
    return aErrNone;
}

aErr _write(const uint8_t* bytes, size_t count, void* reference) {
    Line* line = static_cast<Line*>(reference);
    line->written.insert(line->written.end(), bytes, bytes + count);
    return aErrNone;
}

aErr _delete(void*) {
    return aErrNone;
}

aStreamRef _framed(Line& line) {
    aStreamRef stream = nullptr;
    if (aStream_CreateCobsEncoding(_get, _put, _write, _delete, &line, &stream) != aErrNone) {
        abort();
    }
    return stream;
}

// Reads the framed stream until its line is used up; returns what it handed
// out, and checks that it is a series of whole packets.
std::vector<uint8_t> _receive(Line& line) {
    aStreamRef stream = _framed(line);
    std::vector<uint8_t> out;
    // The get that takes the last byte may make a frame ready: the line is
    // used up after two idle gets in a row at its end.
    int idleAtEnd = 0;
    for (;;) {
        uint8_t byte = 0;
        const aErr result = aStream_Read(stream, &byte, 1);
        idleAtEnd = result == aErrNotReady && line.position == line.size ? idleAtEnd + 1 : 0;
        if (result == aErrNone) {
            out.push_back(byte);
        } else if (idleAtEnd == 2) {
            break;
        } else if (result != aErrNotReady && result != aErrPacket) {
            abort();
        }
    }
    aStream_Destroy(&stream);
    aPacketRef packet = aPacket_Create();
    for (uint8_t byte : out) {
        if (aPacket_AddByte(packet, byte) != aErrNone) {
            abort();
        }
        if (aPacket_IsComplete(packet)) {
            aPacket_Reset(packet);
        }
    }
    if (packet->count != 0) {
        abort();  // a frame handed out part of a packet
    }
    aPacket_Destroy(&packet);
    return out;
}

void _coding(const uint8_t* input, size_t size) {
    std::vector<uint8_t> decoded(size + 1);
    const size_t length = cobs_decode(input, size, decoded.data());
    std::vector<uint8_t> inPlace(input, input + size);
    if (length > size || cobs_decode_inplace(inPlace.data(), size) != length ||
        (length > 0 && memcmp(inPlace.data(), decoded.data(), length) != 0)) {
        abort();
    }

    std::vector<uint8_t> encoded(COBS_ENCODED_MAX(size));
    const size_t encodedLength = cobs_encode(input, size, encoded.data());
    if (encodedLength == 0 || encodedLength > encoded.size() ||
        memchr(encoded.data(), 0, encodedLength) != nullptr) {
        abort();
    }
    std::vector<uint8_t> back(encodedLength);
    if (cobs_decode(encoded.data(), encodedLength, back.data()) != size ||
        (size > 0 && memcmp(back.data(), input, size) != 0)) {
        abort();
    }
    std::vector<uint8_t> buffer(input, input + size);
    buffer.push_back(0xAA);
    const size_t inPlaceLength = cobs_encode_inplace(buffer.data(), size);
    if (inPlaceLength != 0 && (inPlaceLength != encodedLength ||
                               memcmp(buffer.data(), encoded.data(), encodedLength) != 0)) {
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    _coding(input, size);

    Line received;
    received.bytes = input;
    received.size = size;
    _receive(received);

    // Packets from the input: address (never 0), length (0 to 28), data.
    std::vector<uint8_t> packets;
    for (size_t i = 0; i + 1 < size;) {
        const uint8_t address = input[i] == 0 ? 1 : input[i];
        const size_t length = std::min<size_t>(input[i + 1] % (aPACKET_MAX_DATA + 1), size - i - 2);
        packets.push_back(address);
        packets.push_back(static_cast<uint8_t>(length));
        packets.insert(packets.end(), input + i + 2, input + i + 2 + length);
        i += 2 + length;
    }
    Line sender;
    aStreamRef out = _framed(sender);
    if (!packets.empty() && aStream_Write(out, packets.data(), packets.size()) != aErrNone) {
        abort();
    }
    aStream_Destroy(&out);
    Line receiver;
    receiver.bytes = sender.written.data();
    receiver.size = sender.written.size();
    if (_receive(receiver) != packets) {
        abort();
    }
    return 0;
}

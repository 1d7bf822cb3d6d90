// Fuzz target: what the LPC boot loader sends back. The input is one line
// as received (zero-terminated here), read as a UU data line, as a line
// ending in a return code, and as a number for the copy length and sector
// tables; and UU encoding of the input decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "app/recovery/NXPSerial.h"

namespace {

// Reaches the protected helpers.
struct Lines : NXPSerialClass {
    using NXPSerialClass::GetErrorIndex;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    // Exactly the line and its terminator, so that reading past it shows.
    std::unique_ptr<char[]> line(new char[size + 1]);
    memcpy(line.get(), input, size);
    line[size] = '\0';
    const char* text = line.get();

    for (size_t room : {size_t{0}, size_t{1}, size_t{45}, size_t{63}}) {
        unsigned char data[64];
        const size_t count = NXPSerialClass::uudecode(text, data, room);
        if (count > room) {
            abort();
        }
    }
    const size_t index = Lines::GetErrorIndex(text, size);
    if (index > size) {
        abort();
    }
    NXPSerialClass::GetErrorText(text + index);
    NXPSerialClass::GetErrorText(text);

    unsigned number = 0;
    memcpy(&number, input, std::min(size, sizeof number));
    if (NXPSerialClass::CopyLength(number) < number ||
        NXPSerialClass::SectorFromAddress(number) > 30) {
        abort();
    }

    const unsigned count =
        static_cast<unsigned>(std::min<size_t>(size, NXPSerialClass::MAX_BYTES_PER_LINE));
    char encoded[2 + NXPSerialClass::MAX_BYTES_PER_LINE / 3 * 4 + 8];
    const size_t length = NXPSerialClass::uuencode(input, count, encoded);
    unsigned char back[NXPSerialClass::MAX_BYTES_PER_LINE];
    if (length >= sizeof encoded || strlen(encoded) != length ||
        NXPSerialClass::uudecode(encoded, back, sizeof back) != count ||
        memcmp(back, input, count) != 0 ||
        NXPSerialClass::sum(back, count) != NXPSerialClass::sum(input, count)) {
        abort();
    }
    return 0;
}

// Fuzz target: Base64 decoding of the update server's BIRD text, and the
// round trip: whatever is encoded decodes to the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "app/server/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    size_t decodedLength = 0;
    unsigned char* decoded =
        base64_decode(reinterpret_cast<const char*>(input), size, &decodedLength);
    if (decoded != nullptr) {
        if (size % 4 != 0 || decodedLength > size / 4 * 3 || decoded[decodedLength] != 0) {
            abort();
        }
        free(decoded);
    }

    size_t textLength = 0;
    char* text = base64_encode(input, size, &textLength);
    if (text == nullptr || textLength != (size + 2) / 3 * 4 || text[textLength] != '\0') {
        abort();
    }
    unsigned char* back = base64_decode(text, textLength, &decodedLength);
    if (back == nullptr || decodedLength != size || (size > 0 && memcmp(back, input, size) != 0)) {
        abort();
    }
    free(back);
    free(text);
    return 0;
}

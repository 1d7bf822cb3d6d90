// Fuzz target: TCP/IP discovery replies. The input is a series of datagrams
// (a length byte, then that many bytes; a receive buffer keeps the first 16
// and holds what it was prepared with beyond what arrived, as the search
// does), each from its own sender address. The specifications are collected
// without duplicates the way discovery lists them.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/aLinkSpec.h"
#include "unix/aDiscovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    std::vector<linkSpec> list;
    size_t i = 0;
    while (i + 2 <= size) {
        const size_t length = std::min<size_t>(input[i], size - i - 2);
        const uint32_t sender = 0x0100007Fu + (static_cast<uint32_t>(input[i + 1] & 3) << 24);
        i += 2;
        uint8_t reply[aDISCOVERY_DATAGRAM_SIZE] = {0};
        reply[12] = 255;
        memcpy(reply, input + i, std::min<size_t>(length, sizeof reply));
        i += length;

        linkSpec spec;
        _aDiscovery_ReplyToSpec(reply, sender, &spec);
        if (spec.type != TCPIP || spec.t.ip.ip_address != sender || spec.t.ip.ip_port > 0xFFFF ||
            spec.module > 0xFF || spec.model > 0xFF) {
            abort();
        }
        const bool fresh = _isNewSpec(list.data(), list.size(), &spec);
        bool seen = false;
        for (const linkSpec& known : list) {
            seen = seen || (known.serial_num == spec.serial_num &&
                            known.t.ip.ip_address == spec.t.ip.ip_address &&
                            known.t.ip.ip_port == spec.t.ip.ip_port);
        }
        if (fresh == seen) {
            abort();
        }
        if (fresh) {
            list.push_back(spec);
        }
        linkSpec* copy = aLinkSpec_Copy(&spec);
        if (copy == nullptr || memcmp(copy, &spec, sizeof spec) != 0) {
            abort();
        }
        aLinkSpec_Destroy(&copy);
    }
    return 0;
}

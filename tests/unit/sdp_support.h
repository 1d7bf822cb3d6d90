// Shared pieces of the i.MX serial download tests: file contents and the hex
// form the simulator's state file records them in.
#pragma once

#include <string>
#include <vector>

namespace sdptest {

using Bytes = std::vector<unsigned char>;

// A recognisable file of the given length.
inline Bytes pattern(size_t length) {
    Bytes data(length);
    for (size_t i = 0; i < length; ++i) {
        data[i] = static_cast<unsigned char>(i * 13 + 5);
    }
    return data;
}

// Lower-case hex, as sdpsim's state file writes file data.
inline std::string hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

}  // namespace sdptest

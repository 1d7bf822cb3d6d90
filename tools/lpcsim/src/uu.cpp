/*
 * Encodes and decodes one uuencoded line: a length character, then four characters for each group
 * of three bytes. Each character carries six bits offset from space, with zero written as a
 * backtick.
 */
#include "lpcsim/uu.h"

namespace lpcsim {

namespace {

char Char(unsigned six) {
    six &= 0x3F;
    return six == 0 ? '`' : static_cast<char>(' ' + six);
}

unsigned Six(char c) {
    // The mask maps both ' ' and '`' to 0.
    return static_cast<unsigned>(c - ' ') & 0x3F;
}

}  // namespace

std::string UuEncode(const uint8_t* data, size_t count) {
    // A short final group is padded with zero bits, so 4 bytes give the length character '$' and 8
    // more characters.
    std::string line(1, Char(static_cast<unsigned>(count)));
    for (size_t i = 0; i < count; i += 3) {
        uint32_t group = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < count) {
            group |= static_cast<uint32_t>(data[i + 1]) << 8;
        }
        if (i + 2 < count) {
            group |= data[i + 2];
        }
        for (int shift = 18; shift >= 0; shift -= 6) {
            line += Char(group >> shift);
        }
    }
    return line;
}

bool UuDecode(const std::string& line, std::vector<uint8_t>& out) {
    if (line.empty()) {
        return false;
    }
    const size_t count = Six(line[0]);
    // Accepts at most 45 bytes and needs the exact length for the count: 45 bytes need 1 + 15 * 4
    // = 61 characters.
    if (count > 45 || line.size() != 1 + (count + 2) / 3 * 4) {
        return false;
    }
    for (size_t i = 0, c = 1; i < count; i += 3, c += 4) {
        const uint32_t group =
            (Six(line[c]) << 18) | (Six(line[c + 1]) << 12) | (Six(line[c + 2]) << 6) | Six(line[c + 3]);
        out.push_back(static_cast<uint8_t>(group >> 16));
        if (i + 1 < count) {
            out.push_back(static_cast<uint8_t>(group >> 8));
        }
        if (i + 2 < count) {
            out.push_back(static_cast<uint8_t>(group));
        }
    }
    return true;
}

}  // namespace lpcsim

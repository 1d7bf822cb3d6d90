#include "app/TerminalText.h"

#include <cstddef>

namespace {

bool _continuation(unsigned char c) {
    return c >= 0x80 && c <= 0xBF;
}

// The length of the valid UTF-8 sequence of two or more bytes that starts at
// `at`, or 0 when none does (overlong forms, surrogates and code points above
// U+10FFFF are not valid).
size_t _utf8_length(std::string_view text, size_t at) {
    const size_t left = text.size() - at;
    const unsigned char lead = static_cast<unsigned char>(text[at]);
    auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
    if (lead >= 0xC2 && lead <= 0xDF) {
        return left >= 2 && _continuation(byte(1)) ? 2 : 0;
    }
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (left < 3 || !_continuation(byte(1)) || !_continuation(byte(2))) {
            return 0;
        }
        if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F)) {
            return 0;
        }
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (left < 4 || !_continuation(byte(1)) || !_continuation(byte(2)) ||
            !_continuation(byte(3))) {
            return 0;
        }
        if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
            return 0;
        }
        return 4;
    }
    return 0;
}

void _append_escaped(std::string& out, unsigned char c) {
    static const char kHex[] = "0123456789abcdef";
    out += '\\';
    out += 'x';
    out += kHex[c >> 4];
    out += kHex[c & 0x0F];
}

}  // namespace

std::string EscapeControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // A backslash waits until the piece after it is known: it is doubled when
    // that piece begins with 'x' or a backslash, so it cannot be read as (or
    // merge into) an escape.
    bool backslashWaits = false;
    size_t at = 0;
    while (at < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        std::string piece;
        size_t length = 1;
        if (c < 0x20 || c == 0x7F) {
            _append_escaped(piece, c);
        } else if (c < 0x80) {
            piece = static_cast<char>(c);
        } else if ((length = _utf8_length(text, at)) != 0) {
            const bool c1 = c == 0xC2 && static_cast<unsigned char>(text[at + 1]) <= 0x9F;
            if (c1) {
                _append_escaped(piece, c);
                _append_escaped(piece, static_cast<unsigned char>(text[at + 1]));
            } else {
                piece = text.substr(at, length);
            }
        } else {
            length = 1;
            if (c <= 0x9F) {
                _append_escaped(piece, c);
            } else {
                piece = static_cast<char>(c);
            }
        }
        at += length;

        if (backslashWaits) {
            out += (piece[0] == 'x' || piece[0] == '\\') ? "\\\\" : "\\";
            backslashWaits = false;
        }
        if (piece == "\\") {
            backslashWaits = true;
        } else {
            out += piece;
        }
    }
    if (backslashWaits) {
        out += '\\';
    }
    return out;
}

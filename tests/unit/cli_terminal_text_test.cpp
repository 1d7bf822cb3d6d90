// Outside text made safe for the terminal: which bytes are escaped, which
// pass, and that the escaped form reads back without ambiguity.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "app/TerminalText.h"

namespace {

// The reading rule the escape form promises: "\\" is one backslash, "\xHH"
// the byte HH, any other backslash itself.
std::string Unescape(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') {
            out += '\\';
            ++i;
        } else if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
                   hex(text[i + 2]) >= 0 && hex(text[i + 3]) >= 0) {
            out += static_cast<char>(hex(text[i + 2]) * 16 + hex(text[i + 3]));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

// No byte a terminal acts on: no C0 control or DEL, no byte 0x80 to 0x9F
// outside a UTF-8 sequence, no UTF-8 sequence for U+0080 to U+009F.
bool TerminalSafe(const std::string& text) {
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            return false;
        }
        if (c < 0x80) {
            continue;
        }
        size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        bool sequence = length > 1 && i + length <= text.size();
        for (size_t k = 1; sequence && k < length; ++k) {
            sequence = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        }
        if (sequence) {
            if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
                return false;
            }
            i += length - 1;
        } else if (c <= 0x9F) {
            return false;
        }
    }
    return true;
}

}  // namespace

TEST(TerminalText, EscapesControlsAndKeepsEverythingElse) {
    struct Case {
        std::string text;
        std::string escaped;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"Bench 2 (left) ~!@#$%^&*", "Bench 2 (left) ~!@#$%^&*"},
        // Screen clearing, window titles, line ends, tabs, NUL, DEL.
        {"\x1b[2J", "\\x1b[2J"},
        {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07"},
        {"a\nb\tc\r", "a\\x0ab\\x09c\\x0d"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1f\x7f", "\\x1f\\x7f"},
        // UTF-8 text is kept whole, also in 3- and 4-byte sequences ...
        {"Gr\xc3\xbc\xc3\x9f" "e \xe6\xb8\xa9 \xf0\x9f\x8c\xa1", "Gr\xc3\xbc\xc3\x9f" "e \xe6\xb8\xa9 \xf0\x9f\x8c\xa1"},
        // ... except the C1 controls written in UTF-8 (U+009B is CSI).
        {"\xc2\x9b" "31m", "\\xc2\\x9b31m"},
        {"\xc2\xa0", "\xc2\xa0"},  // U+00A0 is no control
        // Bytes that are not UTF-8: C1 bytes escaped, the rest kept.
        {"\x9b" "31m", "\\x9b31m"},
        {"caf\xe9", "caf\xe9"},
        {"\xe9\x9b", "\xe9\\x9b"},          // a lead byte without its sequence
        {"\xc0\x9b", "\xc0\\x9b"},          // overlong form
        {"\xed\xa0\x80", "\xed\xa0\\x80"},  // a surrogate
        {"\xf4\x90\x80\x80", "\xf4\\x90\\x80\\x80"},  // above U+10FFFF
        // A backslash is doubled only before 'x' or another backslash.
        {"C:\\tools\\new", "C:\\tools\\new"},
        {"\\x1b", "\\\\x1b"},
        {"a\\", "a\\"},
        {"\\\\", "\\\\\\"},
        {"\\\x1b", "\\\\\\x1b"},
    };
    for (const Case& c : cases) {
        const std::string escaped = EscapeControl(c.text);
        EXPECT_EQ(escaped, c.escaped) << "[" << c.text << "]";
        EXPECT_TRUE(TerminalSafe(escaped)) << "[" << escaped << "]";
        EXPECT_EQ(Unescape(escaped), c.text) << "[" << escaped << "]";
    }
}

TEST(TerminalText, EveryShortMixOfTrickyBytesIsSafeAndReadsBack) {
    // Backslashes, 'x' and hex digits next to escaped bytes and to pieces of
    // UTF-8: all strings of up to four of these bytes.
    const std::string alphabet = {'\\', 'x', '1', 'b', '\x1b', '\xc2', '\x9b', '\xe2', '\x80', '\xa0'};
    std::vector<std::string> texts = {""};
    for (int length = 1; length <= 4; ++length) {
        std::vector<std::string> longer;
        for (const std::string& prefix : texts) {
            for (char c : alphabet) {
                longer.push_back(prefix + c);
            }
        }
        for (const std::string& text : longer) {
            const std::string escaped = EscapeControl(text);
            ASSERT_TRUE(TerminalSafe(escaped)) << "[" << escaped << "]";
            ASSERT_EQ(Unescape(escaped), text) << "[" << escaped << "]";
        }
        texts.swap(longer);
    }
}

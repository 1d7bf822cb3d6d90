// Text that comes from outside the program (module names, the update server's
// answers, BIRD file fields, command-line arguments) made safe to print on a
// terminal: it can no longer move the cursor, clear the screen, set the window
// title or otherwise drive the terminal.
#ifndef APP_TERMINALTEXT_H
#define APP_TERMINALTEXT_H

#include <string>
#include <string_view>

// Returns `text` with every control byte written as "\xHH" (a backslash, 'x'
// and two lower-case hexadecimal digits: ESC is "\x1b", a line feed "\x0a"):
//   - the C0 controls 0x00 to 0x1F and DEL 0x7F;
//   - the C1 controls: a byte 0x80 to 0x9F that is not part of a valid UTF-8
//     sequence, and the code points U+0080 to U+009F written in UTF-8 (both
//     of their bytes, "\xc2\x9b" for U+009B).
// Valid UTF-8 sequences otherwise pass unchanged, as do bytes 0xA0 to 0xFF
// outside them. A backslash passes unchanged unless what follows it in the
// result begins with 'x' or with a backslash; then it is doubled ("\\"). So
// "C:\tools" stays as it is, and the result reads back without ambiguity:
// "\\" is one backslash, "\xHH" the byte HH, any other backslash itself.
//
// Apply it to outside text where that text enters a message or table, never
// to a whole formatted message: the program's own formats hold line feeds and
// tabs that must stay.
std::string EscapeControl(std::string_view text);

#endif

// The host's end of a serial line in tests: a terminal opened raw.
#ifndef TESTS_SUPPORT_RAW_TERMINAL_H
#define TESTS_SUPPORT_RAW_TERMINAL_H

#include <string>

namespace qxtest {

// Opens the terminal at path for reading and writing (not as the controlling
// terminal) with raw settings; the descriptor, or -1.
int OpenRawTerminal(const std::string& path);

}  // namespace qxtest

#endif

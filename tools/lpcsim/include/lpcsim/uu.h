// UU-encoded data lines as the boot loader sends and takes them.
#ifndef LPCSIM_UU_H
#define LPCSIM_UU_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lpcsim {

// One line (without its line end) for count bytes, at most 45.
std::string UuEncode(const uint8_t* data, size_t count);

// Appends the line's bytes to out; false for a malformed line.
bool UuDecode(const std::string& line, std::vector<uint8_t>& out);

}  // namespace lpcsim

#endif

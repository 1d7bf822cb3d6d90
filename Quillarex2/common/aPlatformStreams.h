// The streams the link engine makes to reach a module, one maker per
// transport. Each operating system's layer supplies them; the portable link
// engine knows only these and the generic stream.
#ifndef QUILLAREX_APLATFORMSTREAMS_H
#define QUILLAREX_APLATFORMSTREAMS_H

#include <cstdint>

#include "common/aError.h"
#include "common/aStream.h"

// A stream to the USB module with this serial number.
aErr aPlatform_CreateUSBStream(uint32_t serialNumber, aStreamRef* stream);
// A TCP stream to address (IPv4, network byte order) and port (host order).
aErr aPlatform_CreateSocketStream(uint32_t address, uint16_t port, aStreamRef* stream);
// A packet-framed stream over the serial port at path, at the rate of
// baudIndex, 8 data bits, no parity, one stop bit.
aErr aPlatform_CreateFramedSerialStream(const char* path, uint32_t baudIndex, aStreamRef* stream);

#endif

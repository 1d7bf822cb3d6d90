/*
 * Maps the platform's stream constructors onto the unix ones; the framed serial port always uses
 * no parity, 8 data bits and one stop bit.
 */
#include "common/aPlatformStreams.h"

#include "unix/aStreamCOBS.h"
#include "unix/aStreamSocket.h"
#include "unix/aStreamUSB.h"

aErr aPlatform_CreateUSBStream(uint32_t serialNumber, aStreamRef* stream) {
    return aStream_CreateUSB(serialNumber, stream);
}

aErr aPlatform_CreateSocketStream(uint32_t address, uint16_t port, aStreamRef* stream) {
    return aStream_CreateSocket(address, port, stream);
}

aErr aPlatform_CreateFramedSerialStream(const char* path, uint32_t baudIndex, aStreamRef* stream) {
    return aStream_CreateSerial_Packetized(path, baudIndex, false, 0, 0, stream);
}

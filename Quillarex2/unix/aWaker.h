// A wake-up channel beside a stream's descriptor: the stream's reader sleeps
// in the kernel on both, and another thread ends that sleep at once (to stop
// the reader, or because the stream replaced its descriptor).
#ifndef QUILLAREX_AWAKER_H
#define QUILLAREX_AWAKER_H

#include <cstdint>

#include "common/aError.h"

// Opens the channel into *wakeFd: aErrNone, or aErrResource (*wakeFd -1).
aErr aWaker_Open(int* wakeFd);
// Closes an open channel and sets *wakeFd to -1.
void aWaker_Close(int* wakeFd);
// Ends the current wait on the channel, or the next one.
void aWaker_Wake(int wakeFd);
// Waits up to timeoutMs until descriptor is readable, hung up or failed
// (aErrNone), or the channel is woken, the time passes or a signal comes
// (aErrNotReady; a wake is consumed).
aErr aWaker_WaitReadable(int descriptor, int wakeFd, uint32_t timeoutMs);

#endif

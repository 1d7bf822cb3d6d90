// Network client streams: a byte stream to a module that another process (or
// this one) shares through a network server.
//
// Each write goes to the server as ZeroMQ frames of one packet each; frames
// from the server (answers, and batches of stream samples) are read back to
// back, one byte per get. A get waits at most 1 s and then reports
// aErrNotReady.
#ifndef QUILLAREX_ASTREAMCLIENT_H
#define QUILLAREX_ASTREAMCLIENT_H

#include <cstdint>

#include "common/aError.h"
#include "common/aStream.h"

// Connects to the sharing server at address (IPv4, network byte order) and
// port and returns a stream over the connection in *stream, owned by the
// caller. aErrParam (null out-parameter); aErrMemory (a record, socket or
// poller could not be made); aErrConnection (a connect failed); aErrResource
// (the stream could not be made). *stream is null on failure.
aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream);

#endif

/*
 * Provides a stream whose bytes travel as ZeroMQ frames to and from a server over one DEALER
 * socket. A link's writer hands packets to sWrite, which sends each one into the in-process
 * outgoing pair. The broker actor moves them to the server socket and moves each answer frame into
 * the incoming pair, where sGet on the reader takes it apart byte by byte. aStream_CreateClient
 * builds the pairs, the server connection, the poller and then the broker; any failure releases
 * the partial record through sRelease, which sDelete also uses.
 */
#include "common/aStreamClient.h"

#include <arpa/inet.h>
#include <czmq.h>

#include <new>

#include "common/aDebug.h"
#include "common/zActorStop.h"
#include "common/zPipePair.h"
#include "common/zSysInterruptHandler.h"
#include "unix/aTime.h"

namespace {

// Bounds each broker poll, so zSysInterruptHandler_process runs at least once a second.
constexpr int kWakeMs = 1000;
// Bounds how long one sGet call waits for a frame.
constexpr int kReadWaitMs = 1000;
// With the 1 ms sleep between tries, a full pipe is retried for roughly 100 ms.
constexpr int kSendAttempts = 100;
constexpr uint32_t kCheck = 0x5A4D;

// Sockets belong to one thread each: the bound outgoing side to the link's
// writer, the bound incoming side and the poller to its reader, the client
// socket and both connected sides to the broker task.
struct ClientStream {
    uint32_t check = kCheck;
    zsock_t* client = nullptr;
    zsock_t* outgoingBound = nullptr;
    zsock_t* outgoingConnected = nullptr;
    zsock_t* incomingBound = nullptr;
    zsock_t* incomingConnected = nullptr;
    zactor_t* broker = nullptr;
    zpoller_t* poller = nullptr;
    // The answer frame being read, with position the next byte in it and size its length; null
    // between frames.
    zframe_t* frame = nullptr;
    size_t position = 0;
    size_t size = 0;
};

// Sends without blocking, trying again for a while when the pipe is full.
void sSendPatiently(zsock_t* socket, const uint8_t* bytes, size_t size) {
    for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
        if (zmq_send(zsock_resolve(socket), bytes, size, ZMQ_DONTWAIT) >= 0) {
            // After every attempt has failed it returns without a result, and the bytes are not
            // sent.
            return;
        }
        aTime_MSSleep(1);
    }
}

void sBroker(zsock_t* pipe, void* argument) {
    ClientStream* stream = static_cast<ClientStream*>(argument);
    // The pipe is polled so a stop request ends the loop; nonstop keeps a process interrupt from
    // ending zpoller_wait.
    zpoller_t* poller = zpoller_new(pipe, stream->client, stream->outgoingConnected, nullptr);
    zpoller_set_nonstop(poller, true);
    // zactor_new waits for this signal before it returns.
    zsock_signal(pipe, 0);
    while (true) {
        void* ready = zpoller_wait(poller, kWakeMs);
        zSysInterruptHandler_process();
        // Leaves on any pipe activity without reading it; a null wait otherwise is a timeout, and
        // the loop polls again.
        if (ready == pipe || (ready == nullptr && zpoller_terminated(poller))) {
            break;
        }
        zsock_t* from = nullptr;
        if (ready == stream->client) {
            from = stream->client;
        } else if (ready == stream->outgoingConnected) {
            from = stream->outgoingConnected;
        } else {
            continue;
        }
        zframe_t* frame = zframe_recv(from);
        if (frame == nullptr) {
            continue;
        }
        if (from == stream->client) {
            // Answers from the server go patiently to the reader's side; requests get one
            // non-blocking try, and a frame the client socket cannot take is dropped.
            sSendPatiently(stream->incomingConnected, zframe_data(frame), zframe_size(frame));
        } else {
            zmq_send(zsock_resolve(stream->client), zframe_data(frame), zframe_size(frame),
                     ZMQ_DONTWAIT);
        }
        zframe_destroy(&frame);
    }
    zpoller_destroy(&poller);
    zActor_Ended();
}

// Besides the tag, a record whose client socket was never created counts as invalid.
ClientStream* sValid(void* reference) {
    ClientStream* stream = static_cast<ClientStream*>(reference);
    return stream != nullptr && stream->check == kCheck && stream->client != nullptr ? stream
                                                                                     : nullptr;
}

aErr sGet(uint8_t* byte, void* reference) {
    ClientStream* stream = sValid(reference);
    if (stream == nullptr) {
        return aErrParam;
    }
    // The poller is consulted only between frames, so one call blocks at most kReadWaitMs.
    if (stream->frame == nullptr) {
        void* ready = zpoller_wait(stream->poller, kReadWaitMs);
        zSysInterruptHandler_process();
        if (ready == nullptr) {
            return aErrNotReady;
        }
        if (ready != stream->incomingBound) {
            return aErrUnknown;
        }
        stream->frame = zframe_recv(stream->incomingBound);
        if (stream->frame == nullptr) {
            return aErrIO;
        }
        stream->position = 0;
        stream->size = zframe_size(stream->frame);
    }
    // An empty frame lands here: it is destroyed and reported as aErrIndexRange without a byte.
    if (stream->position >= stream->size) {
        zframe_destroy(&stream->frame);
        return aErrIndexRange;
    }
    *byte = zframe_data(stream->frame)[stream->position++];
    // Example: a 3-byte frame gives one byte on each of three calls, and the third destroys it so
    // the next call polls.
    if (stream->position >= stream->size) {
        zframe_destroy(&stream->frame);
    }
    return aErrNone;
}

// Every byte-wise put is refused with aErrUnimplemented; multi-byte writes reach sWrite instead.
aErr sPut(const uint8_t*, void*) {
    return aErrUnimplemented;
}

// The server takes one packet per frame: a write of several packets back to
// back (a pooled writer's batch) goes as one frame per packet. Bytes that do
// not parse as whole packets go as they are, for the server to refuse.
aErr sWrite(const uint8_t* bytes, size_t count, void* reference) {
    ClientStream* stream = sValid(reference);
    if (stream == nullptr) {
        return aErrParam;
    }
    size_t at = 0;
    while (at < count) {
        size_t length = count - at;
        // The second byte is the data length, so a packet spans it plus 2. Example: 04 02 a b 06
        // 01 c goes as frames of 4 and 3 bytes; a tail shorter than its declared length goes
        // whole.
        if (length >= 2 && static_cast<size_t>(bytes[at + 1]) + 2 <= length) {
            length = static_cast<size_t>(bytes[at + 1]) + 2;
        }
        sSendPatiently(stream->outgoingBound, bytes + at, length);
        at += length;
    }
    // aErrNone whatever sSendPatiently achieved.
    return aErrNone;
}

void sRelease(ClientStream* stream) {
    // zActor_Stop is called before the sockets the broker polls are destroyed; the czmq destroy
    // calls do nothing for fields still null.
    zActor_Stop(&stream->broker);
    zpoller_destroy(&stream->poller);
    zsock_destroy(&stream->client);
    zsock_destroy(&stream->incomingBound);
    zsock_destroy(&stream->incomingConnected);
    zsock_destroy(&stream->outgoingBound);
    zsock_destroy(&stream->outgoingConnected);
    zframe_destroy(&stream->frame);
    stream->check = 0;
    delete stream;
}

aErr sDelete(void* reference) {
    ClientStream* stream = sValid(reference);
    if (stream == nullptr) {
        // An invalid reference frees nothing.
        return aErrIO;
    }
    sRelease(stream);
    return aErrNone;
}

// A DEALER pair inside the process.
aErr sMakePair(zsock_t** bound, zsock_t** connected, const char* role) {
    *bound = zsock_new(ZMQ_DEALER);
    *connected = zsock_new(ZMQ_DEALER);
    // A socket created before the other one failed stays in the record for sRelease to destroy.
    if (*bound == nullptr || *connected == nullptr) {
        return aErrMemory;
    }
    return zPipePair_Join(*bound, *connected, role) ? aErrNone : aErrConnection;
}

aErr sBuild(ClientStream* stream, uint32_t address, uint16_t port) {
    aErr err = sMakePair(&stream->outgoingBound, &stream->outgoingConnected, "client-out");
    if (err == aErrNone) {
        err = sMakePair(&stream->incomingBound, &stream->incomingConnected, "client-in");
    }
    if (err != aErrNone) {
        return err;
    }
    stream->client = zsock_new(ZMQ_DEALER);
    if (stream->client == nullptr) {
        return aErrMemory;
    }
    // address is in network byte order, as s_addr takes it, and inet_ntop turns it into the dotted
    // form the tcp endpoint needs.
    char dotted[INET_ADDRSTRLEN];
    in_addr server{};
    server.s_addr = address;
    if (inet_ntop(AF_INET, &server, dotted, sizeof dotted) == nullptr ||
        zsock_connect(stream->client, "tcp://%s:%d", dotted, port) != 0) {
        return aErrConnection;
    }
    stream->poller = zpoller_new(stream->incomingBound, nullptr);
    if (stream->poller == nullptr) {
        return aErrMemory;
    }
    zpoller_set_nonstop(stream->poller, true);
    // The broker is started last because it polls client and outgoingConnected, which must exist
    // by then.
    stream->broker = zactor_new(sBroker, stream);
    return stream->broker != nullptr ? aErrNone : aErrMemory;
}

}  // namespace

aErr aStream_CreateClient(uint32_t address, uint16_t port, aStreamRef* stream) {
    if (stream == nullptr) {
        return aErrParam;
    }
    *stream = nullptr;
    ClientStream* record = new (std::nothrow) ClientStream;
    if (record == nullptr) {
        return aErrMemory;
    }
    const aErr err = sBuild(record, address, port);
    if (err != aErrNone) {
        sRelease(record);
        return err;
    }
    *stream = aStream_Create(sGet, sPut, sWrite, sDelete, record);
    if (*stream == nullptr) {
        sRelease(record);
        return aErrResource;
    }
    aDebug_Printf(aDEBUG_AREA_CLIENT, "client stream to port %u", port);
    return aErrNone;
}

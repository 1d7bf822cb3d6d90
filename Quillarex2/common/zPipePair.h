// A pair of connected DEALER sockets inside this process, for handing frames
// from one thread to another (each socket belongs to one thread).
//
// The pair uses the in-process transport: unlike a pair on a loopback TCP
// port, no other process can connect to either end and take or inject
// frames, and a frame crosses without the kernel's network stack.
#ifndef QUILLAREX_ZPIPEPAIR_H
#define QUILLAREX_ZPIPEPAIR_H

#include <czmq.h>

// Binds bound to a new in-process endpoint (named after role, unique in the
// process) and connects connected to it. False when either step failed.
bool zPipePair_Join(zsock_t* bound, zsock_t* connected, const char* role);

#endif

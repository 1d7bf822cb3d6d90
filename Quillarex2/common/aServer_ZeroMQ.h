// The network server: shares one directly attached module (a USB, TCP/IP or
// serial link of the link engine) with any number of clients.
//
// Clients are ZeroMQ DEALER sockets connected to the server's ROUTER socket;
// each frame carries one packet in wire form (address, data length, data).
// Requests reach the module one at a time and each answer goes back to the
// client that asked; stream samples go, in batches, to every client that
// subscribed to a stream; discovery (loopback multicast or beacon) is
// answered with the server's link specification once the model is known.
#ifndef QUILLAREX_ASERVER_ZEROMQ_H
#define QUILLAREX_ASERVER_ZEROMQ_H

#include <cstdint>

#include "common/aError.h"

typedef struct aServer aServer;
typedef aServer* aServerRef;

// Frames between the command actor and the broker that are not answers. They
// travel as two frames, an empty one and the 3-byte command, so that no
// answer packet (never empty) can be taken for one.
#define SERVER_CMD_DROPPED_PACKET 0    // the request got no answer
#define SERVER_CMD_INCOMING_PACKETS 1  // followed by a 16-bit count, big-endian

// A server, not started, for link deviceId (a USB, TCP/IP or serial link);
// null for another link or when memory is short. networkInterface (IPv4,
// network byte order, 0 meaning 127.0.0.1) is the interface to serve on;
// localOnly serves 127.0.0.1 only, whatever the interface.
aServerRef aServer_Create(uint32_t deviceId, uint32_t networkInterface, bool localOnly);

// Binds the sockets, starts the actors and discovery, and takes the link's
// received packets over. aErrParam (null server); aErrResource (anything
// failed; destroy the server).
aErr aServer_Start(aServerRef server);

// Stops and frees everything and clears *server; aErrParam for null.
aErr aServer_Destroy(aServerRef* server);

aErr aServer_GetPort(aServerRef server, uint16_t* port);
aErr aServer_GetInterface(aServerRef server, uint32_t* networkInterface);

// What discovery publishes; it is answered only once the model is not 0.
aErr aServer_SetModuleAddress(aServerRef server, uint8_t address);
aErr aServer_SetModel(aServerRef server, uint8_t model);

// Forgets every client still waiting for an answer.
aErr aServer_FlushFIFO(aServerRef server);

#endif

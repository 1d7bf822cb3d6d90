// Multicast datagram sockets for discovery of shared modules: one socket
// either sends to a group or receives from it, always through one interface.
#ifndef QUILLAREX_AMULTICAST_H
#define QUILLAREX_AMULTICAST_H

#include <cstddef>
#include <cstdint>

typedef struct aMulticast aMulticast;
typedef aMulticast* aMulticastRef;

// A socket in group (IPv4, network byte order) through interface (IPv4,
// network byte order; 0 and 127.0.0.1 both mean 127.0.0.1). A receiving
// socket is bound to port on every local address without address reuse, so
// that it fails when another socket holds the port; a sending socket sends
// to group:port. Both join the group on the interface, send through it with
// a time-to-live of 1 and wait at most 1 s for a datagram. Null on failure.
aMulticastRef aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port,
                                bool sender);

// Sends one datagram to the group: the bytes sent, -1 on a send error, -2 for
// a null handle, -3 for a receiving handle.
int aMulticast_Send(aMulticastRef handle, const void* data, size_t length);

// Receives one datagram of up to size bytes: the bytes received, -1 on an
// error or after 1 s without one, -2 for a null handle, -3 for a sending
// handle.
int aMulticast_Receive(aMulticastRef handle, void* buffer, size_t size);

// The socket's descriptor, for waiting on it beside other things; -1 for a
// null handle.
int aMulticast_GetDescriptor(aMulticastRef handle);

// Closes the socket, frees the handle and clears *handle; 0, or -2 for a
// null reference.
int aMulticast_Destroy(aMulticastRef* handle);

#endif

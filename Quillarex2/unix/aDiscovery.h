// Module discovery: finds the modules reachable over one transport and hands
// each one, as a link specification, to a callback. USB modules are read from
// the USB bus; modules with their own Ethernet interface answer a UDP
// multicast request; modules shared by a network server are found by network
// discovery.
#ifndef QUILLAREX_ADISCOVERY_H
#define QUILLAREX_ADISCOVERY_H

#include <cstddef>
#include <cstdint>

#include "common/aError.h"
#include "common/aLinkSpec.h"

// Direct TCP/IP discovery: the request goes to this group and port, the
// answers come back to the requester's reply port.
#define aDISCOVERY_GROUP "232.2.2.2"
#define aDISCOVERY_REQUEST_PORT 9888
#define aDISCOVERY_REPLY_PORT 9889
#define aDISCOVERY_DATAGRAM_SIZE 16
// How long a search listens for answers after sending its request, in
// milliseconds: the whole search, however many answers arrive meanwhile.
#define aDISCOVERY_REPLY_TIMEOUT_MS 2000
// The most distinct answers one search takes: the one that reaches the
// count ends the search (it is also the most the 8-bit count can report).
#define aDISCOVERY_MAX_REPLIES 255
// The most modules one host may answer for in one search. A module with its
// own network interface answers for itself alone; a simulator may stand for
// several. Further serial numbers from that host are ignored, so that a
// stream of forged answers from one host adds no more than this many
// modules to question.
#define aDISCOVERY_MAX_MODULES_PER_HOST 16
// How long a search by serial number goes on listening after the first
// answer for the module, for another host answering for it too.
#define aDISCOVERY_SECOND_ANSWER_MS 500

// Called once per module found, on the enumerating thread. `spec` is valid
// only during the call (copy its 128 bytes to keep it). Setting *accepted
// counts the module in the enumeration's result; returning false ends the
// enumeration.
typedef bool (*aDiscoveryModuleFoundProc)(const linkSpec* spec, bool* accepted, void* ref);

// Enumerates the modules of one link type and returns how many the callback
// accepted. USB: modules attached to this host. TCPIP: modules that answer the
// multicast request within the reply time-out; networkInterface (IPv4 address
// in network byte order) names the interface to search through, 0 or
// 127.0.0.1 means every non-loopback interface. NIMBUS types: network
// discovery. Other types, and any failure, give 0 without calling back.
//
// A TCP/IP answer counts only when its sender is on the subnet of the
// interface it arrived on and the request went out of that interface (on
// loopback that is 127.0.0.0/8); other answers are ignored (and named in the
// discovery debug output). An answer repeated with the same serial number,
// address and port is handed on once. The search ends at the reply time-out
// counted from the request, at aDISCOVERY_MAX_REPLIES distinct answers, or
// when the callback says so. Without the list of this host's interfaces no
// answer could be checked: nothing is sent and nothing reported.
uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface);

// The USB modules attached to this host that this process may not open
// (the device node's permissions): USB enumeration cannot list them.
unsigned aDiscovery_CountDeniedUSB(void);

// The first module of the type with that serial number, as a heap
// specification the caller destroys with aLinkSpec_Destroy; null when none.
linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface);

// The module of the type with that serial number, by a search that goes on
// listening for aDISCOVERY_SECOND_ANSWER_MS after the first answer for it
// (within the reply time-out), so that another host answering for it is
// seen. *found gets the first answer. For TCPIP, addresses[] gets the
// distinct IPv4 addresses (network byte order) that answered for it, in the
// order they first answered, as many as capacity allows, and *count (when
// not null) how many there were; other types report no address. Returns
// aErrNone, aErrNotFound (nobody answered; *found untouched), aErrDuplicate
// (more than one address answered) or aErrParam (found null, or addresses
// null with a capacity).
aErr aDiscovery_FindSoleModule(linkType type, uint32_t serialNumber, uint32_t networkInterface,
                               linkSpec* found, uint32_t* addresses, size_t capacity,
                               size_t* count);

// The first module of the type with a serial number other than 0, or null.
linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface);

// Network discovery of modules shared by network servers (types 4 to 7).
// With networkInterface 0 or 127.0.0.1 (or on a host without interfaces)
// the servers of this host are asked over loopback multicast and only those
// that serve 127.0.0.1 are reported; otherwise the servers reachable through
// that interface are asked by beacon (about 2.2 s).
uint8_t aDiscovery_Enumerate_NimbusModules(aDiscoveryModuleFoundProc callback, void* ref,
                                           uint32_t networkInterface);

// Loopback multicast discovery of shared modules: server slot k (0 to 49)
// holds request port aNIMBUS_REQUEST_PORT + k and answers on reply port
// aNIMBUS_REPLY_PORT + k, both in group aNIMBUS_GROUP on 127.0.0.1.
#define aNIMBUS_GROUP "224.0.0.7"
#define aNIMBUS_REQUEST_PORT 9850
#define aNIMBUS_REPLY_PORT 9950
#define aNIMBUS_SLOTS 50
#define aNIMBUS_REQUEST 0xABCDDCBAu  // sent as 4 bytes, little-endian
// Beacon discovery: a client publishes the request text (no terminator), a
// server answers with its 128-byte specification for 2 s.
#define aNIMBUS_BEACON_PORT 8585
#define aNIMBUS_BEACON_REQUEST "Quillarex2-Discovery"
#define aNIMBUS_BEACON_REQUEST_LENGTH 20
#define aNIMBUS_BEACON_INTERVAL_MS 100
#define aNIMBUS_MAX_INTERFACES 50

// Fills up to maximum IPv4 addresses (network byte order) of this host's
// interfaces, as CZMQ lists them, and returns how many; 0 for a null array.
size_t aDiscovery_GetIPv4Interfaces(uint32_t* addresses, size_t maximum);

// Writes the dotted form of address (network byte order) and returns its
// length; 0 for a buffer of 15 bytes or fewer or a failed conversion.
size_t aDiscovery_ConvertIPv4Interface(uint32_t address, char* buffer, size_t size);

// Whether `spec` is new to the `count` specifications of `list`: false when
// one of them has the same type, serial number, IP address and port.
bool _isNewSpec(const linkSpec* list, size_t count, const linkSpec* spec);

// Decodes one TCP/IP discovery answer (the 16-byte receive buffer, whose
// bytes beyond what arrived are as prepared before receiving) from the sender
// address (network byte order) into *spec.
void _aDiscovery_ReplyToSpec(const uint8_t reply[aDISCOVERY_DATAGRAM_SIZE], uint32_t senderAddress,
                             linkSpec* spec);

#endif

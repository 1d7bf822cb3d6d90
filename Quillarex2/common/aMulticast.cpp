/*
 * Wraps one IPv4 datagram socket per handle that joins a multicast group on a chosen interface and
 * either sends to the group or receives from it. aMulticast_Create builds the three addresses from
 * its arguments, opens the socket and hands it to sConfigure, which binds it and sets the group
 * options; any failure there destroys the half-built handle. Send and Receive check the handle's
 * role before touching the socket, and Destroy closes the descriptor only when one was opened.
 */
#include "common/aMulticast.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "common/aDebug.h"

// group is both the send destination and the group joined; bindAddress depends on the role;
// interfaceAddress is used only for its IP, its port staying 0.
struct aMulticast {
    sockaddr_in group{};
    sockaddr_in bindAddress{};
    sockaddr_in interfaceAddress{};
    // Stays -1 until socket() succeeds, which tells aMulticast_Destroy whether there is a
    // descriptor to close.
    int socket = -1;
    bool sender = false;
};

namespace {

constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1 in network byte order
constexpr time_t kReceiveSeconds = 1;

// The address is stored as given, already in network byte order, while the port is converted with
// htons, so port 5000 is stored as the bytes 0x13 0x88.
sockaddr_in sAddress(uint32_t address, uint16_t port) {
    sockaddr_in made{};
    made.sin_family = AF_INET;
    made.sin_addr.s_addr = address;
    made.sin_port = htons(port);
    return made;
}

// Returns false at the first step that fails and leaves the socket open; the caller closes it
// through aMulticast_Destroy.
bool sConfigure(aMulticast* handle) {
    const int off = 0;
    // Reuse is switched off explicitly, which is what makes a receiving bind fail on a port that
    // another socket already holds.
    if (setsockopt(handle->socket, SOL_SOCKET, SO_REUSEADDR, &off, sizeof off) != 0) {
        return false;
    }
    // For a receiving socket a failed bind means that a server holds the port.
    if (bind(handle->socket, reinterpret_cast<sockaddr*>(&handle->bindAddress),
             sizeof handle->bindAddress) != 0) {
        return false;
    }
    // Joins the group on the handle's own interface only, not on every interface.
    ip_mreq membership{};
    membership.imr_multiaddr = handle->group.sin_addr;
    membership.imr_interface = handle->interfaceAddress.sin_addr;
    const in_addr outgoing = handle->interfaceAddress.sin_addr;
    // A time-to-live of 1 keeps datagrams on the local network, and loopback on lets receivers on
    // the same host see what this host sends.
    const unsigned char ttl = 1;
    const unsigned char loop = 1;
    // With this timeout, recv gives up after 1 s and returns -1.
    const timeval timeout{kReceiveSeconds, 0};
    // The chain stops at the first failing call, so the options after it are never set.
    return setsockopt(handle->socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership,
                      sizeof membership) == 0 &&
           setsockopt(handle->socket, IPPROTO_IP, IP_MULTICAST_IF, &outgoing, sizeof outgoing) ==
               0 &&
           setsockopt(handle->socket, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) == 0 &&
           setsockopt(handle->socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
           setsockopt(handle->socket, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) == 0;
}

}  // namespace

aMulticastRef aMulticast_Create(uint32_t networkInterface, uint32_t group, uint16_t port,
                                bool sender) {
    // Zero is replaced before any address is built, so both the bind and the interface use
    // loopback.
    if (networkInterface == 0) {
        networkInterface = kLoopback;
    }
    aMulticast* handle = new (std::nothrow) aMulticast;
    if (handle == nullptr) {
        return nullptr;
    }
    handle->sender = sender;
    handle->group = sAddress(group, port);
    // A sender binds to its interface with port 0, leaving the system to pick the port; a receiver
    // binds to every local address on the group's port.
    handle->bindAddress = sender ? sAddress(networkInterface, 0) : sAddress(INADDR_ANY, port);
    handle->interfaceAddress = sAddress(networkInterface, 0);
    handle->socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle->socket < 0 || !sConfigure(handle)) {
        aDebug_Printf(aDEBUG_AREA_MULTICAST, "aMulticast: no %s socket on port %u",
                      sender ? "sending" : "receiving", port);
        aMulticast_Destroy(&handle);
        return nullptr;
    }
    return handle;
}

int aMulticast_Send(aMulticastRef handle, const void* data, size_t length) {
    if (handle == nullptr) {
        return -2;
    }
    if (!handle->sender) {
        return -3;
    }
    const ssize_t sent =
        sendto(handle->socket, data, length, 0, reinterpret_cast<const sockaddr*>(&handle->group),
               sizeof handle->group);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

int aMulticast_Receive(aMulticastRef handle, void* buffer, size_t size) {
    if (handle == nullptr) {
        return -2;
    }
    if (handle->sender) {
        return -3;
    }
    // The receive timeout set in sConfigure makes a silent second end here with -1, the same as
    // any other error.
    const ssize_t got = recv(handle->socket, buffer, size, 0);
    return got < 0 ? -1 : static_cast<int>(got);
}

int aMulticast_GetDescriptor(aMulticastRef handle) {
    return handle != nullptr ? handle->socket : -1;
}

int aMulticast_Destroy(aMulticastRef* handle) {
    if (handle == nullptr || *handle == nullptr) {
        return -2;
    }
    if ((*handle)->socket >= 0) {
        close((*handle)->socket);
    }
    delete *handle;
    *handle = nullptr;
    return 0;
}

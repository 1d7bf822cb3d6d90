/*
 * Finds modules over USB by walking libusb's device list and reading each module's serial-number
 * string. Over TCP/IP it multicasts one request through chosen local IPv4 addresses and reads UDP
 * answers until a deadline. Each module found becomes a linkSpec handed to the caller's callback,
 * which may accept it and may stop the walk; enumeration returns the accepted count. TCP/IP
 * answers are filtered by subnet and arrival interface, and repeats are dropped; each host and
 * each search has a cap. The find functions supply their own callback, which copies a match or
 * collects every host answering for one serial.
 */
#include "unix/aDiscovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <libusb.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/aDebug.h"
#include "unix/qxusb.h"

namespace {

// Compared with host-order addresses, the ones from sLocalAddresses and the caller's interface
// after ntohl.
const uint32_t kLoopback = 0x7F000001;  // 127.0.0.1, host order

using Clock = std::chrono::steady_clock;

// Reads an eight-character hexadecimal serial-number string.
bool sParseSerial(const unsigned char* text, int length, uint32_t* serial) {
    // Exactly eight hex digits, with no prefix or sign. For example "0000A1F3" gives 0xA1F3; any
    // other length, a negative one included, fails.
    if (length != 8) {
        return false;
    }
    uint32_t value = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned char c = text[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else if (c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else {
            return false;
        }
        // Each digit shifts in four bits, so eight digits fill exactly 32 bits without overflow.
        value = value << 4 | digit;
    }
    *serial = value;
    return true;
}

// Calls visit(device) for every module device on the USB bus, in the host's
// order, until it returns false.
template <typename Visit>
void sForEachUSBModule(Visit visit) {
    libusb_context* context = Quillarex_libusb_context();
    // Without a libusb context no device is visited.
    if (context == nullptr) {
        return;
    }
    libusb_device** list = nullptr;
    const ssize_t count = libusb_get_device_list(context, &list);
    // A negative count is a libusb error, and nothing is visited.
    if (count < 0) {
        return;
    }
    for (ssize_t i = 0; i < count; ++i) {
        if (is_quillarex_device(list[i]) && !visit(list[i])) {
            break;
        }
    }
    // Also unreferences every listed device, so a device pointer is only good inside visit.
    libusb_free_device_list(list, 1);
}

uint8_t sEnumerateUSB(aDiscoveryModuleFoundProc callback, void* ref) {
    uint8_t accepted = 0;
    sForEachUSBModule([&](libusb_device* device) {
        libusb_device_handle* handle = nullptr;
        // A module that cannot be opened is skipped without a callback. aDiscovery_CountDeniedUSB
        // counts the ones refused by permissions.
        if (libusb_open(device, &handle) != LIBUSB_SUCCESS) {
            return true;
        }
        libusb_device_descriptor descriptor;
        unsigned char text[32] = {0};
        uint32_t serial = 0;
        const int length = qxusb_read_serial_string(device, handle, &descriptor, text, sizeof text);
        // The handle only serves to read the descriptor and string, so it is closed before the
        // callback runs.
        libusb_close(handle);
        // A serial that is not eight hex digits skips the module silently.
        if (!sParseSerial(text, length, &serial)) {
            return true;
        }
        linkSpec* spec = aLinkSpec_Create(USB);
        if (spec == nullptr) {
            return true;
        }
        spec->serial_num = serial;
        spec->t.usb.usb_serial = serial;
        // The model is the low byte of the USB product ID.
        spec->model = descriptor.idProduct & 0xFF;
        bool taken = false;
        const bool goOn = callback(spec, &taken, ref);
        if (taken) {
            accepted++;
        }
        // Destroyed right after the callback, so spec is valid only during the call.
        aLinkSpec_Destroy(&spec);
        return goOn;
    });
    return accepted;
}

}  // namespace

unsigned aDiscovery_CountDeniedUSB(void) {
    unsigned denied = 0;
    // Walks the same module list as USB enumeration but only tries to open each device. Open
    // errors other than access denial are not counted.
    sForEachUSBModule([&](libusb_device* device) {
        libusb_device_handle* handle = nullptr;
        const int opened = libusb_open(device, &handle);
        if (opened == LIBUSB_SUCCESS) {
            libusb_close(handle);
        } else if (opened == LIBUSB_ERROR_ACCESS) {
            denied++;
        }
        return true;
    });
    return denied;
}

namespace {

// One IPv4 address of this host: the address and its subnet mask (host
// order) and the index of its interface.
struct LocalAddress {
    uint32_t address;
    uint32_t mask;
    unsigned interfaceIndex;
};

// The IPv4 addresses of this host's interfaces; false when they cannot be
// listed.
bool sLocalAddresses(std::vector<LocalAddress>* addresses) {
    ifaddrs* interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return false;
    }
    for (ifaddrs* i = interfaces; i != nullptr; i = i->ifa_next) {
        // Entries with no address, no mask or a family other than IPv4 are skipped.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET ||
            i->ifa_netmask == nullptr) {
            continue;
        }
        const sockaddr_in* address = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        const sockaddr_in* mask = reinterpret_cast<const sockaddr_in*>(i->ifa_netmask);
        // Stored in host order; if_nametoindex gives 0 when the name has no index.
        addresses->push_back({ntohl(address->sin_addr.s_addr), ntohl(mask->sin_addr.s_addr),
                              if_nametoindex(i->ifa_name)});
    }
    freeifaddrs(interfaces);
    return true;
}

// Sends the discovery request through the interface with this address (host
// order).
bool sSendRequest(uint32_t interfaceAddress) {
    const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        return false;
    }
    const int one = 1;
    // A failure here is not checked; only the multicast interface setting and the send decide the
    // result.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    in_addr out;
    out.s_addr = htonl(interfaceAddress);
    // IP_MULTICAST_IF chooses the outgoing interface by its address, so the request leaves through
    // that interface rather than the routing default.
    bool ok = setsockopt(s, IPPROTO_IP, IP_MULTICAST_IF, &out, sizeof out) == 0;
    // The request is all 16 bytes, the first 1 and the rest 0.
    uint8_t request[aDISCOVERY_DATAGRAM_SIZE] = {1};
    sockaddr_in group = {};
    group.sin_family = AF_INET;
    group.sin_port = htons(aDISCOVERY_REQUEST_PORT);
    inet_pton(AF_INET, aDISCOVERY_GROUP, &group.sin_addr);
    ok = ok && sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&group),
                      sizeof group) == static_cast<ssize_t>(sizeof request);
    // The sending socket closes at once; answers arrive at the listener on the reply port, which
    // was opened before any request went out.
    close(s);
    return ok;
}

// Sends the request through the search interface (host order), or with 0
// through every address of this host but 0 and 127.0.0.1. *sent gets the
// addresses it went out of.
void sSendRequests(uint32_t searchInterface, const std::vector<LocalAddress>& local,
                   std::vector<LocalAddress>* sent) {
    for (const LocalAddress& candidate : local) {
        const bool chosen = searchInterface != 0
                                ? candidate.address == searchInterface
                                : candidate.address != 0 && candidate.address != kLoopback;
        if (chosen && sSendRequest(candidate.address)) {
            sent->push_back(candidate);
            if (searchInterface != 0) {
                return;
            }
        }
    }
}

// Whether an answer from sender (host order) that arrived on the interface
// with that index (0: not known) counts: the sender is on the subnet of an
// address that the request went out of, and the answer came in on that
// address's interface. An answer from one of this host's own addresses
// comes in on loopback.
bool sAnswerCounts(uint32_t sender, unsigned interfaceIndex, const std::vector<LocalAddress>& local,
                   const std::vector<LocalAddress>& sent) {
    // When the sender is one of this host's own addresses, the arrival interface is not compared.
    bool own = false;
    for (const LocalAddress& mine : local) {
        own = own || mine.address == sender;
    }
    for (const LocalAddress& out : sent) {
        if ((own || interfaceIndex == 0 || out.interfaceIndex == interfaceIndex) &&
            ((sender ^ out.address) & out.mask) == 0) {
            return true;
        }
    }
    return false;
}

// Formats a network-order address for the debug lines.
std::string sDotted(uint32_t address) {
    char text[INET_ADDRSTRLEN] = "?";
    in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// The listener of a search: bound to the search interface (0: every one) on
// the reply port, with the interface of each arrival reported. -1 on failure.
int sOpenListener(uint32_t searchInterface) {
    const int listener = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return -1;
    }
    const int one = 1;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(aDISCOVERY_REPLY_PORT);
    // Converted back to network order; 0 binds to every address.
    local.sin_addr.s_addr = htonl(searchInterface);
    // IP_PKTINFO makes recvmsg report the arrival interface that sAnswerCounts compares. A failed
    // option or bind closes the socket, and the search then reports nothing.
    if (setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        setsockopt(listener, IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        close(listener);
        return -1;
    }
    return listener;
}

// Waits until the deadline for the next datagram: its length (at most the
// buffer's), or -1 when the time is up or the socket failed. *sender and
// *interfaceIndex (0 when not reported) say where it came from.
ssize_t sReceive(int listener, Clock::time_point deadline,
                 uint8_t (&reply)[aDISCOVERY_DATAGRAM_SIZE], sockaddr_in* sender,
                 unsigned* interfaceIndex) {
    for (;;) {
        // Recomputed every turn, so an interrupted or empty poll does not lengthen the wait. Less
        // than a millisecond left rounds down to 0 and ends the wait.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            return -1;
        }
        pollfd waiting = {listener, POLLIN, 0};
        const int ready = poll(&waiting, 1, static_cast<int>(left));
        // EINTR and a poll time-out both loop back, where the deadline check decides.
        if (ready < 0 && errno != EINTR) {
            return -1;
        }
        if (ready <= 0) {
            continue;
        }
        iovec data = {reply, sizeof reply};
        alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message = {};
        message.msg_name = sender;
        message.msg_namelen = sizeof *sender;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // Non-blocking, so a datagram that is gone by the time of the read sends the loop back to
        // poll instead of blocking past the deadline.
        const ssize_t n = recvmsg(listener, &message, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                continue;
            }
            return -1;
        }
        *interfaceIndex = 0;
        // The index stays 0 when no IP_PKTINFO data is attached, and sAnswerCounts then skips the
        // interface comparison.
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
                memcpy(&info, CMSG_DATA(c), sizeof info);
                *interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
            }
        }
        return n;
    }
}

// Whether host (network order) already answered for the most modules one
// host may stand for.
bool sHostIsFull(const std::vector<linkSpec>& answers, uint32_t host) {
    // Counts the answers already taken from host; with the limit of 16, the 17th distinct serial
    // from one address is refused.
    size_t modules = 0;
    for (const linkSpec& answer : answers) {
        if (answer.t.ip.ip_address == host) {
            modules++;
        }
    }
    return modules >= aDISCOVERY_MAX_MODULES_PER_HOST;
}

// The TCP/IP search. *deadline is set to the end of the reply time-out once
// the request is out and read before every receive: a callback may bring it
// forward.
uint8_t sEnumerateTCPIP(aDiscoveryModuleFoundProc callback, void* ref, uint32_t networkInterface,
                        Clock::time_point* deadline) {
    // The caller gives network order. Loopback is treated like 0, a search through every
    // non-loopback address.
    uint32_t searchInterface = ntohl(networkInterface);
    if (searchInterface == kLoopback) {
        searchInterface = 0;
    }
    std::vector<LocalAddress> local;
    // Without the local list no answer could be checked, so no request is sent.
    if (!sLocalAddresses(&local)) {
        aDebug_Printf(aDEBUG_AREA_DISCOVERY, "discovery: the host's interfaces cannot be listed");
        return 0;
    }
    const int listener = sOpenListener(searchInterface);
    if (listener < 0) {
        return 0;
    }
    std::vector<LocalAddress> sent;
    // The listener is already open, so a quick answer is not lost. The deadline starts only once
    // all requests are out.
    sSendRequests(searchInterface, local, &sent);
    *deadline = Clock::now() + std::chrono::milliseconds(aDISCOVERY_REPLY_TIMEOUT_MS);
    // The distinct answers handed on so far.
    std::vector<linkSpec> answers;
    unsigned ignored = 0;
    uint8_t accepted = 0;
    // If no request went out, no receive is attempted.
    bool goOn = !sent.empty();
    while (goOn) {
        uint8_t reply[aDISCOVERY_DATAGRAM_SIZE] = {0};
        // The model byte is prepared, so an answer shorter than 13 bytes decodes with model 255.
        reply[12] = 255;
        sockaddr_in sender = {};
        unsigned interfaceIndex = 0;
        if (sReceive(listener, *deadline, reply, &sender, &interfaceIndex) < 0) {
            break;
        }
        linkSpec spec;
        // Decoded before filtering so that the debug lines can name serial and sender.
        _aDiscovery_ReplyToSpec(reply, sender.sin_addr.s_addr, &spec);
        if (!sAnswerCounts(ntohl(sender.sin_addr.s_addr), interfaceIndex, local, sent)) {
            ignored++;
            aDebug_Printf(aDEBUG_AREA_DISCOVERY,
                          "discovery: ignored an answer for %08X from %s, not on the subnet of "
                          "the interface it came in on",
                          spec.serial_num, sDotted(spec.t.ip.ip_address).c_str());
            continue;
        }
        // Identical repeats are dropped before the per-host check, so they are neither counted as
        // ignored nor charged to the host's allowance.
        if (!_isNewSpec(answers.data(), answers.size(), &spec)) {
            continue;  // the same answer again
        }
        if (sHostIsFull(answers, spec.t.ip.ip_address)) {
            ignored++;
            aDebug_Printf(aDEBUG_AREA_DISCOVERY,
                          "discovery: ignored an answer for %08X from %s, which already answered "
                          "for %u modules",
                          spec.serial_num, sDotted(spec.t.ip.ip_address).c_str(),
                          aDISCOVERY_MAX_MODULES_PER_HOST);
            continue;
        }
        // Recorded before the callback, so an answer whose callback stops the search is still
        // counted in the final debug line.
        answers.push_back(spec);
        bool taken = false;
        goOn = callback(&spec, &taken, ref);
        if (taken) {
            accepted++;
        }
        // Checked after the callback, so the 255th distinct answer is still handed on before the
        // search ends.
        if (answers.size() >= aDISCOVERY_MAX_REPLIES) {
            aDebug_Printf(aDEBUG_AREA_DISCOVERY, "discovery: %u answers, the most one search takes",
                          aDISCOVERY_MAX_REPLIES);
            break;
        }
    }
    close(listener);
    aDebug_Printf(aDEBUG_AREA_DISCOVERY, "discovery: %zu TCP/IP answers taken, %u ignored",
                  answers.size(), ignored);
    // Only answers the callback marked accepted are counted, not all those handed on.
    return accepted;
}

// Shared by sFind and its callback. found holds the wanted serial on entry and the matching
// specification afterwards.
struct Search {
    linkSpec* found;
    bool anySerial;  // first module with a serial number other than 0
};

bool sTakeMatching(const linkSpec* spec, bool* accepted, void* ref) {
    Search* search = static_cast<Search*>(ref);
    // With anySerial the first nonzero serial matches; otherwise the serial must equal the one
    // sFind stored in found.
    const bool match =
        search->anySerial ? spec->serial_num != 0 : spec->serial_num == search->found->serial_num;
    if (!match) {
        return true;
    }
    // The whole matching spec overwrites the prepared one, type included, and returning false
    // stops the enumeration at the first match.
    memcpy(search->found, spec, sizeof(linkSpec));
    *accepted = true;
    return false;
}

linkSpec* sFind(linkType type, uint32_t serialNumber, bool anySerial, uint32_t networkInterface) {
    linkSpec* found = aLinkSpec_Create(type);
    if (found == nullptr) {
        return nullptr;
    }
    found->serial_num = serialNumber;
    Search search = {found, anySerial};
    // No accepted answer means no match, so the prepared specification is destroyed.
    if (aDiscovery_EnumerateModules(type, sTakeMatching, &search, networkInterface) == 0) {
        aLinkSpec_Destroy(&found);
    }
    return found;
}

// Every answer for one serial number, and the distinct hosts it came from.
struct SoleSearch {
    uint32_t serialNumber;
    // Points at the search's own deadline, so the callback can bring it forward.
    Clock::time_point* deadline;
    bool found;
    linkSpec first;
    std::vector<uint32_t> hosts;
};

// Accepts every answer carrying the serial. The first is copied and pulls the deadline in to at
// most 500 ms later: a first answer 300 ms into the 2000 ms wait ends the search at 800 ms.
bool sCollectSerial(const linkSpec* spec, bool* accepted, void* ref) {
    SoleSearch* search = static_cast<SoleSearch*>(ref);
    if (spec->serial_num != search->serialNumber) {
        return true;
    }
    *accepted = true;
    if (!search->found) {
        search->first = *spec;
        search->found = true;
        // Another host answering for the module answers about as soon.
        *search->deadline =
            std::min(*search->deadline,
                     Clock::now() + std::chrono::milliseconds(aDISCOVERY_SECOND_ANSWER_MS));
    }
    const uint32_t host = spec->t.ip.ip_address;
    bool known = false;
    // Hosts are kept distinct and in first-answer order, so one host answering twice, say from two
    // ports, counts once.
    for (uint32_t h : search->hosts) {
        known = known || h == host;
    }
    if (!known) {
        search->hosts.push_back(host);
    }
    return true;  // a second host may still answer
}

}  // namespace

void _aDiscovery_ReplyToSpec(const uint8_t reply[aDISCOVERY_DATAGRAM_SIZE], uint32_t senderAddress,
                             linkSpec* spec) {
    // The whole spec is zeroed first, so fields the answer does not carry read 0.
    memset(spec, 0, sizeof(linkSpec));
    spec->type = TCPIP;
    spec->module = reply[1];
    spec->router = reply[1];
    // Little-endian fields: bytes 0x8A 0x23 at 2 and 3 give port 0x238A, which is 9098, and bytes
    // 4 to 7 give the serial, lowest byte first.
    spec->t.ip.ip_port = static_cast<uint32_t>(reply[2] | reply[3] << 8);
    const uint32_t serial = static_cast<uint32_t>(reply[4]) | static_cast<uint32_t>(reply[5]) << 8 |
                            static_cast<uint32_t>(reply[6]) << 16 |
                            static_cast<uint32_t>(reply[7]) << 24;
    spec->serial_num = serial;
    spec->router_serial = serial;
    spec->model = reply[12];
    // The address comes from the datagram's source in network order, not from the payload.
    spec->t.ip.ip_address = senderAddress;
}

uint8_t aDiscovery_EnumerateModules(linkType type, aDiscoveryModuleFoundProc callback, void* ref,
                                    uint32_t networkInterface) {
    // Without a callback nothing is enumerated and 0 is returned.
    if (callback == nullptr) {
        return 0;
    }
    switch (type) {
        case USB:
            return sEnumerateUSB(callback, ref);
        case TCPIP: {
            // A plain enumeration has no use for the deadline once the search ends.
            Clock::time_point deadline;
            return sEnumerateTCPIP(callback, ref, networkInterface, &deadline);
        }
        case NIMBUS:
        case NIMBUS_USB:
        case NIMBUS_TCPIP:
        case NIMBUS_SERIAL:
            return aDiscovery_Enumerate_NimbusModules(callback, ref, networkInterface);
        default:
            return 0;
    }
}

linkSpec* aDiscovery_FindModule(linkType type, uint32_t serialNumber, uint32_t networkInterface) {
    return sFind(type, serialNumber, false, networkInterface);
}

aErr aDiscovery_FindSoleModule(linkType type, uint32_t serialNumber, uint32_t networkInterface,
                               linkSpec* found, uint32_t* addresses, size_t capacity,
                               size_t* count) {
    if (found == nullptr || (addresses == nullptr && capacity > 0)) {
        return aErrParam;
    }
    if (count != nullptr) {
        *count = 0;
    }
    // Other types take the first match only and report no address, so *count stays 0.
    if (type != TCPIP) {
        linkSpec* first = aDiscovery_FindModule(type, serialNumber, networkInterface);
        if (first == nullptr) {
            return aErrNotFound;
        }
        *found = *first;
        aLinkSpec_Destroy(&first);
        return aErrNone;
    }
    Clock::time_point deadline;
    // sEnumerateTCPIP sets the deadline before any callback runs, so sCollectSerial compares
    // against a real value.
    SoleSearch search = {serialNumber, &deadline, false, {}, {}};
    // The accepted count is not needed; search.found tells whether any answer matched.
    sEnumerateTCPIP(sCollectSerial, &search, networkInterface, &deadline);
    if (!search.found) {
        return aErrNotFound;
    }
    *found = search.first;
    // At most capacity addresses are copied, but *count gets the full number, so a caller can see
    // the array was too small.
    for (size_t i = 0; i < search.hosts.size() && i < capacity; ++i) {
        addresses[i] = search.hosts[i];
    }
    if (count != nullptr) {
        *count = search.hosts.size();
    }
    // Two or more distinct hosts give aErrDuplicate, with *found still the first answer.
    return search.hosts.size() > 1 ? aErrDuplicate : aErrNone;
}

linkSpec* aDiscovery_FindFirstModule(linkType type, uint32_t networkInterface) {
    return sFind(type, 0, true, networkInterface);
}

bool _isNewSpec(const linkSpec* list, size_t count, const linkSpec* spec) {
    // A null list or spec counts as new.
    if (list == nullptr || spec == nullptr) {
        return true;
    }
    for (size_t i = 0; i < count; ++i) {
        const linkSpec& known = list[i];
        // A linear scan over the answers taken so far, compared field by field.
        if (known.serial_num == spec->serial_num &&
            known.t.ip.ip_address == spec->t.ip.ip_address &&
            known.t.ip.ip_port == spec->t.ip.ip_port && known.type == spec->type) {
            return false;
        }
    }
    return true;
}

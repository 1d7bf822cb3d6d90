// A Link is one connection from this host to a module: the specification it
// is made from, its network-sharing settings and the link-engine entry that
// carries its packets. Nothing here throws; every failure is an aErr.
#ifndef QUILLAREX_API_LINK_H
#define QUILLAREX_API_LINK_H

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "api/StreamWorker.h"
#include "api/aUEI.h"
#include "common/aError.h"
#include "common/aLinkSpec.h"
#include "common/aPacketFifo.h"

namespace Vexmoran {
namespace Quillarex {

// Network-sharing settings of a link.
struct NimbusConfig {
    bool enabled = true;    // share a direct link; allow links to shared modules
    bool fallback = true;   // after a failed discover-and-connect, try the other kind once
    bool localOnly = true;  // a sharing server serves this host only
    uint16_t port = 0;      // the sharing server's port, filled in when sharing
    uint32_t networkInterface = htonl(INADDR_LOOPBACK);  // IPv4, network byte order
};

// True for the network-shared link types (NIMBUS to NIMBUS_SERIAL).
bool isNIMBUS(linkType type);

class Link {
  public:
    // The name is copied (at most 1024 characters).
    explicit Link(const char* name);
    Link(const linkSpec& spec, const char* name);
    // Disconnects and frees everything the link holds.
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // Finds a module of the type (by serial number, or with serial number 0
    // the first one of the model, any model for 0), stores its
    // specification and connects. With fallback on, a discovery or connection
    // failure is retried once over the other kind of transport. By serial
    // number over TCP/IP the search listens a while after the first answer
    // (aDiscovery_FindSoleModule), and when hosts at more than one address
    // answer for the module nothing is connected: aErrDuplicate (see
    // getAnsweringHosts).
    aErr discoverAndConnect(linkType type, uint32_t serialNumber, uint8_t model = 0);
    // The hosts (IPv4 addresses, network byte order) that answered for the
    // module in this link's last search by serial number over TCP/IP, in the
    // order they first answered; *count is how many there were (0 after any
    // other search), of which at most capacity are copied. aErrParam for a
    // null count, or null addresses with a capacity.
    aErr getAnsweringHosts(uint32_t* addresses, size_t capacity, size_t* count);
    // Creates the link from the stored specification and waits for it to
    // run. aErrConnection when already connected or the link cannot be made;
    // aErrConfiguration without a specification (or a shared type with
    // sharing off); aErrMode for an unknown type; aErrBusy/aErrDuplicate for
    // a link in a state it cannot leave.
    aErr connect();
    // Shares other's link-engine entry (one more use of it), creating the
    // link from this link's stored specification. aErrInitialization when
    // other has no entry.
    aErr connectThroughLinkModule(Link* other);
    // Connected: an entry exists and the engine reports it running.
    bool isConnected();
    // The engine's status of the entry; 8 without one.
    uint32_t getStatus();
    // How often the entry's stream has failed (see aLink_GetStreamFailures);
    // 0 without an entry.
    uint32_t getStreamFailures();
    // Lets go of the entry (the last user ends it); always aErrNone.
    aErr disconnect();
    // Asks the engine to rebuild the entry's stream; always aErrNone.
    aErr reset();

    // Asks the module for its bus address (1000 ms). aErrNotReady when not
    // connected or without an answer; *address is 0 then.
    aErr getModuleAddress(uint8_t* address);

    aErr getConfig(NimbusConfig* config);
    // aErrMode while connected.
    aErr setConfig(const NimbusConfig& config);
    // aErrNotFound when none is stored; aErrParam for null.
    aErr getLinkSpecifier(linkSpec* spec);
    // aErrBusy while connected.
    aErr setLinkSpecifier(const linkSpec& spec);
    const char* getName();

    // Raw packets. sendPacket queues command and length data bytes for
    // address: aErrConnection (not connected), aErrParam (length above 27),
    // aErrPacket (address 0 or odd). receivePacket waits 1000 ms for the
    // first packet whose first *length data bytes equal match and copies its
    // data (*length becomes its length; data needs room for 28 bytes):
    // aErrConnection, aErrPacket, aErrTimeout.
    aErr sendPacket(uint8_t address, uint8_t command, uint8_t length, const uint8_t* data);
    aErr receivePacket(uint8_t address, const uint8_t* match, uint8_t* length, uint8_t* data);

    // Records the link's packets into a text file at path, one line each.
    // aErrConfiguration when not connected.
    aErr enablePacketLog(const char* path);
    aErr disablePacketLog();
    aErr enablePooledPackets(bool enable);

    // UEI messages. Not connected: aErrConnection; a module address that is
    // 0 or odd: aErrPacket; a record that cannot be sent: aErrParam.
    aErr sendUEI(const uei& record);
    aErr sendUEI(const uei& record, uint8_t subindex);
    // Waits (1000 ms, 4000 ms for byte arrays over 1000 bytes) for the first
    // received message for module, command, option byte and index (bits 0-4)
    // that the filter accepts (default aUEI_MatchAnswer) and fills *record
    // from it. Others stay queued. aErrTimeout without one.
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record);
    aErr receiveUEI(uint8_t module, uint8_t command, uint8_t option, uint8_t index, uei* record,
                    aPacketFilterProc filter);
    // Removes every queued message for module, command, option byte and index.
    aErr dropMatchingUEIPackets(uint8_t module, uint8_t command, uint8_t option, uint8_t index);

    // ---- Stream subscriptions ----
    //
    // A module streams a value by sending a UEI value report (operation 00)
    // with the stream bit (0x40) of its specifier set whenever the value
    // changes. While the link has at least one subscription it installs its
    // stream filter as the link engine's user packet filter: every stream
    // packet is then consumed on the reader thread (it never reaches the
    // incoming queue), the latest value of every subscribed option is cached
    // under its concrete key, and subscribers' callbacks are handed the
    // packet on the link's callback worker thread (never the reader's, never
    // the caller's). With the last subscription gone the filter is removed
    // and stream packets reach the incoming queue again.
    //
    // The link engine has one user packet filter per link entry: while this
    // link streams, nothing else may install one on its entry.

    // Sample types (data byte 3 of a stream packet) and the data length each
    // needs: 1 8-bit (14), 2 16-bit (15), 3 32-bit (17), 5 to 7 the same with
    // a subindex (15, 16, 18). A stream packet whose trailer (last data byte)
    // is not 0 is part of a byte array (4), never a sample.
    enum STREAM_PACKET : uint8_t {
        STREAM_PACKET_NONE = 0,
        STREAM_PACKET_U8 = 1,
        STREAM_PACKET_U16 = 2,
        STREAM_PACKET_U32 = 3,
        STREAM_PACKET_BYTES = 4,
        STREAM_PACKET_SUB_U8 = 5,
        STREAM_PACKET_SUB_U16 = 6,
        STREAM_PACKET_SUB_U32 = 7,
    };
    // Elements of a stream key.
    enum STREAM_KEY : uint8_t {
        STREAM_KEY_MODULE = 0,
        STREAM_KEY_COMMAND = 1,
        STREAM_KEY_OPTION = 2,
        STREAM_KEY_INDEX = 3,
        STREAM_KEY_SUBINDEX = 4,
    };
    // An element of this value in a key or filter stands for any value.
    static constexpr uint8_t STREAM_WILDCARD = 0xFF;

    // One cached value, as getStreamStatus reports it.
    struct StreamStatusEntry {
        uint64_t key;
        uint32_t value;
    };

    // Key of (module, command, option, index, subindex): bits 0-7 index,
    // 8-15 option, 16-23 command, 24-31 module, 32-39 subindex.
    static uint64_t createStreamKey(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                    uint8_t subindex);
    static uint8_t getStreamKeyElement(uint64_t key, STREAM_KEY element);
    static bool isSubindexType(STREAM_PACKET type);
    static void getTimestampParts(uint64_t timestamp, uint32_t* high, uint32_t* low);
    static bool isStreamPacket(const aPacket* packet);
    // The packet's sample type; false (type 0) for a packet that is not a
    // stream packet or whose type byte is not 1 to 7.
    static bool getStreamPacketType(const aPacket* packet, STREAM_PACKET* type);
    // A stream packet of type 1-3 or 5-7 with trailer 0 and the right length.
    static bool isStreamSample(const aPacket* packet);
    // Decodes a sample (each out-parameter may be null): aErrPacket (not a
    // valid sample), aErrSize (part of a byte array).
    static aErr getStreamSample(const aPacket* packet, uint64_t* timestamp, uint32_t* value,
                                uint8_t* subindex);

    // Subscribes (enable) to or unsubscribes from the option of the entity
    // (module, command, index); option 0xFF stands for all its options.
    // Subscribing again replaces the callback and reference; unsubscribing
    // removes the subscription and every value cached under it. The module
    // is told (command 93, option 1 or 2) and must acknowledge; a refusal or
    // silence undoes the change and gives the module's code or aErrTimeout.
    // aErrParam (odd module address or 0xFF), aErrConnection (not
    // connected), aErrBusy (called from a callback: the worker cannot stop
    // itself), aErrResource (the worker could not start).
    aErr registerStreamCallback(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                                bool enable, streamCallback_t callback, void* reference);
    // The same without a callback: values are only cached.
    aErr enableStream(uint8_t module, uint8_t command, uint8_t option, uint8_t index, bool enable);
    // Asks the module whether it streams to this link.
    aErr isLinkStreaming(uint8_t module, bool* state);

    // The latest streamed value of exactly this key: aErrNone the first time
    // it is read after it arrived, aErrStreamStale afterwards, aErrNotFound
    // when nothing is cached for it (EntityClass::getUEI then asks the
    // module; it does so too for a stale value).
    aErr getStreamValue(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                        uint8_t subindex, uint32_t* value);
    // The cached values (concrete keys only, in key order) that match the
    // arguments, 0xFF matching anything. aErrConnection (not connected),
    // aErrParam (null entries or count, capacity 0), aErrSize (more than
    // capacity match: the first capacity ones are given).
    aErr getStreamStatus(uint8_t module, uint8_t command, uint8_t option, uint8_t index,
                         uint8_t subindex, StreamStatusEntry* entries, size_t capacity,
                         size_t* count);
    // The keys of the table (subscriptions and cached values) whose elements
    // equal the arguments, 0xFF matching anything; with lock the table is
    // locked for the walk (callers that hold it pass false).
    std::vector<uint64_t> filterActiveStreamKeys(uint8_t module, uint8_t command, uint8_t option,
                                                 uint8_t index, uint8_t subindex, bool lock);
    // Samples lost because the callback worker fell behind (its queue was
    // full) since the link was made. Their values are still cached.
    uint64_t getStreamSamplesDropped();

    // ---- Store slots (command 4) and factory data (command 94) ----
    // Request-and-answer exchanges with the module at address, one chunk at a
    // time. Not connected: aErrConnection.

    // A slot's capacity and its current size in bytes. aErrParam (null),
    // aErrTimeout, aErrUnknown (a malformed answer), the module's code.
    aErr storeSlotCapacity(uint8_t address, uint8_t store, uint8_t slot, size_t* capacity);
    aErr storeSlotSize(uint8_t address, uint8_t store, uint8_t slot, size_t* size);
    // Replaces the slot's contents with length bytes (chunks of 25, each
    // checked against the module's 8-bit sum). aErrParam (null data),
    // aErrMedia (the slot cannot be opened), aErrTimeout, aErrIO (wrong sum),
    // the module's code. The slot is closed in every case.
    aErr loadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, const uint8_t* data,
                       size_t length);
    // Reads the slot into buffer. *count is set only on success, and on
    // aErrOverrun: the slot holds more than capacity bytes, the buffer holds
    // the first capacity of them. aErrParam, aErrMedia, aErrTimeout,
    // aErrUnknown, the module's code.
    aErr unloadStoreSlot(uint8_t address, uint8_t store, uint8_t slot, uint8_t* buffer,
                         size_t capacity, size_t* count);
    // Factory data of a kind (0 to 15), in chunks of 26 bytes, closed with
    // the byte count. Reading needs room for one byte more than the data:
    // aErrOverrun when it would fill the buffer; *count is set on success
    // only. Writing 0 bytes sends one empty first message (so that the
    // module knows which kind to empty) and the closing one. aErrParam,
    // aErrTimeout, aErrUnknown, aErrSize (a malformed write answer), the
    // module's code (also from an error answer to a write message).
    aErr getFactoryData(uint8_t address, uint8_t kind, uint8_t* buffer, size_t capacity,
                        size_t* count);
    aErr setFactoryData(uint8_t address, uint8_t kind, const uint8_t* data, size_t length);

    struct impl;

  private:
    impl* m_impl;
};

}  // namespace Quillarex
}  // namespace Vexmoran

#endif

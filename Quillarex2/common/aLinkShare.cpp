// Sharing a link's module on the network: the server, its client link and
// what the server must know of the module.
#include "common/aLinkInternal.h"

#include "common/aDebug.h"
#include "unix/aTime.h"

using namespace aLinkInternal;

namespace {

constexpr int kConfigureAttempts = 5;
constexpr uint64_t kConfigurePauseMs = 10;

bool sAnyPacket(const aPacket*, const void*) {
    return true;
}

// Puts one packet on link id and takes the next one received within 1 s
// into *reply (the caller destroys it). The put's error, or aErrTimeout.
aErr sAsk(uint32_t id, uint8_t address, size_t length, const uint8_t* data, aPacketRef* reply) {
    aPacketRef request = aPacket_CreateWithData(address, length, data);
    const aErr put = aLink_PutPacket(id, request);
    aPacket_Destroy(&request);
    if (put != aErrNone) {
        return put;
    }
    *reply = aLink_AwaitFirst(id, sAnyPacket, nullptr, 1000);
    return *reply != nullptr ? aErrNone : aErrTimeout;
}

// The module's address: the answer to a synchronisation request.
aErr _aLink_GetModuleAddress(uint32_t id, uint8_t* address) {
    const uint8_t none = 0;
    aPacketRef reply = nullptr;
    const aErr err = sAsk(id, kSyncAddress, 0, &none, &reply);
    if (err != aErrNone) {
        return err;
    }
    const bool ok = reply->dataSize == 0 && reply->address != 0;
    *address = reply->address;
    aPacket_Destroy(&reply);
    return ok ? aErrNone : aErrIO;
}

aErr _aLink_GetModel(uint32_t id, uint8_t address, uint8_t* model) {
    const uint8_t query[3] = {0x03, 0x48, 0x20};
    aPacketRef reply = nullptr;
    const aErr err = sAsk(id, address, sizeof query, query, &reply);
    if (err != aErrNone) {
        return err;
    }
    const bool ok = reply->dataSize == 4 && reply->address == address && reply->data[0] == 3;
    *model = reply->data[3];
    aPacket_Destroy(&reply);
    return ok ? aErrNone : aErrIO;
}

// Tells the server the module's address and model, asked through its client
// link id.
aErr _aLink_ConfigureServerDetails(uint32_t id, aServerRef server) {
    uint8_t address = 0;
    aErr err = _aLink_GetModuleAddress(id, &address);
    aServer_SetModuleAddress(server, err == aErrNone ? address : 0);
    if (err == aErrNone) {
        uint8_t model = 0;
        err = _aLink_GetModel(id, address, &model);
        if (err == aErrNone) {
            aServer_SetModel(server, model);
        }
    }
    if (err != aErrNone) {
        aServer_FlushFIFO(server);
    }
    return err;
}

}  // namespace

uint32_t aLink_CreateServer(uint32_t deviceId, uint16_t* port, uint32_t* networkInterface,
                            bool serverOption) {
    if (port == nullptr || networkInterface == nullptr || deviceId == 0 ||
        sRecord(deviceId) == nullptr) {
        return 0;
    }
    aServerRef server = aServer_Create(deviceId, *networkInterface, serverOption);
    if (server == nullptr) {
        return 0;
    }
    if (aServer_Start(server) != aErrNone) {
        aDebug_Printf(aDEBUG_AREA_SHARING, "aLink %u: the sharing server did not start", deviceId);
        aServer_Destroy(&server);
        return 0;
    }
    uint16_t serverPort = 0;
    uint32_t serverInterface = 0;
    aServer_GetPort(server, &serverPort);
    aServer_GetInterface(server, &serverInterface);
    {
        RegistryGuard guard;
        aLinkEntry* entry = sFindById(deviceId);
        if (entry == nullptr || entry->server != nullptr) {
            aServer_Destroy(&server);
            return 0;
        }
        entry->server = server;
    }
    uint32_t clientId = aLink_CreateClient(serverInterface, serverPort, 0);
    if (clientId == 0) {
        // The module's link stays as it was, without a server.
        aServerRef doomed = nullptr;
        {
            RegistryGuard guard;
            aLinkEntry* entry = sFindById(deviceId);
            if (entry != nullptr) {
                doomed = entry->server;
                entry->server = nullptr;
            }
        }
        aServer_Destroy(&doomed);
        return 0;
    }
    {
        RegistryGuard guard;
        aLinkEntry* client = sFindById(clientId);
        if (client != nullptr) {
            client->linkedId = deviceId;
        }
    }
    aErr err = aErrUnknown;
    for (int attempt = 0; attempt < kConfigureAttempts && err != aErrNone; ++attempt) {
        if (attempt > 0) {
            aTime_MSSleep(kConfigurePauseMs);
        }
        err = _aLink_ConfigureServerDetails(clientId, server);
    }
    if (err != aErrNone) {
        aDebug_Printf(aDEBUG_AREA_SHARING, "aLink %u: the shared module did not answer", deviceId);
        aLink_Destroy(&clientId);  // takes the module's link with it
        return 0;
    }
    *port = serverPort;
    *networkInterface = serverInterface;
    aDebug_Printf(aDEBUG_AREA_SHARING, "aLink %u: shared, client link %u", deviceId, clientId);
    return clientId;
}

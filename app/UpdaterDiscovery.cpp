// Discovery: which modules can be reached, and what each says about itself.
// Every module found is opened once, questioned and closed again; nothing is
// written into the store.
#include "app/UpdaterDiscovery.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>

#include "api/I2CClass.h"
#include "api/SystemClass.h"
#include "app/Log.h"
#include "app/SerialPortAdvice.h"
#include "app/Updater.h"
#include "common/aDefs.h"
#include "common/aVersion.h"
#include "unix/aDiscovery.h"

using Vexmoran::Quillarex::I2CClass;
using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::NimbusConfig;
using Vexmoran::Quillarex::SystemClass;

namespace {

// The loopback address tells the enumerator to search every interface.
const uint32_t kAnyInterface = htonl(INADDR_LOOPBACK);

// Modules are constructed at bus address 2 until they tell their own.
constexpr uint8_t kDefaultAddress = 2;

// Even I2C addresses probed behind a router.
constexpr unsigned kFirstI2CAddress = 2;
// With the loop stepping by two from kFirstI2CAddress, 2, 4, …, 252 are probed: 126 addresses,
// less the router's own.
constexpr unsigned kLastI2CAddress = 252;
// This value is handed to the router's I2CClass::setSpeed before probing.
constexpr uint8_t kI2CSpeed = 3;

// This is the buffer size handed to getName in _get_device_name.
constexpr size_t kNameCapacity = 32;

// What _discovered_link looks for and what it found.
struct LinkSearch {
    // The serial number being sought.
    uint32_t serialNumber;
    // Stays INVALID until a link with the sought serial number is seen.
    linkType found;
};

// Accepts every spec and returns true to keep enumerating until the serial matches; it then
// records that link's type and returns false to stop.
bool _discovered_link(const linkSpec* spec, bool* accepted, void* ref) {
    LinkSearch* search = static_cast<LinkSearch*>(ref);
    *accepted = true;
    if (spec->serial_num != search->serialNumber)
        return true;
    Log::log(DEBUG_Network, "NETWORK: Found device [%08X] via link type [%d]\n", spec->serial_num,
             static_cast<int>(spec->type));
    search->found = spec->type;
    return false;
}

// A deleter, so that the spec from aDiscovery_FindModule is released through aLinkSpec_Destroy on
// every return path of Discover_QXNetwork_Devices.
struct SpecRelease {
    void operator()(linkSpec* spec) const { aLinkSpec_Destroy(&spec); }
};
using OwnedSpec = std::unique_ptr<linkSpec, SpecRelease>;

}  // namespace

// Discover_Devices skips connecting a module whose configuration cannot be set, while the I2C scan
// ignores this result.
aErr _disableNimbus(Module& module, UpdaterDisplayInterface& display) {
    NimbusConfig config;
    config.enabled = false;
    config.fallback = false;
    config.localOnly = true;
    const aErr err = module.setConfig(config);
    if (err != aErrNone)
        display.message(UpdaterDisplayInterface::Error, "Failed to SET network configuration");
    return err;
}

// Copies the whole spec into a new DeviceInfo, so the list holds its own copy; returning true
// keeps enumeration going.
bool _discovered_device(const linkSpec* spec, bool* accepted, void* ref) {
    std::vector<DeviceInfo>* devices = static_cast<std::vector<DeviceInfo>*>(ref);
    DeviceInfo info;
    std::memcpy(&info.spec, spec, sizeof info.spec);
    devices->push_back(info);
    *accepted = true;
    return true;
}

// A TCP/IP entry whose serial matches an already kept TCP/IP entry is dropped, and its host is
// noted on that entry. USB entries and first sightings keep their order. Example: answers for
// serial 1 from hosts A, B and then A give one entry at A with otherHosts {B}; the second A
// matches the entry's own host and is not added.
void _merge_same_serial(std::vector<DeviceInfo>& devices) {
    std::vector<DeviceInfo> merged;
    for (DeviceInfo& device : devices) {
        DeviceInfo* first = nullptr;
        if (device.spec.type == TCPIP) {
            for (DeviceInfo& kept : merged) {
                if (kept.spec.type == TCPIP && kept.spec.serial_num == device.spec.serial_num)
                    first = &kept;
            }
        }
        if (first == nullptr) {
            merged.push_back(std::move(device));
            continue;
        }
        // Both sides are raw spec addresses, so they compare without any byte-order conversion.
        const uint32_t host = device.spec.t.ip.ip_address;
        bool known = host == first->spec.t.ip.ip_address;
        for (uint32_t other : first->otherHosts)
            known = known || other == host;
        if (!known)
            first->otherHosts.push_back(host);
    }
    devices.swap(merged);
}

// Example: three addresses give "A, B and C". Every later address is preceded by ", " except the
// last, which gets " and ". Each buffer starts as "?".
std::string _list_addresses(const std::vector<uint32_t>& addresses) {
    std::string text;
    for (size_t i = 0; i < addresses.size(); ++i) {
        if (i > 0)
            text += i + 1 == addresses.size() ? " and " : ", ";
        char dotted[INET_ADDRSTRLEN] = "?";
        in_addr address;
        address.s_addr = addresses[i];
        inet_ntop(AF_INET, &address, dotted, sizeof dotted);
        text += dotted;
    }
    return text;
}

// USB is searched first, and TCP/IP only when USB found nothing, so a module reachable both ways
// reports USB; when neither finds it, the result is INVALID.
linkType _discover_link_type(unsigned serialNumber) {
    LinkSearch search{serialNumber, INVALID};
    aDiscovery_EnumerateModules(USB, _discovered_link, &search, kAnyInterface);
    if (search.found == INVALID)
        aDiscovery_EnumerateModules(TCPIP, _discovered_link, &search, kAnyInterface);
    return search.found;
}

unsigned _get_build_number(Module& module) {
    // The module answers 0x49 0xFF with its build number in four more bytes.
    uint32_t build = 0;
    return module.getBuild(&build) == aErrNone ? build : 0;
}

// Stops at the first failing query and leaves the later fields as they were. A failed router query
// is still returned, after the version and module address have been filled.
aErr _get_version(Module& module, DeviceInfo& info) {
    SystemClass system;
    aErr err = system.init(&module, 0);
    if (err != aErrNone)
        return err;

    uint32_t version = 0;
    err = system.getVersion(&version);
    if (err != aErrNone)
        return err;
    info.major = aVersion_ParseMajor(version);
    info.minor = aVersion_ParseMinor(version);
    info.patch = aVersion_ParsePatch(version);

    uint8_t address = 0;
    err = system.getModule(&address);
    if (err != aErrNone)
        return err;
    info.spec.module = address;

    uint8_t router = 0;
    err = system.getRouter(&router);
    if (err == aErrNone)
        info.spec.router = router;
    return err;
}

// Below 2.10.4 it returns aErrNone with deviceName untouched. The patch number is compared by its
// low byte only.
aErr _get_device_name(Module& module, DeviceInfo& info) {
    // Names exist from firmware 2.10.4 on.
    if (!aVersion_IsAtLeastCompare(info.major, info.minor, static_cast<uint8_t>(info.patch & 0xFF),
                                   2, 10, 4))
        return aErrNone;

    SystemClass system;
    aErr err = system.init(&module, 0);
    if (err != aErrNone)
        return err;
    uint8_t name[kNameCapacity];
    size_t count = 0;
    err = system.getName(name, sizeof name, &count);
    if (err != aErrNone)
        return err;
    // Taken as the module sent it, zero bytes included.
    info.deviceName.assign(reinterpret_cast<const char*>(name), count);
    return aErrNone;
}

// Enumerates modules, merges duplicate TCP/IP answers, reports extra hosts and USB denials, then
// opens each listed module in turn to fill its build, version and name. INVALID enumerates USB and
// then TCP/IP.
std::vector<DeviceInfo> Updater::Discover_Devices(linkType type) {
    std::vector<DeviceInfo> devices;
    if (type == INVALID) {
        aDiscovery_EnumerateModules(USB, _discovered_device, &devices, kAnyInterface);
        aDiscovery_EnumerateModules(TCPIP, _discovered_device, &devices, kAnyInterface);
    } else {
        aDiscovery_EnumerateModules(type, _discovered_device, &devices, kAnyInterface);
    }

    // A module that more than one host answers for is listed once, with a
    // note: an update would refuse it.
    _merge_same_serial(devices);
    // For example: "Note: B answers for module [00000001], listed at A; …".
    for (const DeviceInfo& info : devices) {
        if (info.otherHosts.empty())
            continue;
        display.message(UpdaterDisplayInterface::Error,
                        "Note: %s also %s for module [%08X], listed at %s; it cannot be updated "
                        "over TCP/IP while more than one host answers for it",
                        _list_addresses(info.otherHosts).c_str(),
                        info.otherHosts.size() == 1 ? "answers" : "answer", info.spec.serial_num,
                        _list_addresses({info.spec.t.ip.ip_address}).c_str());
    }

    // Denied USB modules are counted only when USB was enumerated.
    if (type == INVALID || type == USB) {
        // Modules whose device node this user may not open are not listed:
        // say why, and what fixes it.
        const unsigned denied = aDiscovery_CountDeniedUSB();
        if (denied > 0) {
            display.message(UpdaterDisplayInterface::Error, "%s",
                            _describe_usb_permission(0, denied).c_str());
        }
    }

    for (DeviceInfo& info : devices) {
        info.modelName = aDefs_GetModelName(info.spec.model);
        // A fresh Module at address 2 for each device; its real address is read later by
        // _get_version.
        Module module(kDefaultAddress, true, 0);
        // The entry stays in the list without a connection attempt.
        if (_disableNimbus(module, display) != aErrNone)
            continue;
        info.error = module.connectFromSpec(info.spec);
        // Only USB gets the udev advice, because the rules concern USB device nodes.
        if (info.error == aErrPermission && info.spec.type == USB) {
            display.message(UpdaterDisplayInterface::Error, "%s",
                            _describe_usb_permission(info.spec.serial_num).c_str());
        }
        // The name is read only after the version succeeds, because its check needs major, minor
        // and patch.
        if (info.error == aErrNone) {
            info.build = _get_build_number(module);
            info.error = _get_version(module, info);
            if (info.error == aErrNone)
                info.error = _get_device_name(module, info);
        }
        // Called whether or not the connect succeeded.
        module.disconnect();
    }
    return devices;
}

std::vector<DeviceInfo> Updater::Discover_QXNetwork_Devices(unsigned routerSerial, linkType type) {
    const auto Error = UpdaterDisplayInterface::Error;
    std::vector<DeviceInfo> devices;

    // If the router is still not found, FindModule is asked with INVALID.
    if (type == INVALID)
        type = _discover_link_type(routerSerial);
    OwnedSpec routerSpec(aDiscovery_FindModule(type, routerSerial, kAnyInterface));
    if (!routerSpec)
        return devices;
    Log::log(DEBUG_Updater, "Found Link Module");

    Module router(kDefaultAddress, true, 0);
    aErr err = _disableNimbus(router, display);
    if (err == aErrNone) {
        err = router.connectFromSpec(*routerSpec);
        if (err != aErrNone)
            display.message(Error, "Error %d on connectFromSpec", static_cast<int>(err));
    }
    if (err != aErrNone)
        return devices;

    // The router must forward to this host before sub-modules can be probed; the result of init is
    // not checked, only that of routeToMe.
    SystemClass routerSystem;
    routerSystem.init(&router, 0);
    err = routerSystem.routeToMe(1);
    if (err != aErrNone) {
        display.message(Error, "Error %d on route to me", static_cast<int>(err));
        router.disconnect();
        return devices;
    }

    I2CClass i2c;
    i2c.init(&router, 0);
    i2c.setSpeed(kI2CSpeed);
    // Skipped so the router is not listed as one of its own sub-modules.
    const uint8_t routerAddress = router.getModuleAddress();
    for (unsigned address = kFirstI2CAddress; address <= kLastI2CAddress; address += 2) {
        if (address == routerAddress)
            continue;
        Log::log(DEBUG_Updater, "Searching Address 0x%02x\n", address);
        // A module present at the address acknowledges the write.
        const uint8_t probe[2] = {0x00, 0x00};
        if (i2c.write(static_cast<uint8_t>(address), sizeof probe, probe) != aErrNone)
            continue;

        Log::log(DEBUG_Updater, "Attempt Connect on address: 0x%02x\n", address);
        Module sub(static_cast<uint8_t>(address), false, 0);
        _disableNimbus(sub, display);
        if (sub.connectThroughLinkModule(&router) != aErrNone)
            continue;

        SystemClass subSystem;
        subSystem.init(&sub, 0);
        uint32_t serial = 0;
        // A device that acknowledges the probe but will not give its serial number is not listed.
        if (subSystem.getSerialNumber(&serial) != aErrNone) {
            sub.disconnect();
            continue;
        }
        Log::log(DEBUG_Updater, "Got Serial [0x%08X]\n", serial);

        // The link fields are copied from the router's spec, so the entry is reached through the
        // router; i2cAddress holds the probed address.
        DeviceInfo info;
        info.spec.type = type;
        info.spec.serial_num = serial;
        info.spec.router = routerAddress;
        info.spec.router_serial = routerSerial;
        std::memcpy(&info.spec.t, &routerSpec->t, sizeof info.spec.t);
        info.i2cAddress = static_cast<uint16_t>(address);

        info.build = _get_build_number(sub);
        info.error = _get_version(sub, info);
        uint8_t model = 0;
        // The model is read even when the version query failed. Its error replaces the version
        // error, while a successful model read leaves the version error in place.
        const aErr modelErr = subSystem.getModel(&model);
        if (modelErr == aErrNone) {
            info.spec.model = model;
            info.modelName = aDefs_GetModelName(model);
        } else {
            info.error = modelErr;
        }
        sub.disconnect();
        devices.push_back(info);
    }

    // Routing is switched off before disconnecting; the early return after a failed routeToMe only
    // disconnects.
    routerSystem.routeToMe(0);
    router.disconnect();
    return devices;
}

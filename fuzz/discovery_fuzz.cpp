// Fuzz target: discovery replies. The first input byte picks the kind:
//   even: TCP/IP discovery datagrams: a length byte, then that many bytes (a
//         receive buffer keeps the first 16 and holds what it was prepared
//         with beyond what arrived, as the search does), each from its own
//         sender address;
//   odd:  128-byte link specifications as network discovery receives them.
// The specifications are collected without duplicates the way discovery
// lists them, a module answered for by several hosts merged into one entry,
// and shown in the device list as -D does.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/ConsoleReports.h"
#include "app/DeviceInfo.h"
#include "app/UpdaterDiscovery.h"
#include "app/UpdaterDisplayInterface.h"
#include "common/aLinkSpec.h"
#include "unix/aDiscovery.h"

namespace {

class Silent : public UpdaterDisplayInterface {
  public:
    void display_progress(bool) override {}
    void update_progress(double, const char*) override {}
    void update_spinner(bool, const char*) override {}
    void info_message(const char* text) override { shown += strlen(text); }
    void error_message(const char* text) override { shown += strlen(text); }
    size_t shown = 0;
};

void _collect(std::vector<linkSpec>& list, const linkSpec& spec) {
    const bool fresh = _isNewSpec(list.data(), list.size(), &spec);
    bool seen = false;
    for (const linkSpec& known : list) {
        seen = seen || (known.type == spec.type && known.serial_num == spec.serial_num &&
                        known.t.ip.ip_address == spec.t.ip.ip_address &&
                        known.t.ip.ip_port == spec.t.ip.ip_port);
    }
    if (fresh == seen) {
        abort();
    }
    if (fresh) {
        list.push_back(spec);
    }
    linkSpec* copy = aLinkSpec_Copy(&spec);
    if (copy == nullptr || memcmp(copy, &spec, sizeof spec) != 0) {
        abort();
    }
    aLinkSpec_Destroy(&copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::vector<linkSpec> list;
    size_t i = 1;
    if (input[0] & 1) {
        for (; i + aLINKSPEC_SIZE <= size; i += aLINKSPEC_SIZE) {
            linkSpec spec;
            memcpy(&spec, input + i, sizeof spec);
            _collect(list, spec);
        }
    } else {
        while (i + 2 <= size) {
            const size_t length = std::min<size_t>(input[i], size - i - 2);
            const uint32_t sender = 0x0100007Fu + (static_cast<uint32_t>(input[i + 1] & 3) << 24);
            i += 2;
            uint8_t reply[aDISCOVERY_DATAGRAM_SIZE] = {0};
            reply[12] = 255;
            memcpy(reply, input + i, std::min<size_t>(length, sizeof reply));
            i += length;

            linkSpec spec;
            _aDiscovery_ReplyToSpec(reply, sender, &spec);
            if (spec.type != TCPIP || spec.t.ip.ip_address != sender ||
                spec.t.ip.ip_port > 0xFFFF || spec.module > 0xFF || spec.model > 0xFF) {
                abort();
            }
            _collect(list, spec);
        }
    }

    std::vector<DeviceInfo> devices;
    for (const linkSpec& spec : list) {
        bool accepted = false;
        _discovered_device(&spec, &accepted, &devices);
    }
    // A module that several hosts answered for is listed once.
    const size_t found = devices.size();
    _merge_same_serial(devices);
    size_t others = 0;
    for (size_t a = 0; a < devices.size(); ++a) {
        others += devices[a].otherHosts.size();
        for (size_t b = a + 1; b < devices.size(); ++b) {
            if (devices[a].spec.type == TCPIP && devices[b].spec.type == TCPIP &&
                devices[a].spec.serial_num == devices[b].spec.serial_num) {
                abort();
            }
        }
    }
    if (devices.size() + others > found) {
        abort();
    }
    if (!devices.empty()) {
        devices.back().error = aErrBusy;
    }
    Silent display;
    for (linkType type : {USB, TCPIP, NIMBUS}) {
        _display_device_list(display, devices, type);
    }
    return 0;
}

// What discovery asks of each module it finds: build number, version and
// addresses, and the name, against simulated modules over TCP on 127.0.0.1
// (connected by specification, so no discovery datagram is sent); and how a
// module that more than one host answers for is listed.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "api/Module.h"
#include "api/SystemClass.h"
#include "app/UpdaterDiscovery.h"
#include "unit/api_support.h"
#include "unit/cli_support.h"

using apitest::Pkt;
using apitest::ScriptedPeer;
using apitest::startSim;
using apitest::tcpSpec;
using cli_test::RecordingDisplay;
using Vexmoran::Quillarex::Module;
using Vexmoran::Quillarex::NimbusConfig;
using Vexmoran::Quillarex::SystemClass;

namespace {

// A module object as discovery makes it: address 2, networking on, direct
// links only, connected by specification.
struct Questioned {
    // The network setting is changed before connecting, because DirectLinksOnly shows that a
    // connected module refuses the change with aErrMode. The connection result is stored so that
    // each test can assert on it.
    Questioned(uint16_t port, uint32_t serial) : module(2, true, 0) {
        EXPECT_EQ(_disableNimbus(module, display), aErrNone);
        connected = module.connectFromSpec(tcpSpec(serial, port));
    }
    // Disconnecting here frees each case's link even when an assertion ends the test early.
    ~Questioned() { module.disconnect(); }

    RecordingDisplay display;
    Module module;
    // This holds aErrUnknown until connectFromSpec returns.
    aErr connected = aErrUnknown;
};

TEST(updaterDiscovery, DirectLinksOnly) {
    // On an unconnected module, _disableNimbus turns off both networking and fallback, keeps links
    // local, and shows nothing.
    RecordingDisplay display;
    Module module(2, true, 0);
    ASSERT_EQ(_disableNimbus(module, display), aErrNone);
    NimbusConfig config;
    ASSERT_EQ(module.getConfig(&config), aErrNone);
    EXPECT_FALSE(config.enabled);
    EXPECT_FALSE(config.fallback);
    EXPECT_TRUE(config.localOnly);
    EXPECT_TRUE(display.messages.empty());

    // A connected module keeps its configuration: the failure is shown.
    auto sim = startSim({"serial=0000002A,address=4"});
    // The simulator spec gives serial 0000002A, and tcpPort looks up that module's port by serial.
    ASSERT_EQ(module.connectFromSpec(tcpSpec(0x2A, sim->tcpPort(0x2A))), aErrNone);
    // Once connected, the same call fails with aErrMode and shows exactly one error message and no
    // info.
    EXPECT_EQ(_disableNimbus(module, display), aErrMode);
    EXPECT_EQ(display.Texts(UpdaterDisplayInterface::Error),
              std::vector<std::string>{"Failed to SET network configuration"});
    EXPECT_TRUE(display.Texts(UpdaterDisplayInterface::Info).empty());
    module.disconnect();
}

TEST(updaterDiscovery, EnumerationCallbackKeepsTheWholeSpecification) {
    std::vector<DeviceInfo> devices;
    linkSpec spec{};
    // Every byte, padding included, is filled with a non-zero pattern, so memcmp below would catch
    // any field the callback failed to copy.
    std::memset(&spec, 0x5A, sizeof spec);
    spec.type = USB;
    for (uint32_t serial : {7u, 9u}) {
        spec.serial_num = serial;
        bool accepted = false;
        // The callback must accept each device and append it with the whole spec, leaving build at
        // 0, error at aErrNone and the model name empty.
        EXPECT_TRUE(_discovered_device(&spec, &accepted, &devices));
        EXPECT_TRUE(accepted);
    }
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].spec.serial_num, 7u);
    spec.serial_num = 9;
    EXPECT_EQ(std::memcmp(&devices[1].spec, &spec, sizeof spec), 0);
    EXPECT_EQ(devices[1].build, 0u);
    EXPECT_EQ(devices[1].error, aErrNone);
    EXPECT_TRUE(devices[1].modelName.empty());
}

// Version, addresses, build and name of modules of several firmware versions;
// names are read from 2.10.4 on.
TEST(updaterDiscovery, QuestionsAModule) {
    struct Case {
        uint32_t serial;
        const char* spec;
        uint8_t major, minor, patch;
        uint32_t build;
        // The A3 build shows that the full 32-bit range comes through. A4, version 1.15.200, gets
        // no name despite its larger minor and patch, so the major number is compared first.
        const char* name;
    } cases[] = {
        {0xA1, "serial=A1,address=6,version=2.10.3,build=77,name=Hidden", 2, 10, 3, 77, ""},
        {0xA2, "serial=A2,address=8,version=2.10.4,build=4711,name=Bench", 2, 10, 4, 4711, "Bench"},
        {0xA3, "serial=A3,address=10,version=3.0.1,build=0xFFFFFFFF,name=New", 3, 0, 1, 0xFFFFFFFF,
         "New"},
        {0xA4, "serial=A4,address=12,version=1.15.200,build=5,name=Old", 1, 15, 200, 5, ""},
    };
    std::vector<std::string> specs;
    for (const Case& c : cases)
        specs.push_back(c.spec);
    // One simulator serves every case; each case connects anew on its own module's port.
    auto sim = startSim(specs);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.spec);
        Questioned q(sim->tcpPort(c.serial), c.serial);
        ASSERT_EQ(q.connected, aErrNone);
        DeviceInfo info;
        EXPECT_EQ(_get_build_number(q.module), c.build);
        ASSERT_EQ(_get_version(q.module, info), aErrNone);
        EXPECT_EQ(info.major, c.major);
        EXPECT_EQ(info.minor, c.minor);
        EXPECT_EQ(info.patch, c.patch);
        // Reading the version also stores the module's address as both module and router in the
        // spec.
        EXPECT_EQ(info.spec.module, q.module.getModuleAddress());
        EXPECT_EQ(info.spec.router, q.module.getModuleAddress());
        EXPECT_EQ(_get_device_name(q.module, info), aErrNone);
        EXPECT_EQ(info.deviceName, c.name);
        EXPECT_TRUE(q.display.messages.empty());
    }
}

// The name is taken as long as the module says, zero bytes included; one
// that does not fit 32 bytes is an error.
TEST(updaterDiscovery, NameBytesAsSent) {
    auto sim = startSim({"serial=B1,address=4,version=2.10.4"});
    Questioned q(sim->tcpPort(0xB1), 0xB1);
    ASSERT_EQ(q.connected, aErrNone);
    SystemClass system;
    // SystemClass::init binds to the connected module, and setName writes the name into the
    // simulated module, where _get_device_name reads it back.
    system.init(&q.module, 0);
    DeviceInfo info;
    // The version is read first so that info carries 2.10.4; UnconnectedModule shows that the name
    // is not asked for below that version.
    ASSERT_EQ(_get_version(q.module, info), aErrNone);

    // The length argument keeps the embedded zero byte, which a C-string constructor would cut
    // off.
    const std::string withZero("Rack\0 7", 7);
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(withZero.data()), withZero.size()),
              aErrNone);
    ASSERT_EQ(_get_device_name(q.module, info), aErrNone);
    EXPECT_EQ(info.deviceName, withZero);

    const std::string full(32, 'n');
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(full.data()), full.size()), aErrNone);
    ASSERT_EQ(_get_device_name(q.module, info), aErrNone);
    EXPECT_EQ(info.deviceName, full);

    const std::string tooLong(33, 'x');
    ASSERT_EQ(system.setName(reinterpret_cast<const uint8_t*>(tooLong.data()), tooLong.size()),
              aErrNone);
    // When the name is refused with aErrMemory, the earlier deviceName must stay as it was.
    info.deviceName = "kept";
    EXPECT_EQ(_get_device_name(q.module, info), aErrMemory);
    EXPECT_EQ(info.deviceName, "kept");
}

// A build request that gets no answer costs one wait and gives 0; version and
// name are read all the same.
TEST(updaterDiscovery, UnansweredBuildRequest) {
    // The simulator is built by hand so that a fault can be attached to the module before it
    // starts.
    modsim::SimConfig config;
    config.modules.push_back(
        modsim::parseModuleSpec("serial=C1,address=6,version=2.12.0,build=99,name=Quiet", false));
    // The first request after the address query is the build request.
    config.modules.back().faults.push_back(modsim::parseFault("ignore:any"));
    modsim::Simulator sim(config);
    sim.open();
    sim.start();

    Questioned q(sim.tcpPort(0xC1), 0xC1);
    ASSERT_EQ(q.connected, aErrNone);
    // An unanswered request should cost about one second, which the 900–1500 ms window allows, and
    // the counter shows the fault fired only once.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(_get_build_number(q.module), 0u);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(900));
    EXPECT_LT(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(apitest::counter(sim, "000000C1", "faults_fired"), 1);

    DeviceInfo info;
    ASSERT_EQ(_get_version(q.module, info), aErrNone);
    EXPECT_EQ(info.minor, 12);
    ASSERT_EQ(_get_device_name(q.module, info), aErrNone);
    EXPECT_EQ(info.deviceName, "Quiet");
    // The fault fired only once, so a second build request is answered.
    EXPECT_EQ(_get_build_number(q.module), 99u);
}

// Build answers of every length: only six data bytes carry a build number.
TEST(updaterDiscovery, BuildAnswerLengths) {
    struct Case {
        std::vector<uint8_t> answer;
        unsigned build;
    } cases[] = {
        {{0x49, 0xFF, 0x00, 0x01, 0x02, 0x03}, 0x00010203u},
        {{0x49, 0xFF, 0x80, 0x00, 0x00, 0x01}, 0x80000001u},
        {{0x49, 0xFF, 0x01, 0x02, 0x03}, 0},
        {{0x49, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05}, 0},
        {{0x49, 0xFF}, 0},
    };
    for (const Case& c : cases) {
        // The peer at address 6 answers only the build request and stays silent on everything
        // else.
        ScriptedPeer peer(6, [&](const Pkt& p) {
            return p.data == std::vector<uint8_t>{0x49, 0xFF} ? std::vector<Pkt>{{6, c.answer}}
                                                              : std::vector<Pkt>{};
        });
        Questioned q(peer.port(), 1);
        ASSERT_EQ(q.connected, aErrNone);
        EXPECT_EQ(_get_build_number(q.module), c.build) << c.answer.size() << " bytes";
        // The first packet the peer receives must be exactly that two-byte request, sent to
        // address 6.
        ASSERT_TRUE(peer.awaitReceived(1));
        EXPECT_EQ(peer.received()[0], (Pkt{6, {0x49, 0xFF}}));
    }
}

// A module object that is not connected: nothing is read.
TEST(updaterDiscovery, UnconnectedModule) {
    Module module(2, true, 0);
    DeviceInfo info;
    // Without a connection, the build reads as 0, the version fails, and info keeps its zero major
    // and module address.
    EXPECT_EQ(_get_build_number(module), 0u);
    EXPECT_NE(_get_version(module, info), aErrNone);
    EXPECT_EQ(info.major, 0);
    EXPECT_EQ(info.spec.module, 0u);
    // Firmware too old for names asks nothing; newer firmware fails.
    EXPECT_EQ(_get_device_name(module, info), aErrNone);
    // Setting version 2.10.4 makes _get_device_name try to read, which fails here and leaves
    // deviceName empty.
    info.major = 2;
    info.minor = 10;
    info.patch = 4;
    EXPECT_NE(_get_device_name(module, info), aErrNone);
    EXPECT_TRUE(info.deviceName.empty());
}

}  // namespace

namespace {

uint32_t Ip(const char* text) {
    uint32_t address = 0;
    // The address is stored in network byte order, as inet_pton writes it; callers compare only
    // values made by this function.
    inet_pton(AF_INET, text, &address);
    return address;
}

// For TCPIP, the spec gets the address and port; for USB, the USB serial is set to the module
// serial and the address is not used, so nullptr is passed.
DeviceInfo Found(linkType type, uint32_t serial, const char* address, uint32_t port = 9000) {
    DeviceInfo info;
    info.spec.type = type;
    info.spec.serial_num = serial;
    if (type == TCPIP) {
        info.spec.t.ip.ip_address = Ip(address);
        info.spec.t.ip.ip_port = port;
    } else {
        info.spec.t.usb.usb_serial = serial;
    }
    return info;
}

// A module that several hosts answer for is listed once, at the first
// answer's place and address; the others' addresses are kept with it.
TEST(updaterDiscovery, ModuleClaimedByMoreThanOneHostIsListedOnce) {
    struct Case {
        const char* what;
        std::vector<DeviceInfo> found;
        // serial, address and other hosts of each listed module, in order
        std::vector<std::tuple<uint32_t, const char*, std::vector<const char*>>> listed;
    };
    // Entries with the same TCPIP serial merge into the first one, keeping its address and port.
    // Later distinct addresses are collected in order into otherHosts, skipping the first host's
    // address and repeats; another port on the same address is not another host. USB entries are
    // never merged, either with each other or with a TCPIP entry of the same serial.
    const Case cases[] = {
        {"distinct modules stay as found",
         {Found(TCPIP, 1, "198.51.100.2"), Found(TCPIP, 2, "198.51.100.2"),
          Found(TCPIP, 3, "198.51.100.3")},
         {{1, "198.51.100.2", {}}, {2, "198.51.100.2", {}}, {3, "198.51.100.3", {}}}},
        {"two hosts, with another module between them",
         {Found(TCPIP, 7, "198.51.100.2"), Found(TCPIP, 9, "198.51.100.4"),
          Found(TCPIP, 7, "198.51.100.3")},
         {{7, "198.51.100.2", {"198.51.100.3"}}, {9, "198.51.100.4", {}}}},
        {"three hosts, one of them twice",
         {Found(TCPIP, 7, "198.51.100.3"), Found(TCPIP, 7, "198.51.100.2"),
          Found(TCPIP, 7, "198.51.100.9"), Found(TCPIP, 7, "198.51.100.2", 9001)},
         {{7, "198.51.100.3", {"198.51.100.2", "198.51.100.9"}}}},
        {"one host on two ports is no second host",
         {Found(TCPIP, 7, "198.51.100.2"), Found(TCPIP, 7, "198.51.100.2", 9001)},
         {{7, "198.51.100.2", {}}}},
        {"USB modules are left alone",
         {Found(USB, 7, nullptr), Found(USB, 7, nullptr), Found(TCPIP, 7, "198.51.100.2")},
         {{7, nullptr, {}}, {7, nullptr, {}}, {7, "198.51.100.2", {}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<DeviceInfo> devices = c.found;
        _merge_same_serial(devices);
        ASSERT_EQ(devices.size(), c.listed.size());
        for (size_t i = 0; i < devices.size(); ++i) {
            const auto& [serial, address, others] = c.listed[i];
            EXPECT_EQ(devices[i].spec.serial_num, serial) << i;
            if (address != nullptr) {
                EXPECT_EQ(devices[i].spec.t.ip.ip_address, Ip(address)) << i;
                // The port is always 9000 because the first entry's port is kept; in the two-port
                // case, the 9001 entry is simply dropped.
                EXPECT_EQ(devices[i].spec.t.ip.ip_port, 9000u) << i;
            }
            std::vector<uint32_t> wanted;
            for (const char* other : others)
                wanted.push_back(Ip(other));
            EXPECT_EQ(devices[i].otherHosts, wanted) << i;
        }
    }
}

TEST(updaterDiscovery, AddressesAsText) {
    // Addresses are joined in the order given, not sorted: two are joined with " and ", and longer
    // lists use ", " with " and " before the last one.
    EXPECT_EQ(_list_addresses({}), "");
    EXPECT_EQ(_list_addresses({Ip("198.51.100.2")}), "198.51.100.2");
    EXPECT_EQ(_list_addresses({Ip("198.51.100.2"), Ip("10.0.0.255")}),
              "198.51.100.2 and 10.0.0.255");
    EXPECT_EQ(_list_addresses({Ip("198.51.100.2"), Ip("198.51.100.3"), Ip("127.0.0.1")}),
              "198.51.100.2, 198.51.100.3 and 127.0.0.1");
}

}  // namespace

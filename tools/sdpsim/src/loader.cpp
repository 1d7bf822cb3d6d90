/*
 * Runs a module simulator in recovery mode as the recovery loader and exposes it on the test bed
 * through stream ports. start builds the simulator from the config's loader serial, four
 * identifier words and any extra module options, then registers one port device whose connections
 * go to the simulator's stream for that serial. Each presence change is noted on the engine, and
 * each arrival is also reported through the plug callback. writeState does nothing until start has
 * created the simulator.
 */
#include "sdpsim/loader.h"

#include <cstdio>
#include <string>

#include "modsim/config.h"
#include "modsim/simulator.h"
#include "usbsim/stream_ports.h"
#include "usbsim/testbed.h"

namespace sdpsim {

namespace {

std::string sSerialText(uint32_t serial) {
    // Eight hex digits and the terminator fit in 12 bytes. For example, 0x1A2B becomes "00001A2B".
    char text[12];
    snprintf(text, sizeof text, "%08X", serial);
    return text;
}

}  // namespace

RecoveryLoader::RecoveryLoader(usbsim::Testbed& bed, const Config& config, Engine& engine)
    : bed_(bed), config_(config), engine_(engine) {}

RecoveryLoader::~RecoveryLoader() {
    writeState();
    // The ports are released before the simulator stops, so no new connection can reach a stopped
    // simulator.
    port_.reset();
    if (sim_) {
        sim_->stop();
    }
}

void RecoveryLoader::start() {
    modsim::SimConfig config;
    config.stateFile = config_.loaderStateFile;
    // The module spec is a comma-separated KEY=VALUE text. The four loader ids are joined by '/'
    // in index order.
    std::string spec = "serial=" + sSerialText(config_.loaderSerial) +
                       ",recovery=1,ids=" + sSerialText(config_.loaderIds[0]) + "/" +
                       sSerialText(config_.loaderIds[1]) + "/" + sSerialText(config_.loaderIds[2]) +
                       "/" + sSerialText(config_.loaderIds[3]) + ",name=Recovery loader";
    if (!config_.loaderModule.empty()) {
        spec += "," + config_.loaderModule;
    }
    // transport=none is added after the configured extra options, so it comes last in the spec
    // text.
    config.modules.push_back(modsim::parseModuleSpec(spec + ",transport=none", false));
    sim_.reset(new modsim::Simulator(config));
    sim_->open();
    sim_->start();

    port_.reset(new usbsim::StreamPorts(bed_));
    port_->onChange([this](const usbsim::DeviceSpec& spec, bool present, int plugs) {
        engine_.note("loader",
                     {{"serial", spec.serial}, {"present", present}, {"enumerations", plugs}});
        if (present && onPlug_) {
            onPlug_(config_.loaderSerial);
        }
    });
    usbsim::DeviceSpec device;
    device.serial = sSerialText(config_.loaderSerial);
    const uint32_t serial = config_.loaderSerial;
    port_->add(device, [this, serial] { return sim_->connectStream(serial); });
    port_->start();
}

void RecoveryLoader::writeState() {
    // State is written only after start has created the simulator and only when a state file is
    // configured.
    if (sim_ && !config_.loaderStateFile.empty()) {
        sim_->writeState();
    }
}

}  // namespace sdpsim

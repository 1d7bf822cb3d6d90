/*
 * Simulates the ROM downloader as a USB HID device on a test bed and turns HID reports into calls
 * on a shared engine. The engine's replies are sent back as reports. A worker thread waits for the
 * engine's jump, removes the HID device shortly afterwards and, when the config asks for one,
 * starts a recovery loader after a further delay. mu_ and cv_ guard the jumped_ and stopping_
 * flags and loader_, which are shared between that thread, the destructor and writeState.
 */
#include "sdpsim/hid_sim.h"

#include <chrono>

namespace sdpsim {

namespace {

const uint8_t kCommandReport = 1;
const uint8_t kDataReport = 2;
const uint8_t kHabReport = 3;
const uint8_t kStatusReport = 4;
// A status report is its id byte followed by the reply data, zero-padded to this size; longer data
// is cut to it by the resize below.
const size_t kStatusReportSize = 65;
// The downloader sends its security mode, then jumps: the device leaves a
// moment later.
const auto kLeaveAfterJump = std::chrono::milliseconds(50);

usbsim::HidSpec sSpec(uint16_t vendor, uint16_t product) {
    usbsim::HidSpec spec;
    spec.vendor = vendor;
    spec.product = product;
    spec.name = "SE Blank RT Family";
    return spec;
}

}  // namespace

HidSim::HidSim(usbsim::Testbed& bed, const Config& config, uint16_t vendor, uint16_t product)
    : bed_(bed),
      config_(config),
      engine_(config, "hid"),
      device_(bed.addHid(sSpec(vendor, product))) {
    // Every reply produces a HAB report. A status report follows only when the reply carries data,
    // so a reply of HAB bytes alone gives one report.
    engine_.onReply([this](const Bytes& hab, const Bytes& data) {
        Bytes report = {kHabReport};
        report.insert(report.end(), hab.begin(), hab.end());
        device_.sendReport(report);
        if (!data.empty()) {
            report.assign(1, kStatusReport);
            report.insert(report.end(), data.begin(), data.end());
            report.resize(kStatusReportSize, 0);
            device_.sendReport(report);
        }
    });
    // The jump address is ignored; the flag only releases the worker thread waiting in afterJump.
    engine_.onJump([this](uint32_t) {
        std::lock_guard<std::mutex> lock(mu_);
        jumped_ = true;
        cv_.notify_all();
    });
    device_.onWrite([this](const Bytes& report) {
        // A command report must hold its id and at least 16 more bytes, because engine_.command
        // receives only a pointer. Shorter reports, reports with any other id, and data reports
        // with no payload are dropped.
        if (report.size() >= 17 && report[0] == kCommandReport) {
            engine_.command(report.data() + 1);
        } else if (report.size() > 1 && report[0] == kDataReport) {
            engine_.data(report.data() + 1, report.size() - 1);
        }
    });
    // The worker starts only after all three callbacks are installed, so a jump can already reach
    // it.
    worker_ = std::thread([this] { afterJump(); });
}

HidSim::~HidSim() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        stopping_ = true;
        cv_.notify_all();
    }
    worker_.join();
    // The callback is cleared only after the worker has been joined. Until the destructor
    // finishes, reports written to the device still reach the engine.
    device_.onWrite(nullptr);
    loader_.reset();
}

void HidSim::writeState() {
    engine_.writeState();
    // loader_ is assigned by the worker thread under mu_, so it is read under the same lock.
    std::lock_guard<std::mutex> lock(mu_);
    if (loader_) {
        loader_->writeState();
    }
}

void HidSim::afterJump() {
    auto stopped = [this] { return stopping_; };
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return jumped_ || stopping_; });
    // wait_for with a predicate returns true only when stopping_ became set during the wait. A
    // stop therefore ends the thread before the device is removed.
    if (stopping_ || cv_.wait_for(lock, kLeaveAfterJump, stopped)) {
        return;
    }
    // mu_ is released while the device is removed, so writeState is not held up by the removal.
    lock.unlock();
    bed_.remove(device_);
    engine_.note("hid", "removed");
    lock.lock();
    if (!config_.loader ||
        cv_.wait_for(lock, std::chrono::milliseconds(config_.loaderDelayMs), stopped)) {
        return;
    }
    loader_.reset(new RecoveryLoader(bed_, config_, engine_));
    // The plug callback is set before start, because start's port callback calls it as soon as the
    // loader is present.
    loader_->onPlug(onLoader_);
    lock.unlock();
    loader_->start();
}

}  // namespace sdpsim
